// consentryd: the person's consent decisions on the session bus, for every
// program of the session (org.consentry.Consent1.xml).
//   consentryd [--idle-exit SECONDS]
#include <iostream>
#include <string>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>

#include "ConsentBus.h"

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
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
    return application.exec();
}
