// Marks what libconsentry-quick exports. The library is built with hidden
// visibility, so anything without this mark stays internal.
#ifndef CONSENTRY_QUICK_QUICKEXPORT_H
#define CONSENTRY_QUICK_QUICKEXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define QUICK_EXPORT __attribute__((visibility("default")))
#define QUICK_NO_EXPORT __attribute__((visibility("hidden")))
#else
#define QUICK_EXPORT
#define QUICK_NO_EXPORT
#endif

#endif
