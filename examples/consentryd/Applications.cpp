/*
 * Answers for the decisions of registered applications. Applications opens a store the first time
 * its id is asked for and keeps it open; a ServedApplication then reads decisions from it,
 * withdraws them, records uses and passes on changes. A request first brings the application's own
 * kept settings into the ConsentStore, then asks that for the value and who set it, and for a
 * person's decision finds the receipt behind it. Decisions, receipts and uses of one application
 * share its store, while the administrator's policies are held once and handed to each
 * application.
 */
#include "Applications.h"

#include <algorithm>
#include <cstdlib>

#include <QJsonDocument>
#include <QJsonObject>

#include "ConsentProtocol.h"
#include "ConsentTextFile.h"
#include "TrustedPath.h"

using consentry::engine::ConsentReceipt;
using consentry::engine::KeptPolicySettings;
using consentry::engine::ManagedPolicies;
using consentry::engine::RegisteredApplication;
using consentry::engine::Status;
using consentry::sqlitestore::SqliteConfigurationManager;
using Code = Status::Code;

namespace {

// Undecided leaves the switch and gets "none", so a caller always has a word to show and never a
// null.
const char* sourceName(consentry::engine::PolicySource source)
{
    switch (source) {
        case consentry::engine::PolicySource::Person:
            return "person";
        case consentry::engine::PolicySource::Administrator:
            return "administrator";
        case consentry::engine::PolicySource::ThisTime:
            return "this-time";
        case consentry::engine::PolicySource::Undecided:
            break;
    }
    return "none";
}

}  // namespace

// `decisions` must not be null, as the list dereferences the store. Members are initialised in the
// order the class declares them, not the order written here, so `registered` and `store` have to
// be declared ahead of `receipts` and `consent`, and `consent` ahead of `uses`.
ServedApplication::ServedApplication(RegisteredApplication entry, std::unique_ptr<SqliteConfigurationManager> decisions,
                                     ManagedPolicies& managedPolicies)
    : registered(std::move(entry)),
      store(std::move(decisions)),
      managed(managedPolicies),
      receipts(store->ledger(), registered.id(), "consentryd " CONSENTRYD_VERSION),
      consent(*store, receipts),
      uses(consent)
{
    consent.setManagedPolicies(&managed);
}

// This body runs before the members are destroyed, so the store is still there to drop the
// watcher. 0 means that watch was not called.
ServedApplication::~ServedApplication()
{
    if (watcher != 0) {
        store->removeWatcher(watcher);
    }
}

// Copies the settings kept in the store into `consent`, doing the work again just when the record
// has changed. With a policy it applies that one; with null it applies those that have a key in
// the store.
void KeptSettings::apply(consentry::engine::DecisionStore& store, consentry::engine::ConsentStore& consent,
                         const std::string* policy)
{
    std::string record;
    if (!store.readValue(consentry::engine::keptSettingsKey, record).ok()) {
        return;  // none kept: read as stored
    }
    if (record != appliedRecord) {
        if (!KeptPolicySettings::read(record, kept)) {
            return;
        }
        consent.settings().setDefaultPolicySettings(kept.of(std::string()));
        // A new record makes the earlier per-policy settings stale, so the set is emptied and they
        // are applied again. appliedRecord changes only after the record has parsed, so an
        // unreadable one is tried again on the next call.
        appliedPolicies.clear();
        appliedRecord = record;
    }
    const auto applyTo = [&](const std::string& name) {
        // insert reports true just the first time a name goes in, so a second request for the same
        // policy under the same record sets nothing.
        if (appliedPolicies.insert(name).second) {
            consent.settings().setPolicySettings(name, kept.of(name));
        }
    };
    if (policy != nullptr) {
        applyTo(*policy);
        return;
    }
    store.walkPrefix(consentry::protocol::policyKeyPrefix,
                     [&](const std::string& key, const consentry::engine::StoredValue&) {
                         applyTo(*consentry::protocol::policyOfKey(key));
                         return true;
                     });
}

Status ServedApplication::installedTexts(std::string& folder) const
{
    // As the XDG rules find data: the person's own folder, then the
    // system's, the first that has the application's file.
    std::vector<std::string> bases;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    // A relative path in XDG_DATA_HOME is passed over, and HOME is then used as if the variable
    // were not set.
    if (dataHome != nullptr && dataHome[0] == '/') {
        bases.push_back(dataHome);
    } else if (home != nullptr && home[0] == '/') {
        bases.push_back(std::string(home) + "/.local/share");
    }
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    const std::string dirs = dataDirs != nullptr && *dataDirs != '\0' ? dataDirs : "/usr/local/share:/usr/share";
    // Splits at colons and skips empty or relative parts. "/a::/b" gives "/a" from 0 to 2, nothing
    // at 3, "/b" from 4 to 6, and start = 7 ends the loop. A trailing colon leaves start equal to
    // the size, where end > start is false and nothing is read.
    for (std::size_t start = 0; start <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        if (end > start && dirs[start] == '/') {
            bases.push_back(dirs.substr(start, end - start));
        }
        start = end + 1;
    }
    std::string looked;
    for (const std::string& base : bases) {
        const std::string file = base + "/consentry/applications/" + registered.id() + ".json";
        looked += (looked.empty() ? "" : ", ") + file;
        const auto verdict = consentry::common::judgeFile(file, consentry::common::TrustedOwners::PersonOrMachine);
        if (!verdict.exists) {
            continue;
        }
        // The first file that exists settles the matter: if it is refused, the search does not
        // fall through to a later folder. 022 is octal, the write bits of group and others: mode
        // 0664 leaves 020 and is refused, 0644 leaves 0.
        if (!verdict.problem.empty() || (verdict.mode & 022) != 0) {
            return Status(
                Code::Untrusted,
                file + " is not used: " + (verdict.problem.empty() ? "writable by group or others" : verdict.problem));
        }
        // Never a FIFO that would hang the service, nor megabytes.
        QByteArray bytes;
        std::string problem;
        if (consentry::readSmallFile(verdict.resolved, 65536, bytes, problem) != consentry::SmallFileRead::Read) {
            return Status(Code::ReadFailed, "cannot read " + file + ": " + problem);
        }
        // Bytes that are not a JSON object give an empty object, whose "texts" is an empty string,
        // so they end in the same Invalid as a missing or relative folder.
        const QJsonObject object = QJsonDocument::fromJson(bytes).object();
        const std::string texts = object.value("texts").toString().toStdString();
        if (texts.empty() || texts.front() != '/') {
            return Status(Code::Invalid, file + " names no absolute \"texts\" folder");
        }
        const auto where = consentry::common::judgeFolder(texts, consentry::common::TrustedOwners::PersonOrMachine);
        if (!where.exists || !where.problem.empty()) {
            return Status(Code::Untrusted, "the texts folder " + texts + " that " + file + " names is not used: " +
                                               (where.exists ? where.problem : std::string("not there")));
        }
        // Always ends in a slash, so a file name can be added directly. `folder` is left alone on
        // the paths that fail.
        folder = texts.back() == '/' ? texts : texts + "/";
        return Status();
    }
    return Status(Code::NotFound, registered.id() + " installed no consent texts (looked for " + looked + ")");
}

// Expects the kept settings to have been applied, as decision and decisions do first, because
// sourceOf answers by them.
ServedDecision ServedApplication::served(const std::string& policy)
{
    ServedDecision decision;
    decision.policy = policy;
    const auto source = consent.sourceOf(policy, decision.value);
    decision.source = sourceName(source);
    if (source == consentry::engine::PolicySource::Person) {
        consentry::engine::StoredValue stored;
        if (store->readStoredValue(consentry::protocol::policyKey(policy), stored).ok()) {
            decision.decidedAtMilliseconds = stored.setAtMilliseconds;
        }
        // The receipt's id and method are remembered with the time of the decision they were
        // looked up for. While that time stays the same the receipts are not searched again; a new
        // decision brings another time and a fresh lookup.
        auto known = receiptOf.find(policy);
        if (known == receiptOf.end() || known->second.first != decision.decidedAtMilliseconds) {
            std::vector<ConsentReceipt> newest;
            ConsentReceiptFacts facts;
            if (receipts.newest(policy, 1, newest).ok() && !newest.empty()) {
                facts = {newest.front().receiptId, newest.front().method};
            }
            known = receiptOf.insert_or_assign(policy, std::make_pair(decision.decidedAtMilliseconds, facts)).first;
        }
        decision.receiptId = known->second.second.receiptId;
        // The store says just that the person decided; it is the receipt's method that shows a
        // standing preference, which then replaces "person" as the source.
        if (known->second.second.method == consentry::engine::standingPreference) {
            decision.source = consentry::engine::standingPreference;
        }
    }
    return decision;
}

Status ServedApplication::decision(const std::string& policy, ServedDecision& found)
{
    readKeptSettings(&policy);
    found = served(policy);
    return Status();
}

Status ServedApplication::decisions(std::vector<ServedDecision>& found)
{
    readKeptSettings();
    std::vector<consentry::engine::ConsentStore::Decision> listed;
    if (Status read = consent.decisions(listed); !read.ok()) {
        return read;
    }
    // Cleared only once the listing has succeeded, so a failure leaves the caller's vector as it
    // was.
    found.clear();
    for (const auto& decision : listed) {
        found.push_back(served(decision.policyName));
    }
    return Status();
}

Status ServedApplication::withdraw(const std::string& policy, const std::string& program, std::string& receiptId)
{
    readKeptSettings(&policy);
    std::string value;
    const auto source = consent.sourceOf(policy, value);
    if (source == consentry::engine::PolicySource::Administrator) {
        return Status(Code::Conflict, "'" + policy + "' is set by the administrator: there is nothing of the " +
                                          "person's to withdraw");
    }
    // Reached for a this-time answer as well as for no decision: neither is a stored decision of
    // the person's to remove.
    if (source != consentry::engine::PolicySource::Person) {
        return Status(Code::NotFound, registered.id() + " keeps no decision of the person's on '" + policy + "'");
    }
    if (Status withdrawn = consent.removeDecision(policy, "consentryd for " + program); !withdrawn.ok()) {
        return withdrawn;
    }
    // The withdrawal has already been made, so a receipt that cannot be read back does not turn it
    // into a failure; receiptId then keeps what the caller passed.
    std::vector<ConsentReceipt> newest;
    if (receipts.newest(policy, 1, newest).ok() && !newest.empty()) {
        receiptId = newest.front().receiptId;
    }
    return Status();
}

Status ServedApplication::recordUse(const std::string& policy, const std::string& tag, const std::string& destination,
                                    std::uint64_t bytes, std::string payload)
{
    readKeptSettings(&policy);
    Status recorded;
    if (!payload.empty()) {
        // Checked before anything is recorded: a payload of 5 bytes announced as 6 is refused.
        // Without a payload, the caller's number is taken as given.
        if (bytes != payload.size()) {
            return Status(Code::Invalid, "a use's bytes are its payload's size (" + std::to_string(payload.size()) +
                                             "), not " + std::to_string(bytes));
        }
        recorded = uses.recordPayload(policy, tag, destination, std::move(payload));
    } else {
        recorded = uses.record(policy, tag, destination, bytes);
    }
    // In the chain before the caller hears of it.
    return recorded.ok() ? uses.flush() : recorded;
}

void ServedApplication::watch(std::function<void(const std::string& policy, const std::string& value)> told)
{
    // The first call wins: while a watcher is set, a later `told` is dropped.
    if (watcher != 0) {
        return;
    }
    watcher = store->addWatcher(consentry::protocol::policyKeyPrefix,
                                [told](const std::string& key, const std::optional<std::string>& value) {
                                    if (const auto policy = consentry::protocol::policyOfKey(key)) {
                                        // A removed key arrives with no value and is passed on as
                                        // undecided, so the listener gets a value either way.
                                        told(*policy, value.value_or(consentry::protocol::undecided));
                                    }
                                });
}

Applications::Applications() : managed(ManagedPolicies::systemFolder(), ManagedPolicies::Folder::System) {}

Applications::~Applications() = default;

Status Applications::listed(std::vector<RegisteredApplication>& found) const
{
    return consentry::engine::ApplicationRegistry().read(found);
}

Status Applications::open(const std::string& id, ServedApplication*& found)
{
    // An application already open is answered from the map, without asking the registry or opening
    // the store again.
    if (const auto known = opened.find(id); known != opened.end()) {
        found = known->second.get();
        return Status();
    }
    RegisteredApplication entry;
    if (Status listedHere = consentry::engine::ApplicationRegistry().find(id, entry); !listedHere.ok()) {
        return listedHere;
    }
    Status status;
    auto store = SqliteConfigurationManager::open(entry.store(), SqliteConfigurationManager::Access::ReadWrite, status);
    if (store == nullptr) {
        return status;
    }
    if (!status.ok()) {
        // A store another user could have written decides nothing here.
        return status;
    }
    auto application = std::make_unique<ServedApplication>(std::move(entry), std::move(store), managed);
    // Taken before the move below, which empties `application`. The map owns the object through a
    // unique_ptr, so the caller's pointer stays good while other entries are added; the caller
    // must not delete it.
    found = application.get();
    opened.emplace(id, std::move(application));
    return Status();
}
