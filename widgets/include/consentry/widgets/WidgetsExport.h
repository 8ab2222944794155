// Marks what libconsentry-widgets exports. The library is built with hidden
// visibility, so anything without this mark stays internal.
#ifndef CONSENTRY_WIDGETS_WIDGETSEXPORT_H
#define CONSENTRY_WIDGETS_WIDGETSEXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define CONSENTRY_WIDGETS_EXPORT __attribute__((visibility("default")))
// On a member of an exported class that callers cannot reach (its private
// helpers), so that it stays out of the exported set.
#define CONSENTRY_WIDGETS_NO_EXPORT __attribute__((visibility("hidden")))
#else
#define CONSENTRY_WIDGETS_EXPORT
#define CONSENTRY_WIDGETS_NO_EXPORT
#endif

// The names before 1.0, kept for one release: use the CONSENTRY_ ones.
#define WIDGETS_EXPORT CONSENTRY_WIDGETS_EXPORT
#define WIDGETS_NO_EXPORT CONSENTRY_WIDGETS_NO_EXPORT

#endif
