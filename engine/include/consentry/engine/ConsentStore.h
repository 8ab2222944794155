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

class ConsentReceipts;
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

    // The folder holding locale/<language>/<name>.msg; a "/" is added when
    // it does not end in one.
    void setDataDirectory(std::string directory);
    void setLanguage(std::string language);
    // The values a person may answer with, in the order offered. Invalid,
    // changing nothing, for choices that checkChoices() refuses.
    Status setChoices(std::vector<std::string> choices);
    // Why `choices` cannot be offered (Invalid), or Ok: none may be empty,
    // given twice, or equal a value that already means something else:
    // "Prompt" (undecided) and onceChoice (the grant for this time, which
    // a component tells the store of apart from the value it answers).
    static Status checkChoices(const std::vector<std::string>& choices);
    // Where the SDK's own texts are looked for first, translated
    // (consentry_<language>.qm; see ConsentLabels::forQuestion()); "" (the
    // default) for the installed translations and the built-in ones.
    void setTranslationsDirectory(std::string directory);
    std::string translationsDirectory() const;
    std::string dataDirectory() const;
    std::string language() const;
    std::vector<std::string> choices() const;
    // <data folder>locale/<language>/labels.strings
    std::string labelsFile() const;

    // The settings of `policyName`: its own, else the defaults (none
    // offered, no validity, no re-consent).
    void setPolicySettings(const std::string& policyName, PolicySettings settings);
    void setDefaultPolicySettings(PolicySettings settings);
    PolicySettings policySettings(const std::string& policyName) const;
    // What a component offers for `policyName`: choices(), and onceChoice
    // when its settings offer it.
    std::vector<std::string> choicesFor(const std::string& policyName) const;
    // How long a grant for this time lasts at most, while the process runs
    // (16 hours unless set).
    void setOnceLimit(std::chrono::seconds limit);
    // What a grant for this time answers: the first of choices() unless set
    // (Allow of Allow and Deny, Yes of Yes and No).
    void setOnceValue(std::string value);
    std::string onceValue() const;
    // The administrator's decisions, which every read answers and no write
    // changes; null for none. May be called at any time, from any thread;
    // it must outlive this object (or be replaced first).
    void setManagedPolicies(ManagedPolicies* managed);

    // What a policy is about, as its host says (one of policyCategories():
    // telemetry, crash-reports, personalisation, marketing, updates): the
    // person's standing preferences refuse by category, for every
    // application at once.
    static const std::vector<std::string>& policyCategories();
    void setPolicyCategory(const std::string& policyName, std::string category);
    std::string policyCategory(const std::string& policyName) const;
    // The person's standing preferences: a JSON object of categories to
    // "Deny" ($XDG_CONFIG_HOME/consentry/standing.json unless set; "" for
    // none), which must be theirs. A standing preference only refuses: an
    // "Allow" in it is ignored, with a note. DO_NOT_TRACK set to anything
    // but "" or "0" refuses telemetry, crash-reports, personalisation and
    // marketing as well.
    void setStandingPreferencesFile(std::string path);
    // $XDG_CONFIG_HOME/consentry/standing.json ("" when neither
    // XDG_CONFIG_HOME nor HOME is an absolute path).
    static std::string defaultStandingPreferencesFile();
    // The categories the standing preferences in `file` refuse, read exactly
    // as every application reads them, for a view of them: Ok (and none) when
    // there is no such file; Untrusted (not the person's or root's, writable
    // by group or others) or ReadFailed (unreadable, not a JSON object),
    // saying why, when no application uses the file.
    static Status standingRefusals(const std::string& file, std::vector<std::string>& categories);
    // A policy dismissed this many times within `window` is not asked again
    // until the window has passed since the first of them (3 within 7 days
    // unless set; 0: always asked). A decision or withdrawal starts the
    // count again.
    void setDismissalLimit(int dismissals, std::chrono::seconds window);
    // The next request of `policyName` is the person's own doing (a button
    // they pressed): it is asked whatever was dismissed and whatever their
    // standing preference says, and a decision that their standing
    // preference made is withdrawn first (with its receipt), so that they
    // decide.
    Status markUserInitiated(const std::string& policyName);
    // Before a component asks the person: Ok when it may; Answered when
    // `request` was answered without a question, the message saying how. A
    // policy of a category the person's standing preference refuses is
    // answered with the first of `choices` that counts as refused, once,
    // with a "refused" receipt whose actor is the standing preference (and
    // stored as any answer is); a policy under a dismissal embargo is
    // answered "Prompt", counted (suppressedRequests()), with no receipt.
    Status mayAsk(const LocalMessage& request, const std::string& policyName, const std::vector<std::string>& choices);
    // How many requests of `policyName` the embargo answered without asking.
    int suppressedRequests(const std::string& policyName);
    // Where that count is kept in the store: "Suppressed/" and the name, so
    // that a tool reading a store without a ConsentStore can show it.
    static std::string suppressedRequestsKey(const std::string& policyName);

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
    struct Private;
    std::unique_ptr<Private> d;
};

}  // namespace consentry::engine

#endif
