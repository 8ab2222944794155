// Marks the operations that libconsentry exports. The library is built with
// hidden visibility, so anything without this mark stays internal.
#ifndef CONSENTRY_CONSENTRYEXPORT_H
#define CONSENTRY_CONSENTRYEXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define CONSENTRY_EXPORT __attribute__((visibility("default")))
#else
#define CONSENTRY_EXPORT
#endif

#endif
