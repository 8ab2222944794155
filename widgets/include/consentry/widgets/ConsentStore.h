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
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ConfigurationManager.h"
#include "LocalMessage.h"
#include "consentry/widgets/WidgetsExport.h"

namespace sqlitestore {
class ConsentReceipts;
class SqliteConfigurationManager;
}  // namespace sqlitestore

namespace consentry::widgets {

class WIDGETS_EXPORT ConsentStore : public ConfigurationManager {
public:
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

    // 1 for a run-time setting; otherwise the decision store's result.
    int setValue(const std::string& key, const std::string& value, int flags) override;
    int getValue(const std::string& key, std::string& value, int flags) override;

    // Withdraws the policy's decision: removes it and records a "withdrawn"
    // receipt, made by a person through `method`, in one transaction. 0 once
    // done; 1 when the store could not write (lastError() says why).
    int removeDecision(const std::string& policyName, const std::string& method);
    // Every stored decision, (name, value), in byte order of the names; a
    // stored "Prompt" (a dismissed question) is no decision and is left out.
    // 0, or 2 when the store could not be read.
    int decisions(std::vector<std::pair<std::string, std::string>>& found);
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
};

// What a user-interface component does with a consent request before it
// shows it. A policy the store holds decided is answered with its stored
// value at once (nobody answered: no receipt); one whose stored decision
// cannot be read, or whose consent text holds nothing readable, is answered
// "Prompt" and put to nobody, and `refusal` says why, naming the policy as
// `shownName`. True when the component is to ask the person; false when
// the request is answered already (`refusal` empty for a decided policy).
WIDGETS_EXPORT bool screenConsentRequest(ConfigurationManager& store, const LocalMessage& request,
                                         const std::string& shownName, std::string& refusal);

}  // namespace consentry::widgets

#endif
