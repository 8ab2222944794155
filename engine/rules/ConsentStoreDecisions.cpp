// ConsentStore: the decisions in force, listed and walked, and withdrawn.
#include "ConsentStorePrivate.h"

namespace consentry::engine {

// Withdraws decisions and lists those in force, combining the stored ones with the managed values
// and grants held in the snapshot. A withdrawal goes through the receipts, and the listeners are
// told of it only once that succeeds. A listing that may wait collects what eachDecision() visits
// in one walk of the store; one that may not gathers names first, then asks sourceOf() about each.
Status ConsentStore::removeDecision(const std::string& policyName, const std::string& method)
{
    const std::string key = consentry::protocol::policyKey(policyName);
    const bool hadGrant = d->answeredSource(key) == Source::ThisTime;
    if (hadGrant) {
        d->change([&](Private::Snapshot& next) { next.entries[key].grantEnds = 0; });
    }
    if (Status status = d->receipts.withdraw(policyName, method); !status.ok()) {
        return status;
    }
    if (hadGrant) {
        // announce() posts what sourceOf() answers at that moment, so it comes after both the
        // grant and the stored decision are gone.
        d->announce(policyName);
    }
    d->told(policyName, std::nullopt);
    return Status();
}

Status ConsentStore::removeDecisions(const std::vector<std::string>& policyNames, const std::string& method)
{
    if (Status status = d->receipts.withdrawAll(policyNames, method); !status.ok()) {
        return status;
    }
    for (const std::string& policyName : policyNames) {
        // Told one by one, but only after the whole list was withdrawn; a name given twice is told
        // twice.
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
    // A set, so a policy both stored and answered from the snapshot is listed once, and in name
    // order.
    std::set<std::string> names;
    for (const auto& [key, stored] : values) {
        names.insert(*consentry::protocol::policyOfKey(key));
    }
    for (const std::string& key : d->answeredKeys()) {
        names.insert(*consentry::protocol::policyOfKey(key));
    }
    for (const std::string& name : names) {
        std::string value;
        const Source source = sourceOf(name, value, wait);
        if (source == Source::Undecided) {
            continue;
        }
        Decision decision{name, value, source};
        // Only a stored decision has a time. If this second read fails, the decision is still
        // listed, without one.
        if (StoredValue stored; source == Source::Person &&
                                d->store.readStoredValueNow(consentry::protocol::policyKey(name), stored).ok()) {
            decision.decidedAtMilliseconds = stored.setAtMilliseconds;
        }
        found.push_back(std::move(decision));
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
    std::vector<std::pair<std::string, StoredValue>> expired;
    bool going = true;
    // Offers one policy to the visitor. The snapshot answers first; `stored` counts only when it
    // leaves the policy undecided, which is also when lookup() fills the settings expiryOf()
    // needs.
    const auto offer = [&](const std::string& key, const StoredValue* stored) {
        std::string value;
        rules::Settings settings;
        Source source = d->lookup(key, value, settings);
        std::int64_t decidedAt = 0;
        if (source == Source::Undecided && stored != nullptr) {
            if (d->expiryOf(key, *stored, settings) != nullptr) {
                expired.emplace_back(key, *stored);
            } else if (stored->value != consentry::protocol::undecided) {
                value = stored->value;
                source = Source::Person;
                decidedAt = stored->setAtMilliseconds;
            }
        }
        if (source != Source::Undecided) {
            going = visit(Decision{*consentry::protocol::policyOfKey(key), value, source, decidedAt});
        }
        return going;
    };
    const Status walked = d->store.walkPrefix(prefix, [&](const std::string& key, const StoredValue& stored) {
        // With A and C answered and B and C stored, the walk offers A before B, then C once,
        // together with its stored value.
        for (; nextAnswered < answered.size() && answered[nextAnswered] < key; ++nextAnswered) {
            if (!offer(answered[nextAnswered], nullptr)) {
                return false;
            }
        }
        if (nextAnswered < answered.size() && answered[nextAnswered] == key) {
            ++nextAnswered;
        }
        return offer(key, &stored);
    });
    // Answered keys after the last stored one. `going` is checked too, so a visitor that asked to
    // stop is not called again.
    for (; walked.ok() && going && nextAnswered < answered.size(); ++nextAnswered) {
        offer(answered[nextAnswered], nullptr);
    }
    // Recorded once the walk has let go of the store.
    for (const auto& [key, decision] : expired) {
        // Judged afresh, as neither settings nor reason were kept; this runs even when the walk
        // failed or was stopped.
        rules::Settings settings;
        std::string ignored;
        d->lookup(key, ignored, settings);
        if (const char* reason = d->expiryOf(key, decision, settings)) {
            d->recordExpiry(key, decision, reason);
        }
    }
    return walked;
}

}  // namespace consentry::engine
