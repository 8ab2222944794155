// Marks what libconsentry-hostkit exports. The library is built with hidden
// visibility, so anything without this mark stays internal.
#ifndef CONSENTRY_HOSTKIT_HOSTKITEXPORT_H
#define CONSENTRY_HOSTKIT_HOSTKITEXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define CONSENTRY_HOSTKIT_EXPORT __attribute__((visibility("default")))
// On a member of an exported class that callers cannot reach (its private
// helpers), so that it stays out of the exported set.
#define CONSENTRY_HOSTKIT_NO_EXPORT __attribute__((visibility("hidden")))
#else
#define CONSENTRY_HOSTKIT_EXPORT
#define CONSENTRY_HOSTKIT_NO_EXPORT
#endif

// The names before 1.0, kept for one release: use the CONSENTRY_ ones, and
// consentry::hostkit for the namespace.
#define HOSTKIT_EXPORT CONSENTRY_HOSTKIT_EXPORT
#define HOSTKIT_NO_EXPORT CONSENTRY_HOSTKIT_NO_EXPORT

#ifdef __cplusplus
namespace consentry::hostkit {}
namespace hostkit = consentry::hostkit;
#endif

#endif
