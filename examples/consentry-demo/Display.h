// Whether the demo can show a window: a display server it can reach, or a
// Qt platform chosen in QT_QPA_PLATFORM (offscreen, for one).
#ifndef CONSENTRY_DEMO_DISPLAY_H
#define CONSENTRY_DEMO_DISPLAY_H

// A Wayland compositor or an X server answers at the address the
// environment names ($WAYLAND_DISPLAY, $DISPLAY).
bool displayAvailable();

// displayAvailable(), or a platform named in QT_QPA_PLATFORM.
bool canShowDialog();

#endif
