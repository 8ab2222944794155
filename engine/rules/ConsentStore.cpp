/*
 * Answers what a policy reads now and takes in new decisions, joining stored values, an
 * administrator's values and grants held in memory. An answer is announced with expectAnswer
 * before it is sent; when its write arrives, setValue claims that expectation to learn the text it
 * answered and whether it is for one time only. Reads go through the snapshot first and then the
 * stored decision, which may have expired through its age or a changed consent text. Several
 * mutexes each guard one piece of shared state. Changes are passed on to listeners, to waiting
 * callers and to the bus.
 */
#include "consentry/engine/ConsentStore.h"

#include "consentry/engine/ConsentAsking.h"
#include "consentry/engine/ConsentSettings.h"

#include "ConsentStorePrivate.h"
#include "Locks.h"

using consentry::common::Mutex;
using consentry::common::MutexLock;

namespace consentry::engine {

ConsentStore::ConsentStore(DecisionStore& decisions, ConsentReceipts& receipts)
    : d(std::make_unique<Private>(*this, decisions, receipts))
{
    // Both parts keep a pointer to *d, so they are made once it exists and live no longer than it
    // does.
    d->settingsPart.reset(new ConsentSettings(*d));
    d->askingPart.reset(new ConsentAsking(*d));
    // Every change of a decision, from this process or another, goes out on
    // the bus for the components that show decisions; not one that an
    // administrator's value hides.
    d->decisionWatcher = d->store.addWatcher(
        consentry::protocol::policyKeyPrefix, [this](const std::string& key, const std::optional<std::string>& value) {
            // Keys that do not belong to a policy are skipped. A removed decision arrives without
            // a value and is announced as undecided.
            const auto policyName = consentry::protocol::policyOfKey(key);
            if (!policyName || d->answeredSource(key) == Source::Administrator) {
                return;
            }
            consentry::postDecisionChanged(*policyName, value.value_or(consentry::protocol::undecided));
        });
}

ConsentStore::~ConsentStore()
{
    // Once this returns no announcement is running or will run.
    if (d->decisionWatcher != 0) {
        d->store.removeWatcher(d->decisionWatcher);
    }
    // Takes back the listener that setManagedPolicies added, which captured `this`.
    setManagedPolicies(nullptr);
}

// The store does not own `managed`: the object must stay alive until another one, or null, is set
// here, because its listener is removed then. Null clears the administrator's values and listens
// to nothing.
void ConsentStore::setManagedPolicies(ManagedPolicies* managed)
{
    MutexLock lock(d->managedMutex);
    if (d->managed != nullptr) {
        // Once this returns, its listener is not running.
        d->managed->removeListener(d->managedListener);
        d->managedListener = 0;
    }
    d->managed = managed;
    const std::map<std::string, std::string> values =
        managed != nullptr ? managed->values() : std::map<std::string, std::string>();
    // Clearing and filling happen in one edit. Without the clearing, a policy that the new source
    // does not set would keep the value of the old one.
    d->change([&](Private::Snapshot& next) {
        for (auto& [key, entry] : next.entries) {
            entry.managed.reset();
        }
        for (const auto& [name, value] : values) {
            next.entries[consentry::protocol::policyKey(name)].managed = value;
        }
    });
    if (managed == nullptr) {
        return;
    }
    d->managedListener =
        managed->addListener([this](const std::string& policyName, const std::optional<std::string>& value) {
            const std::string key = consentry::protocol::policyKey(policyName);
            d->change([&](Private::Snapshot& next) {
                if (value) {
                    next.entries[key].managed = *value;
                } else if (const auto found = next.entries.find(key); found != next.entries.end()) {
                    // Only the administrator's value is reset; the entry stays, since it may also
                    // hold the policy's settings or a grant. Looking it up with find avoids
                    // creating an entry just to clear it.
                    found->second.managed.reset();
                }
            });
            // What the policy reads now: the administrator's new value, or
            // what was underneath.
            d->announce(policyName);
        });
}

// Returns the value to send for `choice`, and remembers it under the request's id so that setValue
// recognises the write. Without a policy payload the value is still returned but nothing is
// remembered.
std::string ConsentStore::expectAnswer(const LocalMessage& request, const std::string& choice)
{
    const auto payload = boost::dynamic_pointer_cast<PolicyEntityPayload>(request.getPayload());
    const bool once = choice == onceChoice;
    const std::string value = once ? settings().onceValue() : choice;
    if (payload) {
        // The hash ties the decision to the exact text the person was shown, and the steady clock
        // keeps its age right when the system time is changed.
        Private::Expected expectation{request.getProperties().messageId.toString(),
                                      consentry::protocol::policyKey(payload->getPolicyName()),
                                      value,
                                      ConsentReceipt::sha256Hex(payload->getMessageText()),
                                      once,
                                      steadyMilliseconds()};
        MutexLock lock(d->expectedMutex);
        // A request answered again stands for its last answer.
        auto& expected = d->expected;
        expected.erase(
            std::remove_if(expected.begin(), expected.end(),
                           [&](const Private::Expected& known) { return known.requestId == expectation.requestId; }),
            expected.end());
        expected.push_back(std::move(expectation));
    }
    return value;
}

// Call this when an expected answer will not be written; otherwise a later write of the same value
// for the policy could be taken for it. An unknown request changes nothing.
void ConsentStore::forgetAnswer(const LocalMessage& request)
{
    const std::string requestId = request.getProperties().messageId.toString();
    MutexLock lock(d->expectedMutex);
    auto& expected = d->expected;
    expected.erase(std::remove_if(expected.begin(), expected.end(),
                                  [&](const Private::Expected& known) { return known.requestId == requestId; }),
                   expected.end());
}

// Hands out an expectation once: it is removed as it is returned, so a second write of the same
// value is not credited to the same request.
std::optional<ConsentStore::Private::Expected> ConsentStore::Private::takeExpected(const std::string& key,
                                                                                   const std::string& value)
{
    // An answer is written as soon as the service has it; one that was never
    // written in this long (its response lost on the way) answers nothing.
    constexpr std::int64_t longestWait = 10 * 60 * 1000;
    const std::int64_t now = steadyMilliseconds();
    MutexLock lock(expectedMutex);
    // Old expectations go before the search, so that none can match. The limit is 600000 ms: at
    // exactly that age one is kept, a millisecond later it is dropped.
    expected.erase(std::remove_if(expected.begin(), expected.end(),
                                  [&](const Expected& known) { return now - known.madeAt > longestWait; }),
                   expected.end());
    // New expectations are added at the end, so among equal ones the oldest is taken.
    const auto found = std::find_if(expected.begin(), expected.end(),
                                    [&](const Expected& known) { return known.key == key && known.value == value; });
    if (found == expected.end()) {
        return std::nullopt;
    }
    Expected taken = std::move(*found);
    expected.erase(found);
    return taken;
}

// Stores the default settings and those of the policies that have their own as one record, writing
// only when it differs from the one stored last.
void ConsentStore::Private::keepSettings()
{
    const std::string record = snapshot.read([&](const Snapshot& now) {
        std::vector<std::pair<std::string, PolicySettings>> policies;
        for (const auto& [key, entry] : now.entries) {
            if (const auto policyName = consentry::protocol::policyOfKey(key); entry.settings && policyName) {
                policies.emplace_back(*policyName, rules::policySettingsOf(*entry.settings));
            }
        }
        // Sorted by name so that the same settings give the same record whatever order the entries
        // come in; otherwise equal settings could be written again.
        std::sort(policies.begin(), policies.end(),
                  [](const auto& left, const auto& right) { return left.first < right.first; });
        return KeptPolicySettings::record(rules::policySettingsOf(now.defaults), policies);
    });
    MutexLock lock(keptMutex);
    if (!settingsKept) {
        // What an earlier run left: the same settings are not written again.
        std::string stored;
        // Read once, on first use. If it cannot be read the kept record counts as empty, so a
        // record that is not empty will be written.
        settingsKept = store.readValue(keptSettingsKey, stored).ok() ? stored : std::string();
    }
    // Updated only after a successful write, so a failed one is tried again at the next call.
    if (*settingsKept != record && store.writeValue(keptSettingsKey, record, std::string()).ok()) {
        settingsKept = record;
    }
}

// The claim holds until the policy is screened again, so the suffix has to be asked for while this
// request is still the current one.
std::string ConsentStore::answerMethod(const std::string& policyName, const std::string& method) const
{
    return d->asking.claimedAsPersonsRequest(policyName) ? method + userInitiatedSuffix : method;
}

// Returns 0 when the decision took effect and 1 when it did not. The data path and the language
// can be read through getValue but not written here.
int ConsentStore::setValue(const std::string& key, const std::string& value, int)
{
    if (key == consentry::protocol::dataPathKey || key == consentry::protocol::languageKey) {
        return 1;
    }
    const auto policyName = consentry::protocol::policyOfKey(key);
    // Claimed before anything can refuse the write, because the failure path below needs the
    // expectation to correct the receipt.
    const std::optional<Private::Expected> expected =
        policyName ? d->takeExpected(key, value) : std::optional<Private::Expected>();
    Status status;
    if (policyName && d->answeredSource(key) == Source::Administrator) {
        // The person's own decision stays as it was, underneath.
        status = Status(Status::Code::Conflict,
                        "'" + *policyName + "' is set by your administrator: the decision was not changed");
    } else if (expected && expected->once && value == settings().onceValue()) {
        // For this time only: remembered here, never written.
        d->change([&](Private::Snapshot& next) {
            // Measured on the steady clock: a grant made at 5000 ms with a limit of 60 seconds
            // ends at 65000 ms.
            next.entries[key].grantEnds =
                steadyMilliseconds() + std::chrono::duration_cast<std::chrono::milliseconds>(next.onceLimit).count();
        });
        // A grant is not written to the decision store, so the watcher set up in the constructor
        // does not see it; the change is announced here instead.
        consentry::postDecisionChanged(*policyName, value);
    } else {
        // A write that no expected answer explains is stored with an empty text hash, as no shown
        // text is known for it.
        status = d->store.writeValue(key, value, expected ? expected->textSha256 : std::string());
    }
    if (policyName) {
        if (status.ok()) {
            // The settings are kept alongside decisions that were really stored, so not for
            // "undecided" and not for a grant for one time.
            if (value != consentry::protocol::undecided &&
                !(expected && expected->once && value == settings().onceValue())) {
                d->keepSettings();
            }
            d->told(*policyName, value);
        } else {
            if (expected && value != consentry::protocol::undecided) {
                // The answer's receipt is committed already: the chain says
                // too that it never took effect, so that nobody reads it as
                // a consent in force.
                d->receipts.notApplied(*policyName, value, expected->textSha256,
                                       status.code() == Status::Code::Conflict ? "administrator" : "store");
            }
            // Whoever waits for the answer learns at once that it is lost,
            // and why.
            d->failed(*policyName, value, status);
        }
    }
    return status.ok() ? 0 : 1;
}

// Returns 0 with the value, 1 when there is no valid decision and 2 when it could not be read.
// screenConsentRequest relies on the last two being apart: it asks again on 1 but refuses on 2.
int ConsentStore::getValue(const std::string& key, std::string& value, int)
{
    if (key == consentry::protocol::dataPathKey) {
        value = settings().dataDirectory();
        return 0;
    }
    if (key == consentry::protocol::languageKey) {
        value = settings().language();
        return 0;
    }
    rules::Settings settings;
    // Also fills in the policy's settings, which validDecision needs to judge whether a stored
    // decision has expired.
    if (d->lookup(key, value, settings) != Source::Undecided) {
        return 0;
    }
    switch (d->validDecision(key, value, settings).code()) {
        case Status::Code::Ok:
            return 0;
        case Status::Code::NotFound:
            return 1;
        default:
            return 2;
    }
}

// Reads the stored decision and reports an expired one as NotFound, just like one that was never
// made. How much is read depends on the settings: the value alone, the value with its time, or the
// full record.
Status ConsentStore::Private::validDecision(const std::string& key, std::string& value, const rules::Settings& settings,
                                            Wait wait)
{
    if (wait == Wait::Never) {
        StoredValue decision;
        Status status = store.readStoredValueNow(key, decision);
        if (status.ok()) {
            // `value` is set even when the decision turns out to have expired, so it may be used
            // only if the status is Ok; sourceOf overwrites it otherwise.
            value = decision.value;
            if (expiryOf(key, decision, settings) != nullptr) {
                // Undecided now; the expiry is recorded by the next read that may wait.
                return Status(Status::Code::NotFound, std::string());
            }
        }
        return status;
    }
    // With neither a validity nor a renewed question on changed text, nothing here can expire the
    // decision, so the plain read is enough.
    if (!settings.validity && !settings.reconsentOnChange) {
        return store.readValue(key, value);
    }
    StoredValue decision;
    const char* reason = nullptr;
    if (!settings.reconsentOnChange) {
        // A validity alone needs only the time: read straight into `value`,
        // as for any decision.
        std::int64_t setAt = 0;
        Status status = store.readValueSetAt(key, value, setAt);
        if (!status.ok()) {
            return status;
        }
        static const std::string noText;
        // settings.validity is certain to be set here: the check above has returned if both rules
        // are off, and reconsentOnChange is off in this branch. The empty texts are equal, so no
        // change of text is reported.
        reason = rules::expiryOf(value, setAt, noText, settings, validityClock(setAt, *settings.validity), noText);
        if (reason == nullptr) {
            return status;
        }
        store.readStoredValue(key, decision);  // the receipt names its text too
    } else {
        Status status = store.readStoredValue(key, decision);
        if (!status.ok()) {
            return status;
        }
        reason = expiryOf(key, decision, settings);
        if (reason == nullptr) {
            // Handed over only once the decision is known to hold; in this branch an expired one
            // leaves `value` as it was.
            value = std::move(decision.value);
            return status;
        }
    }
    recordExpiry(key, decision, reason);
    return Status(Status::Code::NotFound, std::string());
}

// `key` must be a policy's key, as the name taken from it is used without a check.
void ConsentStore::Private::recordExpiry(const std::string& key, const StoredValue& decision, const char* reason)
{
    // Expired: undecided from now on, recorded once (by the first process
    // that can write; a reader only reads it as undecided).
    bool first = false;
    {
        MutexLock lock(expiriesMutex);
        auto& tried = expiries[key];
        // The time a decision was set tells it from a later one. For one set at 1000 the first
        // call records the expiry and the second does not; a new decision set at 2000 is recorded
        // again when it expires.
        first = tried != decision.setAtMilliseconds;
        tried = decision.setAtMilliseconds;
    }
    if (first) {
        receipts.expire(*consentry::protocol::policyOfKey(key), decision, reason);
    }
}

// Gives the hash of the policy's consent text as it is on disk now, or an empty string when there
// is no readable text file. Results are cached per policy key, so frequent reads of a decision do
// not read the file each time.
std::string ConsentStore::Private::currentTextSha256(const std::string& key)
{
    const std::string policyName = *consentry::protocol::policyOfKey(key);
    const auto [folder, language] =
        snapshot.read([](const Snapshot& now) { return std::make_pair(now.dataPath, now.language); });
    MutexLock lock(textsMutex);
    TextCheck& check = texts[key];
    const std::int64_t now = steadyMilliseconds();
    // Looks at the file at most once a second: after a look at 5000 ms, calls up to 5999 ms get
    // the cached hash.
    if (now >= check.nextLook) {
        check.nextLook = now + 1000;
        const std::string path = consentry::consentTextPath(folder, language, policyName);
        struct stat file {};
        // The name and language are checked before the path is used, and anything but a regular
        // file counts as missing.
        const bool exists = consentry::staysInMessageDirectory(language, policyName) &&
                            ::stat(path.c_str(), &file) == 0 && S_ISREG(file.st_mode);
        // The file is read again only if its identity, size or modification time differs. A change
        // of language or folder shows up here too, since it leads to a different file.
        const bool same =
            exists == check.exists &&
            (!exists || (file.st_ino == check.file.st_ino && file.st_dev == check.file.st_dev &&
                         file.st_size == check.file.st_size && file.st_mtim.tv_sec == check.file.st_mtim.tv_sec &&
                         file.st_mtim.tv_nsec == check.file.st_mtim.tv_nsec));
        if (!same) {
            QByteArray bytes;
            std::string problem;
            check.exists = exists;
            // Taken before the content is read, so a file replaced in between differs at the next
            // look and is read again.
            check.file = file;
            check.sha256 =
                exists && consentry::readConsentTextFile(path, bytes, problem) == consentry::SmallFileRead::Read
                    ? ConsentReceipt::sha256Hex(bytes.toStdString())
                    : std::string();
        }
    }
    return check.sha256;
}

// Unlike getValue, it does not tell a failed read from a missing decision: both give Undecided,
// and `value` is then set to match.
ConsentStore::Source ConsentStore::sourceOf(const std::string& policyName, std::string& value, Wait wait)
{
    const std::string key = consentry::protocol::policyKey(policyName);
    rules::Settings settings;
    if (const Source answered = d->lookup(key, value, settings); answered != Source::Undecided) {
        return answered;
    }
    if (d->validDecision(key, value, settings, wait).ok() && value != consentry::protocol::undecided) {
        return Source::Person;
    }
    value = consentry::protocol::undecided;
    return Source::Undecided;
}

// The part belongs to the store, so the reference is good only as long as the store is.
ConsentSettings& ConsentStore::settings() const
{
    return *d->settingsPart;
}

ConsentAsking& ConsentStore::asking() const
{
    return *d->askingPart;
}

ConsentReceipts& ConsentStore::receipts() const
{
    return d->receipts;
}

// Keep the number returned: removeListener takes it to end the listening.
std::uint64_t ConsentStore::addListener(Listener listener)
{
    return d->listeners.add(std::move(listener));
}

void ConsentStore::removeListener(std::uint64_t identifier)
{
    d->listeners.remove(identifier);
}

// Returns a copy of the counts, zero for a policy without writes. Take it before sending an answer
// and pass it to waitForWrite as `before`.
ConsentStore::Writes ConsentStore::writesOf(const std::string& policyName) const
{
    MutexLock lock(d->writesMutex);
    const auto found = d->writeCounts.find(policyName);
    return found == d->writeCounts.end() ? Writes() : found->second;
}

// True once a write for the policy was stored or failed since `before`, false when the limit
// passes first. It does not say which of the two happened; comparing a new writesOf with `before`
// does.
bool ConsentStore::waitForWrite(const std::string& policyName, const Writes& before,
                                std::chrono::milliseconds limit) const
{
    MutexLock lock(d->writesMutex);
    // The counts are checked before waiting, so a write that came in between writesOf and this
    // call is not missed. If `before` has 2 stored, a count of 3 ends the wait at once.
    return d->written.wait_for(lock.forWaiting(), limit, [&]() CONSENTRY_REQUIRES(d->writesMutex) {
        const auto found = d->writeCounts.find(policyName);
        return found != d->writeCounts.end() &&
               (found->second.stored > before.stored || found->second.failed > before.failed);
    });
}

}  // namespace consentry::engine
