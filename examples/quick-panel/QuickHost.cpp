/*
 * Builds the consent objects in the order the header declares them, later ones on earlier ones,
 * and hands two of them to QML. The destructor stops the default dispatcher before the members are
 * destroyed.
 */
#include "QuickHost.h"

#include <consentry/hostkit/ThreadPoolDispatcher.h>

QuickHost::QuickHost(const std::string& databaseFile, const std::string& textsFolder, const std::string& language)
    : decisions(databaseFile, sqlitestore::SqliteConfigurationManager::Access::ReadWrite),
      receipts(decisions, "quick-panel", "1.0"),
      store(decisions, receipts),
      storeInstall(&store),
      questions(store, receipts, "dialog"),
      client(store)
{
    store.setDataDirectory(textsFolder);
    store.setLanguage(language);
}

QuickHost::~QuickHost()
{
    // No delivery may reach the questions once they begin to go.
    hostkit::defaultDispatcher().stop();
}

QVariantMap QuickHost::windowProperties()
{
    // These are plain pointers to members, so the host must outlive the QML engine that receives
    // them.
    return {{"client", QVariant::fromValue(&client)}, {"questions", QVariant::fromValue(&questions)}};
}
