// Marks what libconsentry-hostkit exports. The library is built with hidden
// visibility, so anything without this mark stays internal.
#ifndef CONSENTRY_HOSTKIT_HOSTKITEXPORT_H
#define CONSENTRY_HOSTKIT_HOSTKITEXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define HOSTKIT_EXPORT __attribute__((visibility("default")))
// On a member of an exported class that callers cannot reach (its private
// helpers), so that it stays out of the exported set.
#define HOSTKIT_NO_EXPORT __attribute__((visibility("hidden")))
#else
#define HOSTKIT_EXPORT
#define HOSTKIT_NO_EXPORT
#endif

#endif
