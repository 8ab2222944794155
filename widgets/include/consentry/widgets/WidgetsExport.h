// Marks what libconsentry-widgets exports. The library is built with hidden
// visibility, so anything without this mark stays internal.
#ifndef CONSENTRY_WIDGETS_WIDGETSEXPORT_H
#define CONSENTRY_WIDGETS_WIDGETSEXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define WIDGETS_EXPORT __attribute__((visibility("default")))
#else
#define WIDGETS_EXPORT
#endif

#endif
