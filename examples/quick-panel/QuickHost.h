// What the Qt Quick example needs of Consentry, wired once: the decisions
// and their receipts in an SQLite file, the run-time settings, the questions
// its consent dialog shows and the client its pages use. Everything else is
// QML.
#ifndef QUICK_PANEL_QUICKHOST_H
#define QUICK_PANEL_QUICKHOST_H

#include <memory>
#include <string>

#include <QVariantMap>

#include <consentry/engine/ConsentClient.h>
#include <consentry/engine/ConsentQuestions.h>
#include <consentry/engine/ConsentReceipts.h>
#include <consentry/engine/ConsentStore.h>
#include <consentry/engine/TransparencyLog.h>
#include <consentry/hostkit/HostKit.h>
#include <consentry/sqlitestore/SqliteConfigurationManager.h>

struct QuickHost {
    // Create on the GUI thread, once a QGuiApplication exists.
    // Over a store open() opened (the application says why when it cannot).
    QuickHost(std::unique_ptr<consentry::sqlitestore::SqliteConfigurationManager> decisions,
              const std::string& textsFolder, const std::string& language);
    ~QuickHost();

    // The window's required properties.
    QVariantMap windowProperties();

    const std::unique_ptr<consentry::sqlitestore::SqliteConfigurationManager> decisions;
    consentry::engine::ConsentReceipts receipts;
    consentry::engine::ConsentStore store;
    consentry::hostkit::ScopedConfigurationManager storeInstall;
    consentry::engine::ConsentQuestions questions;
    consentry::engine::ConsentClient client;
    // The log's checkpoints, sent to the journal as the person answers and
    // as the application ends: what binds its receipts.
    consentry::engine::TransparencyLog log;
    std::unique_ptr<consentry::engine::CheckpointPublisher> publisher;
};

#endif
