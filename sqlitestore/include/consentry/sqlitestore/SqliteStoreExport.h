// Marks what libconsentry-sqlitestore exports. The library is built with
// hidden visibility, so anything without this mark stays internal.
#ifndef CONSENTRY_SQLITESTORE_SQLITESTOREEXPORT_H
#define CONSENTRY_SQLITESTORE_SQLITESTOREEXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define SQLITESTORE_EXPORT __attribute__((visibility("default")))
// On a member of an exported class that callers cannot reach (its private
// helpers), so that it stays out of the exported set.
#define SQLITESTORE_NO_EXPORT __attribute__((visibility("hidden")))
#else
#define SQLITESTORE_EXPORT
#define SQLITESTORE_NO_EXPORT
#endif

#endif
