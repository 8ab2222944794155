// ConsentStore: the policy engine, as the configuration store the service
// sees. It keeps no decision itself: they live in a DecisionStore (the SQLite
// store, or the host's own), their receipts in a ConsentReceipts.
//
// Decisions ("Policies/<name>") live in the decision store. The data folder,
// the language and the choices offered are the host's run-time settings, set
// through this class: the store answers "Directories/DataPath" and
// "Locale/Language" from them and never writes them into the decision store,
// so a host that only reads writes nothing.
//
// It also tells listeners of every decision that was written or removed
// through it, which is how the user-interface components, ConsentClient and
// a host waiting for an answer learn that it has been stored. And it
// announces on the bus (consentry::protocol::decisionsTopic) every change of
// a decision in the decision store, made through it, through another object
// or by another process, soon after the commit: ConsentClient's
// decisionChanged() follows from that. A store that cannot be read when this
// object is made announces nothing.
//
// It also answers what the host decides beyond the person's decisions: an
// administrator's values (setManagedPolicies()), which every read answers
// and no write changes, the person's own decision waiting underneath; grants
// for this time only (PolicySettings::offerOnce), read as the host's allow
// value (onceValue()) in this process and stored nowhere; and decisions past their validity or given on
// a changed consent text, read as undecided, their expiry recorded once.
// All of it is answered from memory.
//
// Put it behind ConfigurationManager::getDefaultInstance() (with hostkit:
// consentry::hostkit::ScopedConfigurationManager) before the service is first used,
// and keep it alive while the service may read. The host's dispatcher
// (MessageDispatcher::getInstance()) must outlive it: it announces on it
// until its destructor returns.
//
// Thread safety: every operation may be called from any thread at once.
// Listeners are called on the thread that wrote, after the write; a
// listener may add or remove listeners, itself included.
#ifndef CONSENTRY_ENGINE_CONSENTSTORE_H
#define CONSENTRY_ENGINE_CONSENTSTORE_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ConfigurationManager.h"
#include "LocalMessage.h"
#include "consentry/engine/ConsentLabels.h"
#include "consentry/engine/EngineExport.h"
#include "consentry/engine/PolicyRules.h"
#include "consentry/engine/Status.h"

namespace consentry::engine {

class ConsentAsking;
class ConsentReceipts;
class ConsentSettings;
class DecisionStore;
class ManagedPolicies;

class CONSENTRY_ENGINE_EXPORT ConsentStore : public ConfigurationManager {
public:
    using PolicySettings = consentry::engine::PolicySettings;
    using Source = PolicySource;
    struct Decision {
        std::string policyName;
        std::string value;
        Source source = Source::Undecided;
        // When the person's decision was stored (milliseconds since 1970),
        // as the store keeps it beside the value; 0 for another source.
        std::int64_t decidedAtMilliseconds = 0;
    };

    // A decision was written (`value` set) or removed (`value` empty) through
    // this object, or its write failed (`result` says why; `value` is what
    // was to be written), so that whoever waits for it learns either way.
    using Listener = std::function<void(const std::string& policyName, const std::optional<std::string>& value,
                                        const Status& result)>;

    // `decisions` and `receipts` must outlive this object. The settings
    // start as: no data folder (""), language "en", choices Allow and Deny.
    ConsentStore(DecisionStore& decisions, ConsentReceipts& receipts);
    ~ConsentStore() override;
    ConsentStore(const ConsentStore&) = delete;
    ConsentStore& operator=(const ConsentStore&) = delete;

    // The host's settings: the texts' folder, the language, the choices, each
    // policy's settings (ConsentSettings.h).
    ConsentSettings& settings() const;
    // The administrator's decisions, which every read answers and no write
    // changes; null for none. May be called at any time, from any thread;
    // it must outlive this object (or be replaced first).
    void setManagedPolicies(ManagedPolicies* managed);

    // When to ask, beyond what is decided: categories and the person's
    // standing preferences, dismissals, the person's own requests
    // (ConsentAsking.h).
    ConsentAsking& asking() const;

    // Before a component answers `request` with `choice`: what the answer
    // stands for (the consent text it answers, a grant for this time). The
    // value to answer with is returned (onceValue() for onceChoice).
    std::string expectAnswer(const LocalMessage& request, const std::string& choice);
    // After the answer to `request` could not be recorded or sent: no later
    // write is read as that answer.
    void forgetAnswer(const LocalMessage& request);
    // The method to record an answer to the request of `policyName` with:
    // `method`, and userInitiatedSuffix when the host called the request the
    // person's own.
    std::string answerMethod(const std::string& policyName, const std::string& method) const;

    // 1 for a run-time setting; otherwise the decision store's result.
    int setValue(const std::string& key, const std::string& value, int flags) override;
    int getValue(const std::string& key, std::string& value, int flags) override;

    // Whether a read may wait for a lock another thread or process holds.
    enum class Wait { Allowed, Never };

    // Withdraws the policy's decision: removes it and records a "withdrawn"
    // receipt, made by a person through `method`, in one transaction.
    Status removeDecision(const std::string& policyName, const std::string& method);
    // Withdraws each of the person's decisions of `policyNames` in one
    // transaction (ConsentReceipts::withdrawAll()): all, or none.
    Status removeDecisions(const std::vector<std::string>& policyNames, const std::string& method);
    // Every decision in force, in byte order of the names, each with where
    // it comes from: the managed ones, the grants for this time and the
    // person's stored decisions that are still valid; a stored "Prompt" (a
    // dismissed question) is no decision and is left out. With Wait::Never,
    // ReadFailed where the store would have to wait.
    Status decisions(std::vector<Decision>& found, Wait wait = Wait::Allowed);
    // The same decisions handed to `visit` one at a time, as the store is
    // read, until it returns false: in bounded memory for a store of any
    // size. `visit` must not call this object or its store.
    using DecisionVisitor = std::function<bool(const Decision& decision)>;
    Status eachDecision(const DecisionVisitor& visit);
    // The policy's value now (as the service reads it), and its source. With
    // Wait::Never (for the GUI thread) a store that would have to wait
    // answers what it last knew of the policy, or undecided.
    Source sourceOf(const std::string& policyName, std::string& value, Wait wait = Wait::Allowed);
    // Where this store's receipts are kept.
    ConsentReceipts& receipts() const;

    // Returns an identifier for removeListener().
    std::uint64_t addListener(Listener listener);
    // Once it returns, the listener is not running (unless it is the
    // caller) and will not be called.
    void removeListener(std::uint64_t identifier);

    // How often a decision of `policyName` has been written, and how often a
    // write of it failed, so far.
    struct Writes {
        unsigned stored = 0;
        unsigned failed = 0;
        std::string lastFailure;  // why the last failed write failed
    };
    Writes writesOf(const std::string& policyName) const;
    // Waits, at most `limit`, until a write of `policyName` has been stored
    // or has failed since `before`. True when one has.
    bool waitForWrite(const std::string& policyName, const Writes& before, std::chrono::milliseconds limit) const;

private:
    friend class ConsentAsking;
    friend class ConsentSettings;
    struct Private;
    std::unique_ptr<Private> d;
};

}  // namespace consentry::engine

// The store's parts, which every user of a store reaches through it.
#include "consentry/engine/ConsentAsking.h"    // IWYU pragma: export
#include "consentry/engine/ConsentSettings.h"  // IWYU pragma: export

#endif
