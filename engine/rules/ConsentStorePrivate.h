// ConsentStore's state and the small pieces its files share. Not
// installed: only ConsentStore's own files include it (ConsentStore.cpp:
// settings, reads and writes; ConsentStoreAsking.cpp: the answers given
// before asking; ConsentStoreDecisions.cpp: the decisions listed and
// withdrawn).
#ifndef CONSENTRY_ENGINE_CONSENTSTOREPRIVATE_H
#define CONSENTRY_ENGINE_CONSENTSTOREPRIVATE_H

#include "consentry/engine/ConsentStore.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <set>
#include <unordered_map>

#include <QByteArray>
#include <QDateTime>

#include "AskingRules.h"
#include "BusHelpers.h"
#include "ConsentProtocol.h"
#include "ConsentTextFile.h"
#include "ListenerList.h"
#include "Locks.h"
#include "PolicyEntityPayload.h"
#include "PolicyRulesCore.h"
#include "ReadMostly.h"
#include "consentry/engine/ConsentAsking.h"
#include "consentry/engine/ConsentReceipts.h"
#include "consentry/engine/ConsentSettings.h"
#include "consentry/engine/DecisionStore.h"
#include "consentry/engine/ManagedPolicies.h"

namespace consentry::engine {

namespace {

// Milliseconds read from the kernel's shared page, without a system call:
// the checks below run on every read.
inline std::int64_t nowMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
// The wall clock as a validity needs it: its seconds (a third of the cost
// of its milliseconds, on every read) while the decision's end is more than
// a second away, its milliseconds near the end.
inline std::int64_t validityClock(std::int64_t setAtMilliseconds, std::chrono::seconds validity)
{
    const std::int64_t seconds = static_cast<std::int64_t>(::time(nullptr));
    const std::int64_t end =
        setAtMilliseconds + std::chrono::duration_cast<std::chrono::milliseconds>(validity).count();
    return (seconds + 1) * 1000 <= end ? seconds * 1000 : nowMilliseconds();
}
inline std::int64_t steadyMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Where the requests an embargo answered are counted, a policy each.
inline const std::string suppressedPrefix = "Suppressed/";

}  // namespace

struct CONSENTRY_ENGINE_NO_EXPORT ConsentStore::Private {
    Private(ConsentStore& theOwner, DecisionStore& decisions, ConsentReceipts& theReceipts)
        : owner(theOwner), store(decisions), receipts(theReceipts)
    {}

    // What is known of each policy that has anything of it, by its key.
    struct Entry {
        std::optional<rules::Settings> settings;
        std::optional<std::string> managed;
        std::int64_t grantEnds = 0;  // steady milliseconds; 0 for no grant for this time
    };
    // Everything a read consults before the store: the host's run-time
    // settings, the policies' settings, the managed values and the grants.
    struct Snapshot {
        std::string dataPath;
        std::string language = "en";
        std::string translationsPath;
        std::vector<std::string> choices{"Allow", "Deny"};
        std::optional<std::string> onceValue;  // none: the first choice
        std::string onceResolved = "Allow";    // what a grant answers: onceAnswer(), kept
        rules::Settings defaults;
        std::unordered_map<std::string, Entry> entries;
        std::chrono::seconds onceLimit{std::chrono::hours(16)};
        // False while nothing here can change a policy's read.
        bool anything = false;

        std::string onceAnswer() const
        {
            return onceValue ? *onceValue : choices.empty() ? std::string("Allow") : choices.front();
        }
    };

    template <typename Edit>
    void change(Edit&& edit)
    {
        snapshot.change([&](Snapshot& next) {
            edit(next);
            next.anything = next.anything || !next.entries.empty();
            next.onceResolved = next.onceAnswer();
        });
    }

    // What a read finds before the store: a managed value or a grant for
    // this time (their source, with `value`), and otherwise the policy's
    // settings (Undecided: the store is to be read).
    Source lookup(const std::string& key, std::string& value, rules::Settings& settings) const
    {
        return snapshot.read([&](const Snapshot& now) {
            if (!now.anything) {
                settings = rules::Settings();
                return Source::Undecided;
            }
            const auto found = now.entries.find(key);
            if (found == now.entries.end()) {
                settings = now.defaults;
                return Source::Undecided;
            }
            const Entry& entry = found->second;
            if (!entry.managed && entry.grantEnds == 0) {
                // Only settings: the store is to be read.
                settings = entry.settings ? *entry.settings : now.defaults;
                return Source::Undecided;
            }
            PolicyFacts facts;
            facts.managed = entry.managed ? &*entry.managed : nullptr;
            facts.grantInForce = entry.grantEnds != 0 && steadyMilliseconds() < entry.grantEnds;
            facts.grantValue = &now.onceResolved;
            const PolicyAnswer answer = rules::answerPolicy(facts, rules::Settings());
            if (answer.value != nullptr) {
                value = *answer.value;
                return answer.source;
            }
            settings = entry.settings ? *entry.settings : now.defaults;
            return Source::Undecided;
        });
    }
    Source answeredSource(const std::string& key) const
    {
        std::string value;
        rules::Settings settings;
        return lookup(key, value, settings);
    }
    // The keys of the policies an administrator's value or a grant for this
    // time may answer, in byte order.
    std::vector<std::string> answeredKeys() const
    {
        return snapshot.read([](const Snapshot& now) {
            std::vector<std::string> keys;
            for (const auto& [key, entry] : now.entries) {
                if (entry.managed || entry.grantEnds != 0) {
                    keys.push_back(key);
                }
            }
            std::sort(keys.begin(), keys.end());
            return keys;
        });
    }

    // A stored decision's value, or not held (NotFound) when it expired; the
    // expiry is recorded once.
    Status validDecision(const std::string& key, std::string& value, const rules::Settings& settings,
                         Wait wait = Wait::Allowed);
    // Why the stored decision is no longer valid now, or null.
    const char* expiryOf(const std::string& key, const StoredValue& decision, const rules::Settings& settings)
    {
        const std::string current =
            decision.textSha256.empty() || !settings.reconsentOnChange ? std::string() : currentTextSha256(key);
        return rules::expiryOf(decision.value, decision.setAtMilliseconds, decision.textSha256, settings,
                               nowMilliseconds(), current);
    }
    // Records the decision's expiry, once for each value it expires.
    void recordExpiry(const std::string& key, const StoredValue& decision, const char* reason);
    // The SHA-256 of the policy's consent text now ("" when unreadable).
    std::string currentTextSha256(const std::string& key);
    // After a write or removal through this object: counted, then told.
    void told(const std::string& policyName, const std::optional<std::string>& value)
    {
        {
            consentry::common::MutexLock lock(writesMutex);
            ++writeCounts[policyName].stored;
        }
        written.notify_all();
        listeners.call(policyName, value, Status());
    }
    void failed(const std::string& policyName, const std::string& value, const Status& why)
    {
        {
            consentry::common::MutexLock lock(writesMutex);
            Writes& writes = writeCounts[policyName];
            ++writes.failed;
            writes.lastFailure = why.message();
        }
        written.notify_all();
        listeners.call(policyName, value, why);
    }
    void announce(const std::string& policyName)
    {
        std::string now;
        owner.sourceOf(policyName, now);
        consentry::postDecisionChanged(policyName, now);
    }

    ConsentStore& owner;
    DecisionStore& store;
    ConsentReceipts& receipts;
    common::ReadMostly<Snapshot> snapshot;

    // setManagedPolicies() may come from any thread; the listener it sets
    // reads `managed` only through the snapshot.
    consentry::common::Mutex managedMutex;
    ManagedPolicies* managed CONSENTRY_GUARDED_BY(managedMutex) = nullptr;
    std::uint64_t managedListener CONSENTRY_GUARDED_BY(managedMutex) = 0;

    // What the answer to a request stands for, as its component said: the
    // write of that answer (its policy, its value) takes it. Kept by the
    // request, so that two requests of a policy answered at once are each
    // read as their own answer.
    struct Expected {
        std::string requestId;
        std::string key;
        std::string value;
        std::string textSha256;
        bool once = false;
        std::int64_t madeAt = 0;  // steady milliseconds
    };
    // The expectation the write of `value` under `key` answers, taken out;
    // none for a write that answers no request.
    std::optional<Expected> takeExpected(const std::string& key, const std::string& value);
    // Keeps the host's policy settings beside its decisions (see
    // KeptPolicySettings) when they differ from what the store holds.
    void keepSettings();
    consentry::common::Mutex keptMutex;
    std::optional<std::string> settingsKept CONSENTRY_GUARDED_BY(keptMutex);

    consentry::common::Mutex expectedMutex;
    // In the order the answers were given.
    std::vector<Expected> expected CONSENTRY_GUARDED_BY(expectedMutex);

    // The current consent text of each policy checked for re-consent: its
    // SHA-256, read again only when the file changed, looked at once a
    // second at most.
    struct TextCheck {
        std::string sha256;
        std::int64_t nextLook = 0;
        struct stat file {};
        bool exists = false;
    };
    consentry::common::Mutex textsMutex;
    std::map<std::string, TextCheck> texts CONSENTRY_GUARDED_BY(textsMutex);

    // The expiries this process has recorded or tried (key -> setAt), so that
    // a store that cannot write is not tried on every read.
    consentry::common::Mutex expiriesMutex;
    std::map<std::string, std::int64_t> expiries CONSENTRY_GUARDED_BY(expiriesMutex);

    mutable consentry::common::Mutex writesMutex;
    mutable std::condition_variable written;
    std::map<std::string, Writes> writeCounts CONSENTRY_GUARDED_BY(writesMutex);

    common::ListenerList<std::string, std::optional<std::string>, Status> listeners;
    std::uint64_t decisionWatcher = 0;
    AskingRules asking;
    // What settings() and asking() give; made by the store, after the rest.
    std::unique_ptr<ConsentSettings> settingsPart;
    std::unique_ptr<ConsentAsking> askingPart;
};

}  // namespace consentry::engine

#endif
