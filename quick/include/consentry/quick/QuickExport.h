// Marks what libconsentry-quick exports. The library is built with hidden
// visibility, so anything without this mark stays internal.
#ifndef CONSENTRY_QUICK_QUICKEXPORT_H
#define CONSENTRY_QUICK_QUICKEXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define CONSENTRY_QUICK_EXPORT __attribute__((visibility("default")))
#define CONSENTRY_QUICK_NO_EXPORT __attribute__((visibility("hidden")))
#else
#define CONSENTRY_QUICK_EXPORT
#define CONSENTRY_QUICK_NO_EXPORT
#endif

// The names before 1.0, kept for one release: use the CONSENTRY_ ones.
#define QUICK_EXPORT CONSENTRY_QUICK_EXPORT
#define QUICK_NO_EXPORT CONSENTRY_QUICK_NO_EXPORT

#endif
