// ConsentStore: the configuration store the service sees in a host that
// keeps its decisions in the SQLite store.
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
// for this time only (PolicySettings::offerOnce), read as "Allow" in this
// process and stored nowhere; and decisions past their validity or given on
// a changed consent text, read as undecided, their expiry recorded once.
// All of it is answered from memory.
//
// Put it behind ConfigurationManager::getDefaultInstance() (with hostkit:
// hostkit::ScopedConfigurationManager) before the service is first used,
// and keep it alive while the service may read. The host's dispatcher
// (MessageDispatcher::getInstance()) must outlive it: it announces on it
// until its destructor returns.
//
// Thread safety: every operation may be called from any thread at once.
// Listeners are called on the thread that wrote, after the write; they must
// not add or remove listeners.
#ifndef CONSENTRY_WIDGETS_CONSENTSTORE_H
#define CONSENTRY_WIDGETS_CONSENTSTORE_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ConfigurationManager.h"
#include "LocalMessage.h"
#include "consentry/widgets/ConsentLabels.h"
#include "consentry/widgets/WidgetsExport.h"

namespace sqlitestore {
class ConsentReceipts;
class ManagedPolicies;
class SqliteConfigurationManager;
}  // namespace sqlitestore

namespace consentry::widgets {


class WIDGETS_EXPORT ConsentStore : public ConfigurationManager {
public:
    // What the host decides for a policy, beyond its choices.
    struct PolicySettings {
        // "Allow this time" is offered next to the choices (onceChoice).
        bool offerOnce = false;
        // A decision older than this reads as undecided, so the person is
        // asked again; an "expired" receipt records it once.
        std::optional<std::chrono::seconds> validity;
        // A decision given on a consent text other than the policy's
        // current one reads as undecided, with an "expired" receipt.
        bool reconsentOnChange = false;
    };
    // Where a policy's value comes from.
    enum class Source {
        Undecided,      // nobody decided (or the decision expired)
        Person,         // the person's stored decision
        Administrator,  // a managed policy: the person's decision, if any, waits underneath
        ThisTime,       // a grant for this time only, in this process
    };
    struct Decision {
        std::string policyName;
        std::string value;
        Source source = Source::Undecided;
    };

    // A decision was written (`value` set) or removed (`value` empty).
    using Listener = std::function<void(const std::string& policyName, const std::optional<std::string>& value)>;

    // `decisions` and `receipts` (kept in the same database) must outlive
    // this object. The settings start as: no data folder (""), language
    // "en", choices Allow and Deny.
    ConsentStore(sqlitestore::SqliteConfigurationManager& decisions, sqlitestore::ConsentReceipts& receipts);
    ~ConsentStore() override;

    // The folder holding locale/<language>/<name>.msg; a "/" is added when
    // it does not end in one.
    void setDataDirectory(std::string directory);
    void setLanguage(std::string language);
    // The values a person may answer with, in the order offered.
    void setChoices(std::vector<std::string> choices);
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
    // The administrator's decisions, which every read answers and no write
    // changes; null for none. Set it before the service first reads; it
    // must outlive this object.
    void setManagedPolicies(sqlitestore::ManagedPolicies* managed);

    // Before a component answers `request` with `choice`: what the answer
    // stands for (the consent text it answers, a grant for this time). The
    // value to answer with is returned ("Allow" for onceChoice).
    std::string expectAnswer(const LocalMessage& request, const std::string& choice);

    // 1 for a run-time setting; otherwise the decision store's result.
    int setValue(const std::string& key, const std::string& value, int flags) override;
    int getValue(const std::string& key, std::string& value, int flags) override;

    // Withdraws the policy's decision: removes it and records a "withdrawn"
    // receipt, made by a person through `method`, in one transaction. 0 once
    // done; 1 when the store could not write (lastError() says why).
    int removeDecision(const std::string& policyName, const std::string& method);
    // Every decision in force, (name, value), in byte order of the names:
    // the managed ones, the grants for this time and the person's stored
    // decisions that are still valid; a stored "Prompt" (a dismissed
    // question) is no decision and is left out. 0, or 2 when the store
    // could not be read.
    int decisions(std::vector<std::pair<std::string, std::string>>& found);
    // The same, each with where it comes from.
    int decisionsWithSources(std::vector<Decision>& found);
    // The policy's value now (as the service reads it), and its source.
    Source sourceOf(const std::string& policyName, std::string& value);
    std::string lastError() const;
    sqlitestore::SqliteConfigurationManager& decisionStore() const { return store; }

    // Returns an identifier for removeListener().
    int addListener(Listener listener);
    // Once it returns, the listener is not running and will not be called.
    void removeListener(int identifier);

    // How often a decision of `policyName` has been written, and how often a
    // write of it failed, so far.
    struct Writes {
        unsigned stored = 0;
        unsigned failed = 0;
        std::string lastFailure;  // why the last failed write failed
    };
    Writes writesOf(const std::string& policyName);
    // Waits, at most `limit`, until a write of `policyName` has been stored
    // or has failed since `before`. True when one has.
    bool waitForWrite(const std::string& policyName, Writes before, std::chrono::milliseconds limit);

private:
    WIDGETS_NO_EXPORT void told(const std::string& policyName, const std::optional<std::string>& value);
    // A decision's value, or not held (1) when it expired; the expiry is
    // recorded once.
    WIDGETS_NO_EXPORT int validDecision(const std::string& key, std::string& value, const PolicySettings& settings);
    WIDGETS_NO_EXPORT bool textChanged(const std::string& key, const std::string& textSha256);


    sqlitestore::SqliteConfigurationManager& store;
    sqlitestore::ConsentReceipts& receipts;

    mutable std::mutex settingsMutex;
    std::string dataPath;
    std::string languageName = "en";
    std::vector<std::string> offered{"Allow", "Deny"};

    std::mutex writesMutex;
    std::condition_variable written;
    std::map<std::string, Writes> writeCounts;

    // Held while listeners run, so that removeListener() waits for them.
    std::mutex listenersMutex;
    std::map<int, Listener> listeners;
    int nextListener = 1;
    std::uint64_t decisionWatcher = 0;
    // What the host's settings, the administrator and the grants for this
    // time add; out of the header, so that it can grow.
    struct Extras;
    std::unique_ptr<Extras> extras;
};

// What a user-interface component does with a consent request before it
// shows it. A policy the store holds decided is answered with its stored
// value at once (nobody answered: no receipt); one whose stored decision
// cannot be read, or whose consent text holds nothing readable, is answered
// "Prompt" and put to nobody, and `refusal` says why, naming the policy as
// `shownName`. True when the component is to ask the person; false when
// the request is answered already (`refusal` empty for a decided policy).
// How a user-interface component answers `request` with the person's
// `choice` among `offered` (ConsentStore::choicesFor()): tells the store what
// the answer stands for, then records the receipt and posts the answer
// (ConsentReceipts::answer(), whose result it returns). onceChoice is
// answered "Allow", with a receipt of lifetime "once".
WIDGETS_EXPORT int answerConsentRequest(ConsentStore& store, sqlitestore::ConsentReceipts& receipts,
                                        const LocalMessage& request, const std::string& choice,
                                        const std::vector<std::string>& offered, const std::string& method,
                                        const std::string& language);

WIDGETS_EXPORT bool screenConsentRequest(ConfigurationManager& store, const LocalMessage& request,
                                         const std::string& shownName, std::string& refusal);

}  // namespace consentry::widgets

#endif
