// consentryd: the person's consent decisions on the session bus, for every
// program of the session (org.consentry.Consent1.xml).
//   consentryd [--idle-exit SECONDS]
#include <iostream>
#include <string>

#include <cstdlib>
#include <memory>

#include <QApplication>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>

#include "ConsentBus.h"
#include "consentry/hostkit/HostKit.h"
#include "consentry/hostkit/ThreadPoolDispatcher.h"

int main(int argc, char** argv)
{
    // A display to ask on, when the session has one: the questions' dialogs
    // need widgets; without one every other call is served all the same.
    const bool display = (std::getenv("DISPLAY") != nullptr && *std::getenv("DISPLAY") != '\0') ||
                         (std::getenv("WAYLAND_DISPLAY") != nullptr && *std::getenv("WAYLAND_DISPLAY") != '\0');
    std::unique_ptr<QCoreApplication> running(display ? new QApplication(argc, argv)
                                                      : new QCoreApplication(argc, argv));
    QCoreApplication& application = *running;
    // Its questions' windows come and go; the service stays.
    QCoreApplication::setQuitLockEnabled(false);
    if (auto* widgets = qobject_cast<QApplication*>(&application)) {
        widgets->setQuitOnLastWindowClosed(false);
    }
    // The dialog hears the service's requests through the host's bus.
    consentry::hostkit::defaultDispatcher().start();
    int idleSeconds = 60;
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    for (int i = 0; i < arguments.size(); ++i) {
        bool number = false;
        if (arguments[i] == "--version") {
            std::cout << "consentryd " CONSENTRYD_VERSION "\n";
            return 0;
        }
        if (arguments[i] == "--idle-exit" && i + 1 < arguments.size() &&
            (idleSeconds = arguments[i + 1].toInt(&number), number) && idleSeconds >= 0) {
            ++i;
            continue;
        }
        std::cerr << "usage: consentryd [--idle-exit SECONDS]\n";
        return 2;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        std::cerr << "consentryd: no session bus: " << bus.lastError().message().toStdString() << "\n";
        return 1;
    }
    ConsentBus service(bus, idleSeconds * 1000);
    // The object first, so that a call made as soon as the name is ours finds it.
    if (!bus.registerObject(ConsentBus::objectPath, &service,
                            QDBusConnection::ExportScriptableSlots | QDBusConnection::ExportScriptableSignals)) {
        std::cerr << "consentryd: cannot serve " << ConsentBus::objectPath << "\n";
        return 1;
    }
    if (!bus.registerService(ConsentBus::serviceName)) {
        std::cerr << "consentryd: " << ConsentBus::serviceName
                  << " is served on this bus already: " << bus.lastError().message().toStdString() << "\n";
        return 1;
    }
    // A bus that went has nobody left to serve.
    bus.connect(QString(), "/org/freedesktop/DBus/Local", "org.freedesktop.DBus.Local", "Disconnected", &application,
                SLOT(quit()));
    const int status = application.exec();
    // No delivery may reach the dialog once it begins to go.
    consentry::hostkit::defaultDispatcher().stop();
    return status;
}
