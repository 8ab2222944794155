// Marks what libconsentry-engine exports. The library is built with hidden
// visibility, so anything without this mark stays internal.
#ifndef CONSENTRY_ENGINE_ENGINEEXPORT_H
#define CONSENTRY_ENGINE_ENGINEEXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define CONSENTRY_ENGINE_EXPORT __attribute__((visibility("default")))
#define CONSENTRY_ENGINE_NO_EXPORT __attribute__((visibility("hidden")))
#else
#define CONSENTRY_ENGINE_EXPORT
#define CONSENTRY_ENGINE_NO_EXPORT
#endif

// The names before 1.0, kept for one release: use the CONSENTRY_ ones.
#define ENGINE_EXPORT CONSENTRY_ENGINE_EXPORT
#define ENGINE_NO_EXPORT CONSENTRY_ENGINE_NO_EXPORT

#endif
