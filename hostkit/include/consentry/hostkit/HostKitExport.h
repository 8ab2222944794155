// Marks what libconsentry-hostkit exports. The library is built with hidden
// visibility, so anything without this mark stays internal.
#ifndef CONSENTRY_HOSTKIT_HOSTKITEXPORT_H
#define CONSENTRY_HOSTKIT_HOSTKITEXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define HOSTKIT_EXPORT __attribute__((visibility("default")))
#else
#define HOSTKIT_EXPORT
#endif

#endif
