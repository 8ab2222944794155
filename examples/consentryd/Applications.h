// The person's applications as the service serves them: each one's store,
// receipts and uses, opened when first asked for and read as the
// application itself reads them (its kept validity settings, the machine's
// managed policies).
#ifndef CONSENTRYD_APPLICATIONS_H
#define CONSENTRYD_APPLICATIONS_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "consentry/engine/ApplicationRegistry.h"
#include "consentry/engine/ConsentReceipts.h"
#include "consentry/engine/ConsentStore.h"
#include "consentry/engine/ConsentUses.h"
#include "consentry/engine/ManagedPolicies.h"
#include "consentry/engine/Status.h"
#include "consentry/sqlitestore/SqliteConfigurationManager.h"

// What a decision's receipt says of it.
struct ConsentReceiptFacts {
    std::string receiptId;
    std::string method;
};

// A decision as the service tells it.
struct ServedDecision {
    std::string policy;
    std::string value;
    // "person", "administrator", "this-time", "standing-preference", or
    // "none" (undecided: value "Prompt").
    std::string source;
    std::int64_t decidedAtMilliseconds = 0;
    // The receipt that made it; "" for none (an administrator's value).
    std::string receiptId;
};

// Gives a ConsentStore the validity settings its application keeps with
// its decisions: for one policy, or (null) for every policy it stores. A
// record unchanged since it was last applied is not read again.
class KeptSettings {
public:
    void apply(consentry::engine::DecisionStore& store, consentry::engine::ConsentStore& consent,
               const std::string* policy = nullptr);

private:
    std::optional<std::string> appliedRecord;
    consentry::engine::KeptPolicySettings kept;
    std::set<std::string> appliedPolicies;
};

class ServedApplication {
public:
    ServedApplication(consentry::engine::RegisteredApplication entry,
                      std::unique_ptr<consentry::sqlitestore::SqliteConfigurationManager> decisions,
                      consentry::engine::ManagedPolicies& managed);
    ~ServedApplication();

    const consentry::engine::RegisteredApplication& entry() const { return registered; }
    consentry::engine::Status decision(const std::string& policy, ServedDecision& found);
    consentry::engine::Status decisions(std::vector<ServedDecision>& found);
    // The person's own decision withdrawn, with its receipt naming who
    // asked; NotFound when the person keeps none on `policy`.
    consentry::engine::Status withdraw(const std::string& policy, const std::string& program, std::string& receiptId);
    // Recorded and written before it returns; NotAllowed without a consent
    // in force, as a host's own use would be.
    consentry::engine::Status recordUse(const std::string& policy, const std::string& tag,
                                        const std::string& destination, std::uint64_t bytes, std::string payload);
    // `told` for each change of a decision, by anyone, on a thread of the
    // store's; until the application is closed.
    void watch(std::function<void(const std::string& policy, const std::string& value)> told);

    // What a question about it needs: its store, the machine's policies,
    // and its consent texts as it installed them (NotFound, naming where
    // they were looked for, when it installed none; Untrusted for a file or
    // folder that is not the person's own nor the machine's).
    consentry::sqlitestore::SqliteConfigurationManager& decisionStore() { return *store; }
    consentry::engine::ManagedPolicies& managedPolicies() { return managed; }
    consentry::engine::Status installedTexts(std::string& folder) const;

private:
    // The application's validity settings (KeptSettings).
    void readKeptSettings(const std::string* policy = nullptr) { keptSettings.apply(*store, consent, policy); }
    ServedDecision served(const std::string& policy);

    consentry::engine::RegisteredApplication registered;
    std::unique_ptr<consentry::sqlitestore::SqliteConfigurationManager> store;
    consentry::engine::ManagedPolicies& managed;
    consentry::engine::ConsentReceipts receipts;
    consentry::engine::ConsentStore consent;
    consentry::engine::ConsentUses uses;
    std::uint64_t watcher = 0;
    KeptSettings keptSettings;
    // Each decision's receipt, as of the write it was read for (its time):
    // the same decision is made by the same receipt.
    std::map<std::string, std::pair<std::int64_t, ConsentReceiptFacts>> receiptOf;
};

class Applications {
public:
    Applications();
    ~Applications();

    // Every application the person's list names (ApplicationRegistry).
    consentry::engine::Status listed(std::vector<consentry::engine::RegisteredApplication>& found) const;
    // The one of `id`, opened on first use; NotFound when not listed.
    consentry::engine::Status open(const std::string& id, ServedApplication*& found);

private:
    consentry::engine::ManagedPolicies managed;
    std::map<std::string, std::unique_ptr<ServedApplication>> opened;
};

#endif
