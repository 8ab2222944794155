/*
 * Answers what a policy's decision is right now and takes in new ones, with layers laid over the
 * SQLite store. A read tries an administrator's value first, then a grant held in memory for this
 * time, and only then the stored decision, which may have expired by age or by a changed consent
 * text. For a write, expectAnswer() notes which text was shown, setValue() uses up that note, and
 * told() wakes waiters and calls listeners. The layers live in snapshots that reads take without a
 * lock; notes, text checks, errors and counts are guarded by mutexes.
 */
#include "consentry/widgets/ConsentStore.h"

#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <thread>
#include <unordered_map>

#include <QByteArray>

#include "BusHelpers.h"
#include "ConsentProtocol.h"
#include "ConsentTextFile.h"
#include "PolicyEntityPayload.h"
#include "consentry/sqlitestore/ConsentReceipts.h"
#include "consentry/sqlitestore/ManagedPolicies.h"
#include "consentry/sqlitestore/SqliteConfigurationManager.h"
#include "consentry/widgets/TerminalText.h"

namespace consentry::widgets {

namespace {

// Seconds and milliseconds read from the kernel's shared page, without a
// system call: the checks below run on every read.
std::int64_t nowMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
// Whether the wall clock is past `endMilliseconds`. The clock's seconds cost
// a third of its milliseconds, and tell for every decision but those within
// a second of their end.
bool pastValidity(std::int64_t endMilliseconds)
{
    const std::int64_t seconds = static_cast<std::int64_t>(::time(nullptr));
    // With an end of 10500, second 9 gives 10000 and is surely not past it. Second 10 gives 11000,
    // so only the milliseconds can tell.
    if ((seconds + 1) * 1000 <= endMilliseconds) {
        return false;
    }
    return nowMilliseconds() > endMilliseconds;
}
// Counts on a clock that setting the date does not move, so a changed wall clock neither lengthens
// nor shortens a grant. Its values mean nothing after a reboot and are kept in memory only.
std::int64_t steadyMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The policy that `key` holds the decision of, if it is a decision's key.
std::optional<std::string> policyOf(const std::string& key)
{
    const std::string prefix = consentry::protocol::policyKeyPrefix;
    if (key.compare(0, prefix.size(), prefix) != 0) {
        return std::nullopt;
    }
    return key.substr(prefix.size());
}

}  // namespace

struct WIDGETS_NO_EXPORT ConsentStore::Extras {
    // What is known of each policy that has anything of it, by its key.
    struct Entry {
        std::optional<PolicySettings> settings;
        std::optional<std::string> managed;
        std::int64_t grantEnds = 0;  // steady milliseconds; 0 for no grant for this time
    };
    // The settings, the managed values and the grants, read on every lookup:
    // reads take the current snapshot without a lock; a change (rare: a
    // setting, an administrator's file, a grant) publishes a new one. The
    // old ones are kept until this object goes, as a read may still be
    // looking at one.
    struct Snapshot {
        PolicySettings defaults;
        std::unordered_map<std::string, Entry> entries;
        std::chrono::seconds onceLimit{std::chrono::hours(16)};
        // False while nothing here can change a read.
        bool anything = false;
    };
    std::atomic<const Snapshot*> current{nullptr};
    std::mutex changing;
    std::vector<std::unique_ptr<Snapshot>> snapshots;

    Extras()
    {
        snapshots.push_back(std::make_unique<Snapshot>());
        current = snapshots.back().get();
    }
    // The load pairs with the release in change(), so a reader that sees the new pointer sees the
    // finished snapshot behind it. The reference stays valid for this object's life.
    const Snapshot& now() const { return *current.load(std::memory_order_acquire); }
    template <typename Edit>
    void change(Edit&& edit)
    {
        // Writers queue here, so each copies the latest snapshot and no edit is lost. An edit
        // works on a private copy and must not call change() itself, which would wait on this same
        // lock.
        std::lock_guard<std::mutex> lock(changing);
        auto next = std::make_unique<Snapshot>(*current.load(std::memory_order_acquire));
        edit(*next);
        next->anything = next->anything || !next->entries.empty();
        current.store(next.get(), std::memory_order_release);
        snapshots.push_back(std::move(next));
    }

    sqlitestore::ManagedPolicies* managed = nullptr;
    int managedListener = 0;

    // What the next write of a policy stands for, as its component said.
    struct Expected {
        std::string textSha256;
        bool once = false;
    };
    std::mutex expectedMutex;
    std::map<std::string, Expected> expected;

    // The current consent text of each policy checked for re-consent: its
    // SHA-256, read again only when the file changed, looked at once a
    // second at most.
    struct TextCheck {
        std::string sha256;
        std::int64_t nextLook = 0;
        struct stat file {};
        bool exists = false;
    };
    std::mutex textsMutex;
    std::map<std::string, TextCheck> texts;

    // The expiries this process has recorded or tried (key -> setAt), so that
    // a store that cannot write is not tried on every read.
    std::mutex expiriesMutex;
    std::map<std::string, std::int64_t> expiries;

    mutable std::mutex errorsMutex;
    // Kept by thread, so that one thread's failure does not show up as another's. An empty text
    // means that thread has no error of this object's own to tell.
    std::map<std::thread::id, std::string> errors;

    // What a read finds before the store: a managed value or a grant for
    // this time (their source, with `value`), and otherwise the policy's
    // settings (Undecided: the store is to be read).
    Source lookup(const std::string& key, std::string& value, PolicySettings& settings) const
    {
        const Snapshot& snapshot = now();
        if (!snapshot.anything) {
            settings = PolicySettings();
            return Source::Undecided;
        }
        const auto found = snapshot.entries.find(key);
        if (found == snapshot.entries.end()) {
            settings = snapshot.defaults;
            return Source::Undecided;
        }
        const Entry& entry = found->second;
        // The order is the precedence: an administrator's value hides a grant, and a grant hides
        // the stored decision. The settings are filled in only when the result is Undecided, and
        // the value only otherwise.
        if (entry.managed) {
            value = *entry.managed;
            return Source::Administrator;
        }
        if (entry.grantEnds != 0 && steadyMilliseconds() < entry.grantEnds) {
            value = onceValue;
            return Source::ThisTime;
        }
        settings = entry.settings ? *entry.settings : snapshot.defaults;
        return Source::Undecided;
    }
    Source answeredSource(const std::string& key) const
    {
        std::string value;
        PolicySettings settings;
        return lookup(key, value, settings);
    }
    PolicySettings settingsFor(const std::string& key) const
    {
        const Snapshot& snapshot = now();
        const auto found = snapshot.entries.find(key);
        return found != snapshot.entries.end() && found->second.settings ? *found->second.settings : snapshot.defaults;
    }
    void setError(std::string text)
    {
        std::lock_guard<std::mutex> lock(errorsMutex);
        errors[std::this_thread::get_id()] = std::move(text);
    }
    std::string error() const
    {
        std::lock_guard<std::mutex> lock(errorsMutex);
        const auto found = errors.find(std::this_thread::get_id());
        return found == errors.end() ? std::string() : found->second;
    }
};

ConsentStore::ConsentStore(sqlitestore::SqliteConfigurationManager& decisions,
                           sqlitestore::ConsentReceipts& theReceipts)
    : store(decisions), receipts(theReceipts), extras(std::make_unique<Extras>())
{
    // Every change of a decision, from this process or another, goes out on
    // the bus for the components that show decisions; not one that an
    // administrator's value hides.
    decisionWatcher = store.addWatcher(
        consentry::protocol::policyKeyPrefix, [this](const std::string& key, const std::optional<std::string>& value) {
            const auto policyName = policyOf(key);
            if (!policyName || extras->answeredSource(key) == Source::Administrator) {
                return;
            }
            consentry::postDecisionChanged(*policyName, value.value_or(consentry::protocol::undecided));
        });
}

ConsentStore::~ConsentStore()
{
    // Once this returns no announcement is running or will run.
    if (decisionWatcher != 0) {
        store.removeWatcher(decisionWatcher);
    }
    // Takes the managed listener away while extras, which it uses, still exists. The
    // ManagedPolicies object must therefore outlive this store or be detached earlier with a null
    // pointer.
    setManagedPolicies(nullptr);
}

void ConsentStore::setPolicySettings(const std::string& policyName, PolicySettings settings)
{
    const std::string key = consentry::protocol::policyKey(policyName);
    extras->change([&](Extras::Snapshot& next) { next.entries[key].settings = settings; });
}

void ConsentStore::setDefaultPolicySettings(PolicySettings settings)
{
    extras->change([&](Extras::Snapshot& next) {
        next.defaults = settings;
        // Defaults can matter with no entry at all, and without the flag a read would skip them.
        next.anything = true;
    });
}

ConsentStore::PolicySettings ConsentStore::policySettings(const std::string& policyName) const
{
    return extras->settingsFor(consentry::protocol::policyKey(policyName));
}

std::vector<std::string> ConsentStore::choicesFor(const std::string& policyName) const
{
    std::vector<std::string> list = choices();
    if (policySettings(policyName).offerOnce) {
        list.emplace_back(onceChoice);
    }
    return list;
}

void ConsentStore::setOnceLimit(std::chrono::seconds limit)
{
    // Applies to grants given from now on, as each grant has its end fixed when it is made. The
    // limit alone changes no read, so the flag is not set.
    extras->change([&](Extras::Snapshot& next) { next.onceLimit = limit; });
}

void ConsentStore::setManagedPolicies(sqlitestore::ManagedPolicies* managed)
{
    // The two managed fields have no lock, so calls must not overlap. The old listener goes first,
    // so it cannot put the old source's values back into the snapshot after they are cleared.
    Extras& x = *extras;
    if (x.managed != nullptr) {
        // Once this returns, its listener is not running.
        x.managed->removeListener(x.managedListener);
    }
    x.managed = managed;
    const std::map<std::string, std::string> values =
        managed != nullptr ? managed->values() : std::map<std::string, std::string>();
    x.change([&](Extras::Snapshot& next) {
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
    x.managedListener =
        managed->addListener([this](const std::string& policyName, const std::optional<std::string>& value) {
            Extras& state = *extras;
            const std::string key = consentry::protocol::policyKey(policyName);
            state.change([&](Extras::Snapshot& next) {
                if (value) {
                    next.entries[key].managed = *value;
                } else if (const auto found = next.entries.find(key); found != next.entries.end()) {
                    found->second.managed.reset();
                }
            });
            // What the policy reads now: the administrator's new value, or
            // what was underneath.
            std::string now;
            sourceOf(policyName, now);
            consentry::postDecisionChanged(policyName, now);
        });
}

// Leaves a note for the write that will follow, found again by the policy's key in setValue(). A
// second note for the same policy replaces the first, and a request without a policy payload
// leaves none. The result is the value to write, which for the once choice is onceValue.
std::string ConsentStore::expectAnswer(const LocalMessage& request, const std::string& choice)
{
    const auto payload = boost::dynamic_pointer_cast<PolicyEntityPayload>(request.getPayload());
    const bool once = choice == onceChoice;
    if (payload) {
        std::lock_guard<std::mutex> lock(extras->expectedMutex);
        extras->expected[consentry::protocol::policyKey(payload->getPolicyName())] =
            Extras::Expected{sqlitestore::ConsentReceipts::sha256Hex(payload->getMessageText()), once};
    }
    return once ? std::string(onceValue) : choice;
}

void ConsentStore::setDataDirectory(std::string directory)
{
    // "data" becomes "data/", as paths are built by plain joining. An empty directory stays empty
    // and makes them relative.
    if (!directory.empty() && directory.back() != '/') {
        directory += '/';
    }
    std::lock_guard<std::mutex> lock(settingsMutex);
    dataPath = std::move(directory);
}

void ConsentStore::setLanguage(std::string language)
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    languageName = std::move(language);
}

void ConsentStore::setChoices(std::vector<std::string> choices)
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    offered = std::move(choices);
}

std::string ConsentStore::dataDirectory() const
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    return dataPath;
}

std::string ConsentStore::language() const
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    return languageName;
}

std::vector<std::string> ConsentStore::choices() const
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    return offered;
}

std::string ConsentStore::labelsFile() const
{
    // Reads both fields under one lock, so they belong to the same moment. Calling dataDirectory()
    // and language() while holding it would lock the same mutex twice and hang.
    std::lock_guard<std::mutex> lock(settingsMutex);
    return dataPath + "locale/" + languageName + "/labels.strings";
}

int ConsentStore::setValue(const std::string& key, const std::string& value, int flags)
{
    if (key == consentry::protocol::dataPathKey || key == consentry::protocol::languageKey) {
        return 1;
    }
    const auto policyName = policyOf(key);
    std::optional<Extras::Expected> expected;
    if (policyName) {
        // The note is used up whatever becomes of the write, so it cannot attach to a later,
        // unrelated one.
        std::lock_guard<std::mutex> lock(extras->expectedMutex);
        const auto found = extras->expected.find(key);
        if (found != extras->expected.end()) {
            expected = std::move(found->second);
            extras->expected.erase(found);
        }
    }
    int result = 0;
    // Cleared first, because lastError() puts this text before the store's: a left-over message
    // would hide the reason of a new failure.
    extras->setError("");
    if (policyName && extras->answeredSource(key) == Source::Administrator) {
        // The person's own decision stays as it was, underneath.
        extras->setError("'" + *policyName + "' is set by your administrator: the decision was not changed");
        result = 1;
    } else if (expected && expected->once && value == onceValue) {
        // For this time only: remembered here, never written.
        extras->change([&](Extras::Snapshot& next) {
            // At 1000000 ms with the default limit of 16 hours, which is 57600000 ms, the grant
            // ends at 58600000.
            next.entries[key].grantEnds =
                steadyMilliseconds() + std::chrono::duration_cast<std::chrono::milliseconds>(next.onceLimit).count();
        });
        // Nothing is written to the database here for the store's watcher to see, so the change is
        // announced by hand.
        consentry::postDecisionChanged(*policyName, value);
    } else if (expected) {
        // Keeps the hash of the text that was shown with the decision, for textChanged() to
        // compare later.
        result = store.setStoredValue(key, value, expected->textSha256);
    } else {
        result = store.setValue(key, value, flags);
    }
    if (policyName) {
        if (result == 0) {
            told(*policyName, value);
        } else {
            // Whoever waits for the answer learns at once that it is lost,
            // and why (the store's error is the writing thread's own).
            const std::string reason = lastError();
            {
                std::lock_guard<std::mutex> lock(writesMutex);
                Writes& writes = writeCounts[*policyName];
                // A failure has its own count, so it ends waitForWrite() without passing for a
                // stored answer. Listeners are not called for it.
                ++writes.failed;
                writes.lastFailure = reason;
            }
            written.notify_all();
        }
    }
    return result;
}

int ConsentStore::getValue(const std::string& key, std::string& value, int)
{
    if (key == consentry::protocol::dataPathKey) {
        value = dataDirectory();
        return 0;
    }
    if (key == consentry::protocol::languageKey) {
        value = language();
        return 0;
    }
    PolicySettings settings;
    if (extras->lookup(key, value, settings) != Source::Undecided) {
        return 0;
    }
    return validDecision(key, value, settings);
}

// Reads a stored decision and applies the policy's age limit and text check, with no more reading
// than the settings call for. Returns 0 with a value, 1 when there is none or it has expired, or
// the store's own result when the read fails. After an expiry, value may still hold the expired
// decision, so callers must go by the result.
int ConsentStore::validDecision(const std::string& key, std::string& value, const PolicySettings& settings)
{
    if (!settings.validity && !settings.reconsentOnChange) {
        return store.getValue(key, value, 0);
    }
    const char* reason = nullptr;
    sqlitestore::StoredValue decision;
    if (!settings.reconsentOnChange) {
        // A validity alone needs only the time: read straight into `value`,
        // as for any decision.
        const int result = store.getValueSetAt(key, value, decision.setAtMilliseconds);
        // A decision with time 0 has no known age and does not expire by validity. One set at
        // 1000000 with a validity of 60 s ends at 1060000 and still stands at exactly that moment.
        if (result != 0 || decision.setAtMilliseconds == 0 ||
            !pastValidity(decision.setAtMilliseconds +
                          std::chrono::duration_cast<std::chrono::milliseconds>(*settings.validity).count()) ||
            value == consentry::protocol::undecided) {
            return result;
        }
        reason = sqlitestore::expiries::validity;
        store.getStoredValue(key, decision);  // the receipt names its text too
    } else {
        const int result = store.getStoredValue(key, decision);
        if (result != 0 || decision.value == consentry::protocol::undecided) {
            if (result == 0) {
                value = std::move(decision.value);
            }
            return result;
        }
        // Age is tried before the text, so a decision that fails both is recorded as expired by
        // validity and no file is looked at. A decision stored without a text hash is not checked
        // for a changed text.
        if (settings.validity && decision.setAtMilliseconds != 0 &&
            pastValidity(decision.setAtMilliseconds +
                         std::chrono::duration_cast<std::chrono::milliseconds>(*settings.validity).count())) {
            reason = sqlitestore::expiries::validity;
        } else if (!decision.textSha256.empty() && textChanged(key, decision.textSha256)) {
            reason = sqlitestore::expiries::textChanged;
        }
        if (reason == nullptr) {
            value = std::move(decision.value);
            return 0;
        }
    }
    // Expired: undecided from now on, recorded once (by the first process
    // that can write; a reader only reads it as undecided).
    bool first = false;
    {
        // For a decision set at 5000 the first read finds 0, notes 5000 and records the expiry;
        // later reads find 5000 and do not. A new decision at 9000 differs again and gets its own
        // record. The lock is released before the receipt is made, so other expired reads do not
        // wait for it.
        std::lock_guard<std::mutex> lock(extras->expiriesMutex);
        auto& tried = extras->expiries[key];
        first = tried != decision.setAtMilliseconds;
        tried = decision.setAtMilliseconds;
    }
    if (first) {
        const sqlitestore::StoredValue expired = decision;
        receipts.expire(*policyOf(key), expired, reason);
    }
    return 1;
}

bool ConsentStore::textChanged(const std::string& key, const std::string& textSha256)
{
    const std::string policyName = *policyOf(key);
    const std::string language = this->language();
    std::lock_guard<std::mutex> lock(extras->textsMutex);
    Extras::TextCheck& check = extras->texts[key];
    const std::int64_t now = steadyMilliseconds();
    // A look at 5000 sets the next one to 6000, so a call at 5400 uses the cached hash, and a
    // change may go unseen for about a second. A new entry starts at 0 and is looked at right
    // away.
    if (now >= check.nextLook) {
        check.nextLook = now + 1000;
        const std::string path = consentry::consentTextPath(dataDirectory(), language, policyName);
        struct stat file {};
        const bool exists = consentry::staysInMessageDirectory(language, policyName) &&
                            ::stat(path.c_str(), &file) == 0 && S_ISREG(file.st_mode);
        const bool same =
            exists == check.exists &&
            (!exists || (file.st_ino == check.file.st_ino && file.st_dev == check.file.st_dev &&
                         file.st_size == check.file.st_size && file.st_mtim.tv_sec == check.file.st_mtim.tv_sec &&
                         file.st_mtim.tv_nsec == check.file.st_mtim.tv_nsec));
        if (!same) {
            QByteArray bytes;
            check.exists = exists;
            check.file = file;
            check.sha256 = exists && consentry::readConsentTextFile(path, bytes)
                               ? sqlitestore::ConsentReceipts::sha256Hex(bytes.toStdString())
                               : std::string();
        }
    }
    // A text that cannot be read now has not changed in substance: the
    // decision stands until there is a text to ask again with.
    return !check.sha256.empty() && check.sha256 != textSha256;
}

ConsentStore::Source ConsentStore::sourceOf(const std::string& policyName, std::string& value)
{
    const std::string key = consentry::protocol::policyKey(policyName);
    PolicySettings settings;
    if (const Source answered = extras->lookup(key, value, settings); answered != Source::Undecided) {
        return answered;
    }
    if (validDecision(key, value, settings) == 0 && value != consentry::protocol::undecided) {
        return Source::Person;
    }
    // Set explicitly, since an expired decision may already have been read into value. A store
    // that cannot be read ends here too; getValue() is the one that tells the two apart, by its
    // result.
    value = consentry::protocol::undecided;
    return Source::Undecided;
}

int ConsentStore::removeDecision(const std::string& policyName, const std::string& method)
{
    const std::string key = consentry::protocol::policyKey(policyName);
    bool hadGrant = false;
    {
        hadGrant = extras->answeredSource(key) == Source::ThisTime;
        if (hadGrant) {
            extras->change([&](Extras::Snapshot& next) { next.entries[key].grantEnds = 0; });
        }
    }
    if (receipts.withdraw(policyName, method) != 0) {
        return 1;
    }
    if (hadGrant) {
        // Dropping a grant changes nothing in the database that the store's watcher could report,
        // so what the policy reads now is announced here.
        std::string now;
        sourceOf(policyName, now);
        consentry::postDecisionChanged(policyName, now);
    }
    // Counted as a write without a value, so it also ends a waitForWrite() for this policy.
    told(policyName, std::nullopt);
    return 0;
}

int ConsentStore::decisions(std::vector<std::pair<std::string, std::string>>& found)
{
    std::vector<Decision> detailed;
    found.clear();
    if (decisionsWithSources(detailed) != 0) {
        return 2;
    }
    for (Decision& decision : detailed) {
        found.emplace_back(std::move(decision.policyName), std::move(decision.value));
    }
    return 0;
}

// Lists what policies read now, not what is stored: every candidate goes through sourceOf(), so an
// expired decision drops out and a managed value takes the stored one's place. The map merges both
// passes by name and puts the list in name order. On failure the list is empty and the result is
// 2.
int ConsentStore::decisionsWithSources(std::vector<Decision>& found)
{
    const std::string prefix = consentry::protocol::policyKeyPrefix;
    std::vector<std::pair<std::string, std::string>> values;
    found.clear();
    if (store.valuesWithPrefix(prefix, values) != 0) {
        return 2;
    }
    std::map<std::string, Decision> byName;
    for (auto& [key, stored] : values) {
        const std::string name = key.substr(prefix.size());
        std::string value;
        const Source source = sourceOf(name, value);
        if (source != Source::Undecided) {
            byName[name] = Decision{name, value, source};
        }
    }
    std::vector<std::string> answeredKeys;
    {
        // Managed values and grants need no stored decision, so the first pass can miss them. An
        // elapsed grant is still picked up here, and sourceOf() then settles what the policy
        // reads.
        for (const auto& [key, entry] : extras->now().entries) {
            if (entry.managed || entry.grantEnds != 0) {
                answeredKeys.push_back(key);
            }
        }
    }
    for (const std::string& key : answeredKeys) {
        const std::string name = key.substr(prefix.size());
        std::string value;
        const Source source = sourceOf(name, value);
        if (source != Source::Undecided) {
            byName[name] = Decision{name, value, source};
        }
    }
    for (auto& [name, decision] : byName) {
        found.push_back(std::move(decision));
    }
    return 0;
}

std::string ConsentStore::lastError() const
{
    // From the nearest layer outwards: this object's text for the calling thread, then the
    // receipts', then the store's.
    const std::string own = extras->error();
    if (!own.empty()) {
        return own;
    }
    const std::string withdrawal = receipts.lastError();
    return withdrawal.empty() ? store.lastError() : withdrawal;
}

int ConsentStore::addListener(Listener listener)
{
    std::lock_guard<std::mutex> lock(listenersMutex);
    const int identifier = nextListener++;
    listeners.emplace(identifier, std::move(listener));
    return identifier;
}

void ConsentStore::removeListener(int identifier)
{
    // Waits while told() is calling listeners, so the removed one is neither running nor called
    // again once this returns. A listener must therefore not add or remove listeners itself: it
    // would wait for the lock its own call is made under.
    std::lock_guard<std::mutex> lock(listenersMutex);
    listeners.erase(identifier);
}

ConsentStore::Writes ConsentStore::writesOf(const std::string& policyName)
{
    std::lock_guard<std::mutex> lock(writesMutex);
    // A policy not written yet gets counts of zero. Take the counts before sending a request and
    // pass them to waitForWrite().
    return writeCounts[policyName];
}

bool ConsentStore::waitForWrite(const std::string& policyName, Writes before, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(writesMutex);
    // Compares with the counts taken earlier, so a write that came between the two calls ends the
    // wait at once: with 2 stored before and 3 now it returns true without sleeping. False means
    // the limit ran out with neither a write nor a failure.
    return written.wait_for(lock, limit, [&] {
        const Writes& now = writeCounts[policyName];
        return now.stored > before.stored || now.failed > before.failed;
    });
}

void ConsentStore::told(const std::string& policyName, const std::optional<std::string>& value)
{
    {
        // Released before the listeners run, so they may call writesOf(). They run on the writer's
        // thread, and a slow one holds up that write's return.
        std::lock_guard<std::mutex> lock(writesMutex);
        ++writeCounts[policyName].stored;
    }
    written.notify_all();
    std::lock_guard<std::mutex> lock(listenersMutex);
    for (const auto& [identifier, listener] : listeners) {
        listener(policyName, value);
    }
}

int answerConsentRequest(ConsentStore& store, sqlitestore::ConsentReceipts& receipts, const LocalMessage& request,
                         const std::string& choice, const std::vector<std::string>& offered, const std::string& method,
                         const std::string& language)
{
    // The note has to be in place before the answer goes out, because setValue() looks for it when
    // the value arrives. The lifetime is taken from the choice, as the value has already replaced
    // it for the once choice.
    const std::string value = store.expectAnswer(request, choice);
    return receipts.answer(request, value, offered, method, language,
                           choice == onceChoice ? sqlitestore::lifetimes::once : sqlitestore::lifetimes::lasting);
}

// Decides whether a request is to be put to a person; true means yes. False with an empty refusal
// means that a decision already answered it or that it carries no policy payload; false with a
// text says why nobody can be asked. Except without a payload, a false comes with an answer posted
// on the bus, so the asker is not left waiting.
bool screenConsentRequest(ConfigurationManager& store, const LocalMessage& request, const std::string& shownName,
                          std::string& refusal)
{
    refusal.clear();
    const auto payload = boost::dynamic_pointer_cast<PolicyEntityPayload>(request.getPayload());
    if (!payload) {
        return false;
    }
    std::string value;
    switch (store.getValue(consentry::protocol::policyKey(payload->getPolicyName()), value, 0)) {
        case 0:
            if (value != consentry::protocol::undecided) {
                consentry::postConsentAnswer(request, value);
                return false;
            }
            break;
        case 1:
            break;
        default:
            refusal =
                "the consent request for '" + shownName +
                "' was not put to anyone: its stored decision cannot be read, and a new answer could overwrite it";
    }
    if (refusal.empty() && !hasReadableText(payload->getMessageText())) {
        refusal = "the consent request for '" + shownName +
                  "' was not put to anyone: its consent text is empty or holds nothing readable";
    }
    if (!refusal.empty()) {
        consentry::postConsentAnswer(request, consentry::protocol::undecided);
        return false;
    }
    return true;
}

}  // namespace consentry::widgets
