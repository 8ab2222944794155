// Whether the demo can show a window: a display server it can reach, or a
// Qt platform chosen in QT_QPA_PLATFORM (offscreen, for one).
#ifndef CONSENTRY_DEMO_DISPLAY_H
#define CONSENTRY_DEMO_DISPLAY_H

// A Wayland compositor or an X server answers at the address the
// environment names ($WAYLAND_DISPLAY, $DISPLAY).
bool displayAvailable();

// Whether Qt can start a platform: the one QT_QPA_PLATFORM names (each of
// "a;b" in turn; "wayland" and "xcb" only when their server answers, as Qt
// aborts when none starts), else displayAvailable().
bool canShowDialog();

#endif
