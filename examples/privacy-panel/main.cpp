// privacy-panel: a Qt Widgets application that asks for consent before it
// sends statistics, asks about crash reports at start, and has a privacy
// panel.
//   privacy-panel [--list] DATABASE TEXTS_FOLDER [LANGUAGE]
// With --list it prints each policy and its decision and ends.
#include <iostream>

#include <QApplication>

#include "PanelHost.h"
#include "PrivacyWindow.h"

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    QApplication::setApplicationDisplayName("Privacy panel");
    QStringList arguments = QApplication::arguments().mid(1);
    const bool listOnly = arguments.removeAll("--list") > 0;
    if (arguments.size() < 2) {
        std::cerr << "usage: privacy-panel [--list] DATABASE TEXTS_FOLDER [LANGUAGE]\n";
        return 2;
    }
    consentry::engine::Status opened;
    auto decisions = consentry::sqlitestore::SqliteConfigurationManager::open(
        arguments[0].toStdString(), consentry::sqlitestore::SqliteConfigurationManager::Access::ReadWrite, opened);
    if (decisions == nullptr) {
        std::cerr << "privacy-panel: " << opened.message() << "\n";
        return 1;
    }
    PanelHost host(std::move(decisions), arguments[1].toStdString(), arguments.value(2, "en").toStdString());
    if (listOnly) {
        for (const QString& name : host.client.policiesWithTexts()) {
            std::cout << name.toStdString() << ": " << host.client.value(name).toStdString() << "\n";
        }
        return 0;
    }
    PrivacyWindow window(host);
    window.show();
    // Questions come up over the window, and go with it.
    host.dialogs.setParentWindow(&window);
    // Crash reports are wanted from the first run: ask at once, without waiting.
    host.client.ask("CrashReports");
    return application.exec();
}
