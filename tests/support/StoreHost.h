// The store side of a host for the Qt tests: the SQLite store in a folder,
// its receipts, a ConsentStore over them reading the folder's English consent
// texts, installed behind the host's accessor for as long as it lives.
// Header only: the tests that use it link the engine and the SQLite store.
#ifndef CONSENTRY_TESTS_STOREHOST_H
#define CONSENTRY_TESTS_STOREHOST_H

#include <memory>
#include <string>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include "OpenStore.h"
#include "consentry/engine/ConsentReceipts.h"
#include "consentry/engine/ConsentStore.h"
#include "consentry/hostkit/HostKit.h"
#include "consentry/sqlitestore/SqliteConfigurationManager.h"

namespace testing_host {

struct StoreHost {
    StoreHost(const QString& folder, const std::string& application)
        : opened(openStore(QDir(folder).filePath("decisions.db").toStdString(),
                           consentry::sqlitestore::SqliteConfigurationManager::Access::ReadWrite)),
          decisions(*opened),
          receipts(decisions.ledger(), application, "1"),
          store(decisions, receipts),
          install(readingTexts(store, folder))
    {}

    // The store, set to read the English texts below `folder` before it is
    // installed.
    static consentry::engine::ConsentStore* readingTexts(consentry::engine::ConsentStore& store, const QString& folder)
    {
        store.settings().setDataDirectory(folder.toStdString() + "/");
        store.settings().setLanguage("en");
        return &store;
    }

    const std::unique_ptr<consentry::sqlitestore::SqliteConfigurationManager> opened;
    consentry::sqlitestore::SqliteConfigurationManager& decisions;
    consentry::engine::ConsentReceipts receipts;
    consentry::engine::ConsentStore store;
    consentry::hostkit::ScopedConfigurationManager install;
};

// Writes `text` as the English consent text of `name` below `folder`; false
// when it cannot.
inline bool writeConsentText(const QString& folder, const QString& name, const QByteArray& text)
{
    const QString path = QDir(folder).filePath("locale/en/" + name + ".msg");
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

}  // namespace testing_host

#endif
