// Runs the QML tests beside this file with the example's host in place: a
// store in a temporary folder, the example's texts, the client and the
// questions that the window needs.
#include <memory>

#include <QQmlContext>
#include <QQmlEngine>
#include <QTemporaryDir>
#include <QtQuickTest>

#include "QuickHost.h"

class QuickPanelSetup : public QObject {
    Q_OBJECT

public slots:
    void qmlEngineAvailable(QQmlEngine* engine)
    {
        if (!host) {
            consentry::engine::Status opened;
            auto decisions = consentry::sqlitestore::SqliteConfigurationManager::open(
                folder.filePath("panel.db").toStdString(),
                consentry::sqlitestore::SqliteConfigurationManager::Access::ReadWrite, opened);
            if (decisions == nullptr) {
                qFatal("cannot open the panel's store: %s", opened.message().c_str());
            }
            host = std::make_unique<QuickHost>(std::move(decisions), QUICK_PANEL_TEXTS, "en");
        }
        engine->rootContext()->setContextProperty("consentClient", &host->client);
        engine->rootContext()->setContextProperty("consentQuestions", &host->questions);
    }
    void cleanupTestCase() { host.reset(); }

private:
    QTemporaryDir folder;
    std::unique_ptr<QuickHost> host;
};

QUICK_TEST_MAIN_WITH_SETUP(QuickPanel, QuickPanelSetup)

#include "QuickPanelTest.moc"
