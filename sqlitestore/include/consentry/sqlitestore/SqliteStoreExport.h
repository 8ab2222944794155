// Marks what libconsentry-sqlitestore exports. The library is built with
// hidden visibility, so anything without this mark stays internal.
#ifndef CONSENTRY_SQLITESTORE_SQLITESTOREEXPORT_H
#define CONSENTRY_SQLITESTORE_SQLITESTOREEXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define SQLITESTORE_EXPORT __attribute__((visibility("default")))
#else
#define SQLITESTORE_EXPORT
#endif

#endif
