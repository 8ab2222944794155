// The demo's commands over the SDK: what each one does, and the session they
// share, set up on the main thread before any user-interface component
// starts.
#ifndef CONSENTRY_DEMO_COMMANDS_H
#define CONSENTRY_DEMO_COMMANDS_H

#include <memory>
#include <string>

#include "Options.h"
#include "RequestWatch.h"
#include "consentry/engine/ConsentReceipts.h"
#include "consentry/engine/ConsentStore.h"
#include "consentry/engine/ManagedPolicies.h"
#include "consentry/engine/ReceiptExport.h"
#include "consentry/engine/TransparencyLog.h"
#include "consentry/hostkit/HostKit.h"
#include "consentry/sqlitestore/SqliteConfigurationManager.h"

enum ExitStatus { Decided = 0, Undecided = 1, UsageError = 2, Failure = 3, NotAllowed = 4 };

struct Session {
    // The bus goes last: the store announces changes on it until it goes.
    std::unique_ptr<RequestWatch> watch;
    std::unique_ptr<consentry::hostkit::ScopedDispatcher> dispatcherInstall;
    std::unique_ptr<consentry::sqlitestore::SqliteConfigurationManager> decisions;
    std::unique_ptr<consentry::engine::ConsentReceipts> receipts;
    std::unique_ptr<consentry::engine::ManagedPolicies> managed;
    std::unique_ptr<consentry::engine::ConsentStore> store;
    std::unique_ptr<consentry::hostkit::ScopedConfigurationManager> storeInstall;
    // Last: the publisher sends the run's last checkpoint as it goes, and
    // needs the log and the store.
    std::unique_ptr<consentry::engine::TransparencyLog> log;
    std::unique_ptr<consentry::engine::CheckpointPublisher> publisher;
    // What the host file says of the processing, for the DPV records.
    consentry::engine::ProcessingFacts processing;
};

// Prints "consentry-demo: TEXT" to standard error; returns Failure.
int fail(const std::string& text);

// Whether the command asks for a decision (and so needs a user interface).
bool asksForConsent(const Options& options);

// Opens the store and puts the run-time settings and the request watch
// behind the host's accessors. Decided, or the status to exit with.
int prepare(const Options& options, Session& session);

// Runs the command; its exit status.
int runCommand(const Options& options, Session& session);

#endif
