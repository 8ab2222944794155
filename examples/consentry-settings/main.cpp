// consentry-settings: every application's consent decisions in one window.
//   consentry-settings [--screenshot FILE]
// --screenshot writes a picture of the window once it shows, and quits (for
// the documentation).
#include <cstring>
#include <iostream>

#include <QApplication>
#include <QTimer>

#include "SettingsWindow.h"

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    application.setApplicationName("consentry-settings");
    application.setDesktopFileName("consentry-settings");
    const QStringList arguments = application.arguments();
    QString screenshot;
    if (arguments.size() == 3 && arguments[1] == "--screenshot") {
        screenshot = arguments[2];
    } else if (arguments.size() != 1) {
        std::cerr << "usage: consentry-settings [--screenshot FILE]\n";
        return 2;
    }
    SettingsWindow window;
    window.show();
    if (!screenshot.isEmpty()) {
        QTimer::singleShot(500, &window, [&] {
            const bool saved = window.grab().save(screenshot);
            application.exit(saved ? 0 : 1);
        });
    }
    return application.exec();
}
