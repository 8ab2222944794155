// quick-panel: a Qt Quick application that asks for consent before it sends
// statistics, asks about crash reports at start, with a settings page that lists and withdraws decisions and a
// history page of consent receipts.
//   quick-panel DATABASE TEXTS_FOLDER [LANGUAGE]
#include <iostream>

#include <QGuiApplication>
#include <QQmlApplicationEngine>

#include "QuickHost.h"

int main(int argc, char** argv)
{
    QGuiApplication application(argc, argv);
    QGuiApplication::setApplicationDisplayName("Quick panel");
    const QStringList arguments = QGuiApplication::arguments().mid(1);
    if (arguments.size() < 2) {
        std::cerr << "usage: quick-panel DATABASE TEXTS_FOLDER [LANGUAGE]\n";
        return 2;
    }
    consentry::engine::Status opened;
    auto decisions = consentry::sqlitestore::SqliteConfigurationManager::open(
        arguments[0].toStdString(), consentry::sqlitestore::SqliteConfigurationManager::Access::ReadWrite, opened);
    if (decisions == nullptr) {
        std::cerr << "quick-panel: " << opened.message() << "\n";
        return 1;
    }
    QuickHost host(std::move(decisions), arguments[1].toStdString(), arguments.value(2, "en").toStdString());
    QQmlApplicationEngine engine;
    engine.setInitialProperties(host.windowProperties());
    engine.load(QUrl("qrc:/QuickPanel/Main.qml"));
    if (engine.rootObjects().isEmpty()) {
        return 1;
    }
    // Crash reports are wanted from the first run: ask at once, without
    // waiting; the window stays usable while the question is up.
    host.client.ask("CrashReports");
    return application.exec();
}
