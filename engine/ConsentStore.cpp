/*
 * Answers what each policy's decision is, taking an administrator's value first, then a grant held
 * in memory for this time, and the stored decision last. Reads take everything but the stored
 * decision from one shared snapshot, and setters replace parts of that snapshot through one
 * editing path. A write first consumes what was noted about the coming answer, then becomes a
 * refusal, a grant in memory or a stored decision, and is counted before listeners hear of it.
 * Expiry is found while reading: a decision past its validity, or given for a text that has since
 * changed, reads as undecided and is recorded. Changes of policies also go out on the bus, through
 * a watcher on the store or directly where the store itself did not change.
 */
#include "consentry/engine/ConsentStore.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include <QByteArray>
#include <QDateTime>

#include "AskingRules.h"
#include "BusHelpers.h"
#include "ConsentProtocol.h"
#include "ConsentTextFile.h"
#include "ListenerList.h"
#include "PolicyEntityPayload.h"
#include "PolicyRulesCore.h"
#include "ReadMostly.h"
#include "consentry/engine/ConsentReceipts.h"
#include "consentry/engine/DecisionStore.h"
#include "consentry/engine/ManagedPolicies.h"

namespace consentry::engine {

namespace {

// Milliseconds read from the kernel's shared page, without a system call:
// the checks below run on every read.
std::int64_t nowMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    // 12 seconds and 345678901 nanoseconds give 12 * 1000 + 345 = 12345; the rest of the
    // nanoseconds is dropped.
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
// The wall clock as a validity needs it: its seconds (a third of the cost
// of its milliseconds, on every read) while the decision's end is more than
// a second away, its milliseconds near the end.
std::int64_t validityClock(std::int64_t setAtMilliseconds, std::chrono::seconds validity)
{
    const std::int64_t seconds = static_cast<std::int64_t>(::time(nullptr));
    const std::int64_t end =
        setAtMilliseconds + std::chrono::duration_cast<std::chrono::milliseconds>(validity).count();
    // Whole seconds are enough while the current second finishes no later than the end, because
    // the dropped fraction cannot change the verdict. Set at 40500 for 60 seconds, the end is
    // 100500: during second 99 the test is 100000 <= 100500 and 99000 is returned, during second
    // 100 it is 101000 > 100500 and the milliseconds are read.
    return (seconds + 1) * 1000 <= end ? seconds * 1000 : nowMilliseconds();
}
// Grants and the looks at text files are timed by this clock, because setting the wall clock must
// neither prolong nor end them. Its values mean nothing after a reboot, so they are held in memory
// and not stored. On Linux it stands still while the machine is suspended.
std::int64_t steadyMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Where the requests an embargo answered are counted, a policy each.
const std::string suppressedPrefix = "Suppressed/";

// The policy that `key` holds the decision of, if it is a decision's key.
std::optional<std::string> policyOf(const std::string& key)
{
    const std::string prefix = consentry::protocol::policyKeyPrefix;
    // A key shorter than the prefix is compared whole and simply differs, so it needs no length
    // check. A key that is just the prefix gives an empty name, not nullopt.
    if (key.compare(0, prefix.size(), prefix) != 0) {
        return std::nullopt;
    }
    return key.substr(prefix.size());
}

}  // namespace

// State is split so that reads stay cheap: what they consult is in `snapshot`, and each mutex
// guards only the members declared beside it. Apart from managedMutex, no mutex here is held while
// the snapshot is edited, the store or the receipts are called, or listeners run; keep it so, as
// those calls can lead back into this object.
struct ENGINE_NO_EXPORT ConsentStore::Private {
    Private(ConsentStore& theOwner, DecisionStore& decisions, ConsentReceipts& theReceipts)
        : owner(theOwner), store(decisions), receipts(theReceipts)
    {}

    // What is known of each policy that has anything of it, by its key.
    struct Entry {
        // Empty means that the defaults apply. An entry can exist for its managed value or its
        // grant alone.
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
        // The order matters: without a set once value, the first choice is what a grant answers.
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
        // Edits of the snapshot belong here, because the two derived fields are brought up to date
        // after each one. An edit that went round this would leave grants answering with an old
        // value.
        snapshot.change([&](Snapshot& next) {
            edit(next);
            // Once true it stays true. Defaults can set it without any entry, so it cannot be
            // worked out from `entries` alone.
            next.anything = next.anything || !next.entries.empty();
            next.onceResolved = next.onceAnswer();
        });
    }

    // What a read finds before the store: a managed value or a grant for
    // this time (their source, with `value`), and otherwise the policy's
    // settings (Undecided: the store is to be read).
    Source lookup(const std::string& key, std::string& value, rules::Settings& settings) const
    {
        // The whole answer comes from one snapshot, so a value and the settings belonging to it
        // cannot come from two different moments.
        return snapshot.read([&](const Snapshot& now) {
            // The cheapest path: with nothing configured, the key is not even hashed.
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
            // The facts point into the snapshot, so they are good only inside this read; the
            // answer is copied out before it ends.
            PolicyFacts facts;
            facts.managed = entry.managed ? &*entry.managed : nullptr;
            // The end itself is no longer in force: a grant ending at 9000 answers at 8999 and not
            // at 9000. A lapsed grant keeps its nonzero end, so this comparison, and not the zero
            // test, is what ends it.
            facts.grantInForce = entry.grantEnds != 0 && steadyMilliseconds() < entry.grantEnds;
            facts.grantValue = &now.onceResolved;
            const PolicyAnswer answer = rules::answerPolicy(facts, rules::Settings());
            if (answer.value != nullptr) {
                value = *answer.value;
                return answer.source;
            }
            // Reached when a grant has lapsed and there is no managed value: the policy falls back
            // to the stored decision under its own settings.
            settings = entry.settings ? *entry.settings : now.defaults;
            return Source::Undecided;
        });
    }
    Source answeredSource(const std::string& key) const
    {
        // Only the source matters to the callers, which must know who answers before they write,
        // remove or announce.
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
                // Lapsed grants are listed as well, since the clock is not read here. Callers
                // therefore ask again, key by key, before they report anything.
                if (entry.managed || entry.grantEnds != 0) {
                    keys.push_back(key);
                }
            }
            // The map has no order of its own, and eachDecision() can merge these keys into its
            // walk only if they are sorted.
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
        // The text file is looked at only when the decision carries a text's sum and the settings
        // ask for re-consent; otherwise an empty sum is passed on and no file is touched.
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
            // The lock covers the count only. It is released before the listeners run, so a
            // listener may call writesOf() for the new count.
            std::lock_guard<std::mutex> lock(writesMutex);
            ++writeCounts[policyName].stored;
        }
        written.notify_all();
        listeners.call(policyName, value, Status());
    }
    void failed(const std::string& policyName, const std::string& value, const Status& why)
    {
        {
            std::lock_guard<std::mutex> lock(writesMutex);
            // A failure is counted apart from the stored writes and keeps its message, so that a
            // waiter can tell which of the two ended its wait.
            Writes& writes = writeCounts[policyName];
            ++writes.failed;
            writes.lastFailure = why.message();
        }
        written.notify_all();
        // Listeners get the value that was not stored, together with the status that says why.
        listeners.call(policyName, value, why);
    }
    void announce(const std::string& policyName)
    {
        // Needed where the answer changed without a write to the store, which its watcher would
        // not see. The policy is read afresh, so what is posted is what a reader gets now, or
        // undecided.
        std::string now;
        owner.sourceOf(policyName, now);
        consentry::postDecisionChanged(policyName, now);
    }

    // These three are references, not owned. The store has to outlive this object, whose
    // destructor still removes its watcher there.
    ConsentStore& owner;
    DecisionStore& store;
    ConsentReceipts& receipts;
    common::ReadMostly<Snapshot> snapshot;

    // setManagedPolicies() may come from any thread; the listener it sets
    // reads `managed` only through the snapshot.
    std::mutex managedMutex;
    // Not owned, and null while no administrator's values are in use.
    ManagedPolicies* managed = nullptr;
    std::uint64_t managedListener = 0;

    // What the next write of a policy stands for, as its component said.
    struct Expected {
        // The sum of the text that the person was shown; it is stored with the decision and later
        // compared with the text of the day.
        std::string textSha256;
        bool once = false;
    };
    std::mutex expectedMutex;
    // Keyed by the policy's key, one expectation each: a newer one replaces an older one, and the
    // next write takes it out.
    std::map<std::string, Expected> expected;

    // The current consent text of each policy checked for re-consent: its
    // SHA-256, read again only when the file changed, looked at once a
    // second at most.
    struct TextCheck {
        std::string sha256;
        // In steady milliseconds. Zero lies in the past, so the first check looks at once.
        std::int64_t nextLook = 0;
        // What stat() said at the last look; its inode, device, size and modification time tell
        // whether the file must be read again.
        struct stat file {};
        bool exists = false;
    };
    std::mutex textsMutex;
    std::map<std::string, TextCheck> texts;

    // The expiries this process has recorded or tried (key -> setAt), so that
    // a store that cannot write is not tried on every read.
    std::mutex expiriesMutex;
    // Holds the time at which the decision was set, not when it expired: a new decision has
    // another time and so gets its own record.
    std::map<std::string, std::int64_t> expiries;

    mutable std::mutex writesMutex;
    mutable std::condition_variable written;
    std::map<std::string, Writes> writeCounts;

    common::ListenerList<std::string, std::optional<std::string>, Status> listeners;
    std::uint64_t decisionWatcher = 0;
    AskingRules asking;
};

ConsentStore::ConsentStore(DecisionStore& decisions, ConsentReceipts& receipts)
    : d(std::make_unique<Private>(*this, decisions, receipts))
{
    // Every change of a decision, from this process or another, goes out on
    // the bus for the components that show decisions; not one that an
    // administrator's value hides.
    d->decisionWatcher = d->store.addWatcher(
        consentry::protocol::policyKeyPrefix, [this](const std::string& key, const std::optional<std::string>& value) {
            const auto policyName = policyOf(key);
            // The store still changes under an administrator's value, but what the policy reads
            // does not, so announcing the stored value would show the wrong answer.
            if (!policyName || d->answeredSource(key) == Source::Administrator) {
                return;
            }
            // A removed decision arrives without a value and is announced as undecided.
            consentry::postDecisionChanged(*policyName, value.value_or(consentry::protocol::undecided));
        });
}

ConsentStore::~ConsentStore()
{
    // Once this returns no announcement is running or will run.
    if (d->decisionWatcher != 0) {
        // The watcher's callback uses `d`, so it has to be gone before `d` is destroyed. The same
        // holds for the managed policies' listener, which the last call below removes.
        d->store.removeWatcher(d->decisionWatcher);
    }
    setManagedPolicies(nullptr);
}

void ConsentStore::setPolicySettings(const std::string& policyName, PolicySettings settings)
{
    const std::string key = consentry::protocol::policyKey(policyName);
    // An entry is made if there is none; a managed value or a grant already in it is left alone.
    d->change([&](Private::Snapshot& next) { next.entries[key].settings = rules::settingsOf(settings); });
}

void ConsentStore::setDefaultPolicySettings(PolicySettings settings)
{
    d->change([&](Private::Snapshot& next) {
        next.defaults = rules::settingsOf(settings);
        // Defaults live outside the entries, so the flag is set by hand; without it lookup() would
        // take its short path and ignore them.
        next.anything = true;
    });
}

ConsentStore::PolicySettings ConsentStore::policySettings(const std::string& policyName) const
{
    const std::string key = consentry::protocol::policyKey(policyName);
    return d->snapshot.read([&](const Private::Snapshot& now) {
        const auto found = now.entries.find(key);
        // A policy's own settings replace the defaults as a whole; the two are not merged field by
        // field.
        return rules::policySettingsOf(found != now.entries.end() && found->second.settings ? *found->second.settings
                                                                                            : now.defaults);
    });
}

std::vector<std::string> ConsentStore::choicesFor(const std::string& policyName) const
{
    std::vector<std::string> list = choices();
    // Added last, after the ordinary choices. It cannot be there already, because checkChoices()
    // refuses it as one of them.
    if (policySettings(policyName).offerOnce()) {
        list.emplace_back(onceChoice);
    }
    return list;
}

void ConsentStore::setOnceLimit(std::chrono::seconds limit)
{
    // Counts for grants made from now on. A running grant keeps the end that was worked out when
    // it was given.
    d->change([&](Private::Snapshot& next) { next.onceLimit = limit; });
}

void ConsentStore::setOnceValue(std::string value)
{
    // Takes effect for running grants too: a grant stores only its end, and its answer is looked
    // up at each read.
    d->change([&](Private::Snapshot& next) { next.onceValue = std::move(value); });
}

std::string ConsentStore::onceValue() const
{
    return d->snapshot.read([](const Private::Snapshot& now) { return now.onceAnswer(); });
}

void ConsentStore::setManagedPolicies(ManagedPolicies* managed)
{
    // Held for the whole switch, so that two callers cannot mix their steps. The listener does not
    // take this lock, which is why removing it here can wait for one that is running.
    std::lock_guard<std::mutex> lock(d->managedMutex);
    if (d->managed != nullptr) {
        // Once this returns, its listener is not running.
        d->managed->removeListener(d->managedListener);
        d->managedListener = 0;
    }
    d->managed = managed;
    const std::map<std::string, std::string> values =
        managed != nullptr ? managed->values() : std::map<std::string, std::string>();
    d->change([&](Private::Snapshot& next) {
        // Cleared first, so that a policy the former administrator's values covered and the new
        // ones do not is released. The entries stay, since they may hold settings or a grant.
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
                // A new value may create the entry; a withdrawn one only clears an existing entry
                // and never makes an empty one.
                if (value) {
                    next.entries[key].managed = *value;
                } else if (const auto found = next.entries.find(key); found != next.entries.end()) {
                    found->second.managed.reset();
                }
            });
            // What the policy reads now: the administrator's new value, or
            // what was underneath.
            d->announce(policyName);
        });
}

const std::vector<std::string>& ConsentStore::policyCategories()
{
    return AskingRules::categories();
}

void ConsentStore::setPolicyCategory(const std::string& policyName, std::string category)
{
    d->asking.setCategory(policyName, std::move(category));
}

std::string ConsentStore::policyCategory(const std::string& policyName) const
{
    return d->asking.categoryOf(policyName);
}

std::string ConsentStore::defaultStandingPreferencesFile()
{
    return AskingRules::defaultStandingFile();
}

void ConsentStore::setStandingPreferencesFile(std::string path)
{
    d->asking.setStandingFile(std::move(path));
}

void ConsentStore::setDismissalLimit(int dismissals, std::chrono::seconds window)
{
    d->asking.setDismissalLimit(dismissals, window);
}

Status ConsentStore::markUserInitiated(const std::string& policyName)
{
    // The mark is left for the next request on this policy, where answeredWithoutAsking() takes it
    // and lets the person be asked.
    d->asking.markUserInitiated(policyName);
    // A decision the standing preference made is not the person's answer
    // to this request: withdrawn, they are asked.
    std::optional<ConsentReceipt> latest;
    // The visitor keeps overwriting `latest` and never stops, so the last receipt visited remains.
    // This relies on the walk going from the oldest to the newest.
    const Status read = d->receipts.eachReceipt(policyName, [&](const ConsentReceipt& receipt) {
        latest = receipt;
        return true;
    });
    std::string value;
    // Withdrawn only if the newest receipt is a refusal by the standing preference and the store
    // still holds that very answer. If the value has been written anew since, it is left alone.
    if (read.ok() && latest && latest->actor == standingPreference && latest->event == events::refused &&
        d->store.readValue(consentry::protocol::policyKey(policyName), value).ok() && value == latest->answer) {
        return removeDecision(policyName, "user-initiated");
    }
    // With nothing to withdraw, the result is that of reading the receipts; the mark set above
    // stays even if that failed.
    return read;
}

bool ConsentStore::answeredWithoutAsking(const LocalMessage& request, const std::string& policyName,
                                         const std::vector<std::string>& choices, std::string& note)
{
    note.clear();
    // Comes before both other checks, so a request the person started gets past the standing
    // refusal and the embargo. Taking the mark uses it up for this request.
    if (d->asking.takeUserInitiated(policyName)) {
        return false;
    }
    std::string why;
    if (const std::string category = d->asking.standingRefusal(policyName, why); !category.empty()) {
        // The standing preference can only answer with a choice on offer that counts as a refusal.
        // If there is none, the request goes on to the embargo check below.
        const auto refusal = std::find_if(choices.begin(), choices.end(), [&](const std::string& choice) {
            return d->receipts.eventFor(choice) == events::refused;
        });
        if (refusal != choices.end()) {
            // Noted before the answer goes out, because the write that follows looks for the
            // expectation in setValue() and takes its text sum from there.
            const std::string value = expectAnswer(request, *refusal);
            const Status answered = d->receipts.answer(request, value, choices, standingPreference, language());
            // Without a written receipt the preference's refusal is not what the requester gets:
            // it is answered undecided. The function still returns true, so nobody is asked.
            if (answered.code() == Status::Code::WriteFailed) {
                consentry::postConsentAnswer(request, consentry::protocol::undecided);
            }
            note = "'" + policyName + "' (" + category + ") was answered " + value + " without asking: " + why;
            return true;
        }
    }
    const std::int64_t now = nowMilliseconds();
    // An end of 0 means no embargo. Otherwise it is a wall-clock time in milliseconds, and the
    // note shows it in UTC.
    if (const std::int64_t end = d->asking.embargoEnd(policyName, d->receipts, now); end != 0) {
        const std::string key = suppressedRequestsKey(policyName);
        std::string count;
        // The count is kept as decimal text in the store, so it outlives the process: a missing
        // key counts as 0 and becomes "1", and "4" becomes "5". Its text sum is empty, as no
        // consent text belongs to it.
        const int before = d->store.readValue(key, count).ok() ? std::atoi(count.c_str()) : 0;
        d->store.writeValue(key, std::to_string(before + 1), std::string());
        // The requester hears undecided, and no decision is written for the policy, so the person
        // can still be asked later.
        consentry::postConsentAnswer(request, consentry::protocol::undecided);
        note = "'" + policyName + "' was not asked: dismissed too often of late; asked again from " +
               QDateTime::fromMSecsSinceEpoch(end, Qt::UTC).toString(Qt::ISODate).toStdString() +
               " (or when the person asks for it)";
        return true;
    }
    return false;
}

int ConsentStore::suppressedRequests(const std::string& policyName)
{
    // A policy with no request suppressed has no such key and gives 0.
    std::string count;
    return d->store.readValue(suppressedRequestsKey(policyName), count).ok() ? std::atoi(count.c_str()) : 0;
}

std::string ConsentStore::suppressedRequestsKey(const std::string& policyName)
{
    return suppressedPrefix + policyName;
}

std::string ConsentStore::expectAnswer(const LocalMessage& request, const std::string& choice)
{
    const auto payload = boost::dynamic_pointer_cast<PolicyEntityPayload>(request.getPayload());
    const bool once = choice == onceChoice;
    // A request with another kind of payload leaves no expectation; the value to write is still
    // returned.
    if (payload) {
        std::lock_guard<std::mutex> lock(d->expectedMutex);
        d->expected[consentry::protocol::policyKey(payload->getPolicyName())] =
            Private::Expected{ConsentReceipt::sha256Hex(payload->getMessageText()), once};
    }
    // The marker for a grant is never the value written. With the default choices, picking it
    // returns "Allow", and the expectation's `once` flag is what lets setValue() tell this "Allow"
    // from a lasting one.
    return once ? onceValue() : choice;
}

void ConsentStore::setDataDirectory(std::string directory)
{
    // Paths are made by plain joining, so the slash must be there: "/data" becomes "/data/". An
    // empty directory stays empty, as a slash would turn it into the root.
    if (!directory.empty() && directory.back() != '/') {
        directory += '/';
    }
    d->change([&](Private::Snapshot& next) { next.dataPath = std::move(directory); });
}

void ConsentStore::setLanguage(std::string language)
{
    d->change([&](Private::Snapshot& next) { next.language = std::move(language); });
}

Status ConsentStore::checkChoices(const std::vector<std::string>& choices)
{
    if (choices.empty()) {
        return Status(Status::Code::Invalid, "no choices to offer");
    }
    for (auto choice = choices.begin(); choice != choices.end(); ++choice) {
        if (choice->empty()) {
            return Status(Status::Code::Invalid, "an empty choice cannot be answered");
        }
        // Both words have a meaning in the stored or returned values, so offering either would
        // make its answer ambiguous.
        if (*choice == consentry::protocol::undecided || *choice == onceChoice) {
            return Status(Status::Code::Invalid, "\"" + *choice + "\" already means " +
                                                     (*choice == onceChoice ? "the grant for this time" : "undecided") +
                                                     ": it cannot be a choice");
        }
        // Only the choices before this one are searched, so it does not find itself. In "Allow",
        // "Deny", "Allow" the third finds the first and is refused.
        if (std::find(choices.begin(), choice, *choice) != choice) {
            return Status(Status::Code::Invalid, "\"" + *choice + "\" is offered twice");
        }
    }
    return Status();
}

Status ConsentStore::setChoices(std::vector<std::string> choices)
{
    Status checked = checkChoices(choices);
    // A refused list changes nothing, and the former choices stay in use. An accepted one may also
    // change what running grants answer, if no once value is set.
    if (checked.ok()) {
        d->change([&](Private::Snapshot& next) { next.choices = std::move(choices); });
    }
    return checked;
}

void ConsentStore::setTranslationsDirectory(std::string directory)
{
    d->change([&](Private::Snapshot& next) { next.translationsPath = std::move(directory); });
}

std::string ConsentStore::translationsDirectory() const
{
    return d->snapshot.read([](const Private::Snapshot& now) { return now.translationsPath; });
}

std::string ConsentStore::dataDirectory() const
{
    return d->snapshot.read([](const Private::Snapshot& now) { return now.dataPath; });
}

std::string ConsentStore::language() const
{
    return d->snapshot.read([](const Private::Snapshot& now) { return now.language; });
}

std::vector<std::string> ConsentStore::choices() const
{
    return d->snapshot.read([](const Private::Snapshot& now) { return now.choices; });
}

std::string ConsentStore::labelsFile() const
{
    // Relies on the directory ending in a slash: "/data/" and "en" give
    // "/data/locale/en/labels.strings".
    return d->snapshot.read(
        [](const Private::Snapshot& now) { return now.dataPath + "locale/" + now.language + "/labels.strings"; });
}

int ConsentStore::setValue(const std::string& key, const std::string& value, int)
{
    // These two keys can be read through getValue() but are changed only by their setters, so a
    // write is refused before anything is counted or told.
    if (key == consentry::protocol::dataPathKey || key == consentry::protocol::languageKey) {
        return 1;
    }
    const auto policyName = policyOf(key);
    std::optional<Private::Expected> expected;
    // Taken out before the outcome is known, so an expectation serves one write even if that write
    // fails. Left behind, it would lend its text sum or its `once` flag to an unrelated later
    // write.
    if (policyName) {
        std::lock_guard<std::mutex> lock(d->expectedMutex);
        const auto found = d->expected.find(key);
        if (found != d->expected.end()) {
            expected = std::move(found->second);
            d->expected.erase(found);
        }
    }
    Status status;
    // Checked ahead of the grant, so that an administrator's value blocks a grant for this time as
    // well as a lasting decision.
    if (policyName && d->answeredSource(key) == Source::Administrator) {
        // The person's own decision stays as it was, underneath.
        status = Status(Status::Code::Conflict,
                        "'" + *policyName + "' is set by your administrator: the decision was not changed");
    } else if (expected && expected->once && value == onceValue()) {
        // For this time only: remembered here, never written.
        d->change([&](Private::Snapshot& next) {
            // The end is fixed here: at steady time 5000 with the default 16 hours it is 5000 +
            // 57600000 = 57605000. A second grant for the policy starts the time anew.
            next.entries[key].grantEnds =
                steadyMilliseconds() + std::chrono::duration_cast<std::chrono::milliseconds>(next.onceLimit).count();
        });
        // The store was not touched, so its watcher stays silent and the bus must be told from
        // here.
        consentry::postDecisionChanged(*policyName, value);
    } else {
        // A write nobody announced carries no text sum, and such a decision does not expire when
        // the text changes.
        status = d->store.writeValue(key, value, expected ? expected->textSha256 : std::string());
    }
    if (policyName) {
        // Only policies are counted and told; any other key is just written, and its result
        // returned.
        if (status.ok()) {
            d->told(*policyName, value);
        } else {
            // Needs an expectation, as only then is the text sum known that the receipt is to
            // name. An undecided value put no consent in force, so there is none to contradict.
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
    rules::Settings settings;
    // A managed value or a grant has already filled `value`; otherwise the settings found on the
    // way decide how the stored decision is checked.
    if (d->lookup(key, value, settings) != Source::Undecided) {
        return 0;
    }
    // Undecided (1) is kept apart from a store that could not be read (2), so that a caller need
    // not take a failure for a missing decision. An expired decision counts as the former.
    switch (d->validDecision(key, value, settings).code()) {
        case Status::Code::Ok:
            return 0;
        case Status::Code::NotFound:
            return 1;
        default:
            return 2;
    }
}

// Takes the cheapest read the settings allow: the value alone, the value with its time, or the
// whole decision with its text sum. On NotFound `value` may still hold the expired answer, so
// callers must go by the status.
Status ConsentStore::Private::validDecision(const std::string& key, std::string& value, const rules::Settings& settings,
                                            Wait wait)
{
    if (wait == Wait::Never) {
        StoredValue decision;
        Status status = store.readStoredValueNow(key, decision);
        if (status.ok()) {
            value = decision.value;
            if (expiryOf(key, decision, settings) != nullptr) {
                // Undecided now; the expiry is recorded by the next read that may wait.
                return Status(Status::Code::NotFound, std::string());
            }
        }
        return status;
    }
    // Nothing can make this decision expire, so neither its time nor its text is fetched.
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
        // Static, so that reads with a validity build no empty string each time.
        static const std::string noText;
        // The validity can be dereferenced here: re-consent is off in this branch, and the case
        // with neither setting has returned above.
        reason = rules::expiryOf(value, setAt, noText, settings, validityClock(setAt, *settings.validity), noText);
        if (reason == nullptr) {
            return status;
        }
        // The second read is paid only on expiry; the common read of a valid decision does without
        // it.
        store.readStoredValue(key, decision);  // the receipt names its text too
    } else {
        Status status = store.readStoredValue(key, decision);
        if (!status.ok()) {
            return status;
        }
        reason = expiryOf(key, decision, settings);
        if (reason == nullptr) {
            value = std::move(decision.value);
            return status;
        }
    }
    recordExpiry(key, decision, reason);
    return Status(Status::Code::NotFound, std::string());
}

void ConsentStore::Private::recordExpiry(const std::string& key, const StoredValue& decision, const char* reason)
{
    // Expired: undecided from now on, recorded once (by the first process
    // that can write; a reader only reads it as undecided).
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(expiriesMutex);
        auto& tried = expiries[key];
        // A new key starts at 0. For a decision set at 5000 the first read finds 0 and records it,
        // later reads find 5000 and skip it, and a new decision set at 9000 is recorded again when
        // it expires.
        first = tried != decision.setAtMilliseconds;
        tried = decision.setAtMilliseconds;
    }
    // Done outside the lock, so that writing the receipt holds up no other reader. The attempt is
    // marked beforehand, so a failed one is not repeated for the same decision.
    if (first) {
        receipts.expire(*policyOf(key), decision, reason);
    }
}

std::string ConsentStore::Private::currentTextSha256(const std::string& key)
{
    const std::string policyName = *policyOf(key);
    // Folder and language are copied from one snapshot, so the path cannot mix an old folder with
    // a new language.
    const auto [folder, language] =
        snapshot.read([](const Snapshot& now) { return std::make_pair(now.dataPath, now.language); });
    // Held across the look and the read of the file, so threads checking at the same time share
    // one result and do not each read it.
    std::lock_guard<std::mutex> lock(textsMutex);
    TextCheck& check = texts[key];
    const std::int64_t now = steadyMilliseconds();
    if (now >= check.nextLook) {
        // Set before looking, so a missing or unreadable file also waits a second for its next
        // look.
        check.nextLook = now + 1000;
        const std::string path = consentry::consentTextPath(folder, language, policyName);
        struct stat file {};
        // The path is tested before stat(), so a name or language that would lead out of the
        // message directory touches no file and counts as having no text.
        const bool exists = consentry::staysInMessageDirectory(language, policyName) &&
                            ::stat(path.c_str(), &file) == 0 && S_ISREG(file.st_mode);
        // Missing both times counts as unchanged. The record is kept per policy, not per language:
        // after a language change the former sum can be given for up to a second, until this
        // comparison meets another file.
        const bool same =
            exists == check.exists &&
            (!exists || (file.st_ino == check.file.st_ino && file.st_dev == check.file.st_dev &&
                         file.st_size == check.file.st_size && file.st_mtim.tv_sec == check.file.st_mtim.tv_sec &&
                         file.st_mtim.tv_nsec == check.file.st_mtim.tv_nsec));
        if (!same) {
            QByteArray bytes;
            std::string problem;
            check.exists = exists;
            check.file = file;
            // A file that is gone or cannot be read gives an empty sum, which is kept until the
            // file changes.
            check.sha256 =
                exists && consentry::readConsentTextFile(path, bytes, problem) == consentry::SmallFileRead::Read
                    ? ConsentReceipt::sha256Hex(bytes.toStdString())
                    : std::string();
        }
    }
    return check.sha256;
}

ConsentStore::Source ConsentStore::sourceOf(const std::string& policyName, std::string& value, Wait wait)
{
    const std::string key = consentry::protocol::policyKey(policyName);
    rules::Settings settings;
    if (const Source answered = d->lookup(key, value, settings); answered != Source::Undecided) {
        return answered;
    }
    // A stored undecided, an expired decision and a failed read all end as Undecided below, with
    // `value` overwritten so that no expired answer leaks out. A caller that must notice a failing
    // store needs getValue().
    if (d->validDecision(key, value, settings, wait).ok() && value != consentry::protocol::undecided) {
        return Source::Person;
    }
    value = consentry::protocol::undecided;
    return Source::Undecided;
}

Status ConsentStore::removeDecision(const std::string& policyName, const std::string& method)
{
    const std::string key = consentry::protocol::policyKey(policyName);
    // Asked before the grant is cleared, since afterwards nothing would show that there had been
    // one.
    const bool hadGrant = d->answeredSource(key) == Source::ThisTime;
    if (hadGrant) {
        // Ended before the withdrawal, so the grant is over even if the store then refuses to
        // withdraw the decision.
        d->change([&](Private::Snapshot& next) { next.entries[key].grantEnds = 0; });
    }
    if (Status status = d->receipts.withdraw(policyName, method); !status.ok()) {
        return status;
    }
    if (hadGrant) {
        // A grant lives only in memory, so ending it causes no change in the store that the
        // watcher could announce.
        d->announce(policyName);
    }
    d->told(policyName, std::nullopt);
    return Status();
}

Status ConsentStore::removeDecisions(const std::vector<std::string>& policyNames, const std::string& method)
{
    // All the names go to the receipts in one call. On failure the status is returned and no
    // listener is told of any of them.
    if (Status status = d->receipts.withdrawAll(policyNames, method); !status.ok()) {
        return status;
    }
    for (const std::string& policyName : policyNames) {
        d->told(policyName, std::nullopt);
    }
    return Status();
}

Status ConsentStore::decisions(std::vector<Decision>& found, Wait wait)
{
    found.clear();
    if (wait == Wait::Allowed) {
        return eachDecision([&](const Decision& decision) {
            found.push_back(decision);
            return true;
        });
    }
    // Without waiting: each policy as sourceOf() answers it now.
    const std::string prefix = consentry::protocol::policyKeyPrefix;
    std::vector<std::pair<std::string, std::string>> values;
    if (const Status read = d->store.readPrefixNow(prefix, values); !read.ok()) {
        return read;
    }
    // A set, because a policy can be both stored and answered from memory; it drops the duplicate
    // and gives the names in order.
    std::set<std::string> names;
    for (const auto& [key, stored] : values) {
        names.insert(key.substr(prefix.size()));
    }
    for (const std::string& key : d->answeredKeys()) {
        names.insert(key.substr(prefix.size()));
    }
    for (const std::string& name : names) {
        std::string value;
        // Asked afresh for each name, since the stored value read above may have expired or be
        // hidden. The list is therefore not one single moment of the store.
        const Source source = sourceOf(name, value, wait);
        if (source != Source::Undecided) {
            found.push_back(Decision{name, value, source});
        }
    }
    return Status();
}

Status ConsentStore::eachDecision(const DecisionVisitor& visit)
{
    const std::string prefix = consentry::protocol::policyKeyPrefix;
    // The administrator's values and the grants for this time are few, and
    // held here: they are merged into the walk of the store in name order.
    const std::vector<std::string> answered = d->answeredKeys();
    std::size_t nextAnswered = 0;
    // Copies, because recording an expiry has to wait until the walk is over.
    std::vector<std::pair<std::string, StoredValue>> expired;
    bool going = true;
    // `stored` is null for a policy that the store does not hold. The result says whether to go
    // on, and stays true where nothing was worth a visit.
    const auto offer = [&](const std::string& key, const StoredValue* stored) {
        std::string value;
        rules::Settings settings;
        Source source = d->lookup(key, value, settings);
        // An answer from memory wins, and the stored decision underneath is then not even checked
        // for expiry.
        if (source == Source::Undecided && stored != nullptr) {
            if (d->expiryOf(key, *stored, settings) != nullptr) {
                expired.emplace_back(key, *stored);
            } else if (stored->value != consentry::protocol::undecided) {
                value = stored->value;
                source = Source::Person;
            }
        }
        if (source != Source::Undecided) {
            going = visit(Decision{key.substr(prefix.size()), value, source});
        }
        return going;
    };
    const Status walked = d->store.walkPrefix(prefix, [&](const std::string& key, const StoredValue& stored) {
        // With B and D answered from memory and A, B and C stored, A and then B come from the
        // walk, B's turn skips it in the list, C follows, and D is left for the loop after the
        // walk.
        for (; nextAnswered < answered.size() && answered[nextAnswered] < key; ++nextAnswered) {
            if (!offer(answered[nextAnswered], nullptr)) {
                return false;
            }
        }
        // Stepped over and not offered here: the offer just below looks the key up in memory
        // first, so it would otherwise be visited twice.
        if (nextAnswered < answered.size() && answered[nextAnswered] == key) {
            ++nextAnswered;
        }
        return offer(key, &stored);
    });
    // What sorts after the last stored key. Skipped if the walk failed or the visitor has stopped.
    for (; walked.ok() && going && nextAnswered < answered.size(); ++nextAnswered) {
        offer(answered[nextAnswered], nullptr);
    }
    // Recorded once the walk has let go of the store.
    for (const auto& [key, decision] : expired) {
        rules::Settings settings;
        std::string ignored;
        d->lookup(key, ignored, settings);
        // Judged again, because the settings or the text may have changed since the walk; only
        // what is still expired is recorded.
        if (const char* reason = d->expiryOf(key, decision, settings)) {
            d->recordExpiry(key, decision, reason);
        }
    }
    return walked;
}

ConsentReceipts& ConsentStore::receipts() const
{
    return d->receipts;
}

DecisionStore& ConsentStore::decisionStore() const
{
    return d->store;
}

std::uint64_t ConsentStore::addListener(Listener listener)
{
    return d->listeners.add(std::move(listener));
}

void ConsentStore::removeListener(std::uint64_t identifier)
{
    d->listeners.remove(identifier);
}

ConsentStore::Writes ConsentStore::writesOf(const std::string& policyName) const
{
    // Returns a copy, all zero for a policy never written. Take it before starting a write and
    // hand it to waitForWrite() as `before`.
    std::lock_guard<std::mutex> lock(d->writesMutex);
    const auto found = d->writeCounts.find(policyName);
    return found == d->writeCounts.end() ? Writes() : found->second;
}

bool ConsentStore::waitForWrite(const std::string& policyName, const Writes& before,
                                std::chrono::milliseconds limit) const
{
    std::unique_lock<std::mutex> lock(d->writesMutex);
    // The counts are compared under the lock before any sleep, so a write that finished since
    // `before` was taken is not missed. True means that an attempt ended, not that it succeeded:
    // from 2 stored and 0 failed, a failing write gives 1 failed and ends the wait. False means
    // the limit ran out.
    return d->written.wait_for(lock, limit, [&] {
        const auto found = d->writeCounts.find(policyName);
        return found != d->writeCounts.end() &&
               (found->second.stored > before.stored || found->second.failed > before.failed);
    });
}

}  // namespace consentry::engine
