#include "PanelHost.h"

#include <consentry/hostkit/ThreadPoolDispatcher.h>

PanelHost::PanelHost(const std::string& databaseFile, const std::string& textsFolder, const std::string& language)
    : decisions(databaseFile, sqlitestore::SqliteConfigurationManager::Access::ReadWrite),
      receipts(decisions, "privacy-panel", "1.0"),
      store(decisions, receipts),
      storeInstall(&store),
      dialogs(store, receipts),
      client(store)
{
    store.setDataDirectory(textsFolder);
    store.setLanguage(language);
}

PanelHost::~PanelHost()
{
    // No delivery may reach the dialog component once it begins to go.
    hostkit::defaultDispatcher().stop();
}
