// Visibility of the host's classes.
//
// The host's classes are shared between the host process and every component
// library it loads. Their vtables and typeinfo must resolve to one definition
// across those boundaries, or a payload built by the host would fail the
// checked downcast inside a component. Component libraries are built with
// hidden visibility, so each host class is marked default explicitly.
#ifndef CONSENTRY_HOST_HOSTEXPORT_H
#define CONSENTRY_HOST_HOSTEXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define HOST_CLASS __attribute__((visibility("default")))
#else
#define HOST_CLASS
#endif

#endif
