/*
 * Wires the store, questions, client and log over one opened database and hands QML pointers to
 * two of them. Members are built in the header's order, each from those before it, and destroyed
 * in reverse.
 */
#include "QuickHost.h"

#include <consentry/hostkit/ThreadPoolDispatcher.h>

QuickHost::QuickHost(std::unique_ptr<consentry::sqlitestore::SqliteConfigurationManager> opened,
                     const std::string& textsFolder, const std::string& language)
    : decisions(std::move(opened)),
      receipts(decisions->ledger(), "quick-panel", "1.0"),
      store(*decisions, receipts),
      storeInstall(&store),
      questions(store, receipts, "dialog"),
      client(store),
      log(decisions->ledger(), consentry::engine::TransparencyLog::keyFileFor(decisions->path()),
          consentry::engine::TransparencyLog::originFor("quick-panel"))
{
    store.settings().setDataDirectory(textsFolder);
    store.settings().setLanguage(language);
    // When the log does not open, publisher stays null and the host runs without checkpoints; the
    // reset() in the destructor then does nothing.
    if (log.open().ok()) {
        publisher = std::make_unique<consentry::engine::CheckpointPublisher>(log);
    }
}

QuickHost::~QuickHost()
{
    // The last checkpoint goes before the store does.
    publisher.reset();
    // No delivery may reach the questions once they begin to go.
    consentry::hostkit::defaultDispatcher().stop();
}

QVariantMap QuickHost::windowProperties()
{
    // These point into the host, so it must outlive the QML engine; main() declares it first.
    return {{"client", QVariant::fromValue(&client)}, {"questions", QVariant::fromValue(&questions)}};
}
