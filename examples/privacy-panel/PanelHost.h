// What the privacy panel needs of Consentry, wired once: the decisions and
// their receipts in an SQLite file, the run-time settings, the consent
// dialog component and the Qt client. Everything else is the application.
#ifndef PRIVACY_PANEL_PANELHOST_H
#define PRIVACY_PANEL_PANELHOST_H

#include <memory>
#include <string>

#include <consentry/engine/ConsentClient.h>
#include <consentry/engine/ConsentReceipts.h>
#include <consentry/engine/ConsentStore.h>
#include <consentry/engine/TransparencyLog.h>
#include <consentry/hostkit/HostKit.h>
#include <consentry/sqlitestore/SqliteConfigurationManager.h>
#include <consentry/widgets/DialogUserInterface.h>

struct PanelHost {
    // Create on the GUI thread, once a QApplication exists.
    // Over a store open() opened (the application says why when it cannot).
    PanelHost(std::unique_ptr<consentry::sqlitestore::SqliteConfigurationManager> decisions,
              const std::string& textsFolder, const std::string& language);
    ~PanelHost();

    const std::unique_ptr<consentry::sqlitestore::SqliteConfigurationManager> decisions;
    consentry::engine::ConsentReceipts receipts;
    consentry::engine::ConsentStore store;
    consentry::hostkit::ScopedConfigurationManager storeInstall;
    consentry::widgets::DialogUserInterface dialogs;
    consentry::engine::ConsentClient client;
    // The log's checkpoints, sent to the journal as the person answers and
    // as the application ends: what binds its receipts.
    consentry::engine::TransparencyLog log;
    std::unique_ptr<consentry::engine::CheckpointPublisher> publisher;
};

#endif
