// Marks what libconsentry-sqlitestore exports. The library is built with
// hidden visibility, so anything without this mark stays internal.
#ifndef CONSENTRY_SQLITESTORE_SQLITESTOREEXPORT_H
#define CONSENTRY_SQLITESTORE_SQLITESTOREEXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define CONSENTRY_SQLITESTORE_EXPORT __attribute__((visibility("default")))
// On a member of an exported class that callers cannot reach (its private
// helpers), so that it stays out of the exported set.
#define CONSENTRY_SQLITESTORE_NO_EXPORT __attribute__((visibility("hidden")))
#else
#define CONSENTRY_SQLITESTORE_EXPORT
#define CONSENTRY_SQLITESTORE_NO_EXPORT
#endif

// The names before 1.0, kept for one release: use the CONSENTRY_ ones, and
// consentry::sqlitestore for the namespace.
#define SQLITESTORE_EXPORT CONSENTRY_SQLITESTORE_EXPORT
#define SQLITESTORE_NO_EXPORT CONSENTRY_SQLITESTORE_NO_EXPORT

#ifdef __cplusplus
namespace consentry::sqlitestore {}
namespace sqlitestore = consentry::sqlitestore;
#endif

#endif
