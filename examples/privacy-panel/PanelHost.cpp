#include "PanelHost.h"

#include <consentry/hostkit/ThreadPoolDispatcher.h>

PanelHost::PanelHost(std::unique_ptr<consentry::sqlitestore::SqliteConfigurationManager> opened,
                     const std::string& textsFolder, const std::string& language)
    : decisions(std::move(opened)),
      receipts(decisions->ledger(), "privacy-panel", "1.0"),
      store(*decisions, receipts),
      storeInstall(&store),
      dialogs(store, receipts),
      client(store),
      log(decisions->ledger(), consentry::engine::TransparencyLog::keyFileFor(decisions->path()),
          consentry::engine::TransparencyLog::originFor("privacy-panel"))
{
    // A host after another in this process finds the bus stopped.
    consentry::hostkit::defaultDispatcher().start();
    store.settings().setDataDirectory(textsFolder);
    store.settings().setLanguage(language);
    if (log.open().ok()) {
        publisher = std::make_unique<consentry::engine::CheckpointPublisher>(log);
    }
}

PanelHost::~PanelHost()
{
    // The last checkpoint goes before the store does.
    publisher.reset();
    // No delivery may reach the dialog component once it begins to go.
    consentry::hostkit::defaultDispatcher().stop();
}
