// Marks what libconsentry-engine exports. The library is built with hidden
// visibility, so anything without this mark stays internal.
#ifndef CONSENTRY_ENGINE_ENGINEEXPORT_H
#define CONSENTRY_ENGINE_ENGINEEXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define ENGINE_EXPORT __attribute__((visibility("default")))
#define ENGINE_NO_EXPORT __attribute__((visibility("hidden")))
#else
#define ENGINE_EXPORT
#define ENGINE_NO_EXPORT
#endif

#endif
