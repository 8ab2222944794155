/*
 * Turns what happens to a consent decision (answered, withdrawn, expired, not applied) into a
 * receipt, hands it to the ledger and, once the ledger reports success, to the system journal.
 * Receipts are chained: canonicalRecord() includes the hash of the previous record, and verify()
 * compares the SHA-256 of that text with the stored recordHash. A recording path fills in the
 * policy name before stamp() runs, because the purpose is looked up by it. verify() walks the
 * chain once, collecting named hashes and missing places, then judges what the finished walk alone
 * can tell.
 */
#include "consentry/engine/ConsentReceipts.h"
#include "consentry/engine/Journal.h"
#include "consentry/engine/PolicyRules.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include <QByteArray>
#include <QCryptographicHash>
#include <QUuid>
#include <boost/shared_ptr.hpp>

#include "BusHelpers.h"
#include "ConsentProtocol.h"
#include "LocalMessage.h"
#include "PolicyEntityPayload.h"
#include "consentry/engine/DecisionStore.h"

namespace consentry::engine {

// Writes UTC with three digits for the milliseconds, so 5 ms past the second ends in ".005Z".
// verify() compares these texts with < and >, which follows time order as long as width and field
// order stay fixed. The text is also hashed into the record.
std::string recordTime(std::chrono::system_clock::time_point now)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The part below one second, which std::time_t does not carry here: 12345 ms leaves 345.
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    // With a four-digit year strftime writes 19 characters; the fraction and its terminator bring
    // that to 25 of the 32 bytes. The fraction starts at the returned length, over strftime's own
    // terminator.
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(milliseconds));
    return text;
}

namespace {

std::string utcNow()
{
    return recordTime(std::chrono::system_clock::now());
}

}  // namespace

// Puts a NUL byte between neighbours and none at the end: "Allow" and "Deny" give 5 + 1 + 4 = 10
// bytes. The result is hashed through canonicalRecord(), so a change of separator or order would
// make stored receipts fail verification. splitChoices() can undo it as long as no choice holds a
// NUL itself.
std::string ConsentReceipt::joinedChoices(const std::vector<std::string>& choices)
{
    std::string field;
    for (std::size_t i = 0; i < choices.size(); ++i) {
        if (i != 0) {
            field += '\0';
        }
        field += choices[i];
    }
    return field;
}

// Reverses joinedChoices(). An empty field is read as no choices at all, not as one empty choice;
// a field that ends in a NUL yields an empty last choice.
std::vector<std::string> ConsentReceipt::splitChoices(const std::string& field)
{
    std::vector<std::string> choices;
    if (field.empty()) {
        return choices;
    }
    std::string::size_type start = 0;
    for (;;) {
        const auto end = field.find('\0', start);
        choices.push_back(field.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            return choices;
        }
        start = end + 1;
    }
}

// Builds the exact bytes that the record hash is taken over. A field is written with its size in
// bytes in front, so "Allow" becomes "5:Allow" and a newline; text moved from one field into its
// neighbour therefore changes the record. The order of the fields is part of the format.
// recordHash is left out, since it is the hash of this very text.
std::string ConsentReceipt::canonicalRecord() const
{
    // The table below holds pointers, so the joined choices and the version text need locals that
    // live until the loop has read them.
    const std::string choicesField = joinedChoices(choices);
    const std::string version = std::to_string(recordVersion);
    const std::string* const fields[] = {&receiptId,
                                         &version,
                                         &time,
                                         &policyName,
                                         &language,
                                         &textSha256,
                                         &choicesField,
                                         &answer,
                                         &event,
                                         &actor,
                                         &method,
                                         &application,
                                         &applicationVersion,
                                         &controller,
                                         &controllerContact,
                                         &jurisdiction,
                                         &purpose,
                                         &previousHash};
    std::string record = "consentry-receipt\n";
    const auto add = [&record](const std::string& field) {
        record += std::to_string(field.size());
        record += ':';
        record += field;
        record += '\n';
    };
    for (const std::string* field : fields) {
        add(*field);
    }
    // Fields that came with a later record version are added for those versions alone. A version 3
    // receipt ends at previousHash and a version 4 one at the lifetime, so older receipts still
    // produce the bytes they were hashed with. A further field needs a new version number and a
    // condition like these.
    if (recordVersion >= 4) {
        add(lifetime);
    }
    if (recordVersion >= 5) {
        add(labelsSha256);
    }
    return record;
}

namespace {

const char* const defaultGiven = "Allow";
const char* const defaultRefused = "Deny";
const char* const scripted = "fixed";

}  // namespace

// Uses the built-in answers alone and knows nothing of the lists given to setEvents(); eventFor()
// is the variant that honours them. An answer that is none of the three known ones counts as
// answered, and the comparison is exact, including case.
std::string defaultEventFor(const std::string& answer)
{
    return answer == consentry::protocol::undecided ? events::dismissed
           : answer == defaultGiven                 ? events::given
           : answer == defaultRefused               ? events::refused
                                                    : events::answered;
}

// The scripted method and the standing preference are their own actor; whatever other method is
// passed, even an empty one, is put down to a person. Host-made receipts do not come through here:
// expire() and notApplied() set "host" themselves.
std::string actorFor(const std::string& method)
{
    return method == scripted ? scripted : method == standingPreference ? standingPreference : "person";
}

// The defaults describe a chain without records and without problems. verify() starts from them
// and changes them as it walks.
struct ENGINE_NO_EXPORT ReceiptVerification::Private {
    bool intact = true;
    std::size_t receipts = 0;
    std::size_t uses = 0;
    std::size_t texts = 0;
    // Also the starting point of the chain: verify() expects the first record to name this value
    // as its previous hash, and reports it as the head when there are no records.
    std::string head = std::string(64, '0');
    // Counted from 1 over receipts and uses together; 0 means that there is no problem, or one
    // that belongs to no single record.
    std::size_t position = 0;
    std::string receiptId;
    std::string problem;
    std::vector<std::string> warnings;
    // Place of the first record whose hash is the head asked for, counted like position; 0 when
    // none was asked for or found.
    std::size_t headPosition = 0;
};

ReceiptVerification::ReceiptVerification() : d(std::make_unique<Private>()) {}
ReceiptVerification::ReceiptVerification(const ReceiptVerification& other) : d(std::make_unique<Private>(*other.d)) {}
// Copies into the existing Private instead of replacing it, so a reference to *d stays valid
// across an assignment. verify() holds such a reference.
ReceiptVerification& ReceiptVerification::operator=(const ReceiptVerification& other)
{
    *d = *other.d;
    return *this;
}
ReceiptVerification::~ReceiptVerification() = default;

bool ReceiptVerification::intact() const
{
    return d->intact;
}
std::size_t ReceiptVerification::receipts() const
{
    return d->receipts;
}
std::size_t ReceiptVerification::uses() const
{
    return d->uses;
}
std::size_t ReceiptVerification::texts() const
{
    return d->texts;
}
const std::string& ReceiptVerification::head() const
{
    return d->head;
}
std::size_t ReceiptVerification::position() const
{
    return d->position;
}
const std::string& ReceiptVerification::receiptId() const
{
    return d->receiptId;
}
std::size_t ReceiptVerification::headPosition() const
{
    return d->headPosition;
}

const std::vector<std::string>& ReceiptVerification::warnings() const
{
    return d->warnings;
}
const std::string& ReceiptVerification::problem() const
{
    return d->problem;
}

// Purposes are kept by policy name; the other parties apply to receipts of whichever policy.
struct ENGINE_NO_EXPORT ReceiptParties::Private {
    std::string controller;
    std::string controllerContact;
    std::string jurisdiction;
    std::map<std::string, std::string> purposes;
};

ReceiptParties::ReceiptParties() : d(std::make_unique<Private>()) {}
ReceiptParties::ReceiptParties(const ReceiptParties& other) : d(std::make_unique<Private>(*other.d)) {}
ReceiptParties& ReceiptParties::operator=(const ReceiptParties& other)
{
    *d = *other.d;
    return *this;
}
ReceiptParties::~ReceiptParties() = default;

// The setters return the object itself, so that calls can be chained.
ReceiptParties& ReceiptParties::setController(std::string name)
{
    d->controller = std::move(name);
    return *this;
}
ReceiptParties& ReceiptParties::setControllerContact(std::string contact)
{
    d->controllerContact = std::move(contact);
    return *this;
}
ReceiptParties& ReceiptParties::setJurisdiction(std::string jurisdiction)
{
    d->jurisdiction = std::move(jurisdiction);
    return *this;
}
// A second call for the same policy replaces its purpose.
ReceiptParties& ReceiptParties::setPurpose(const std::string& policyName, std::string purpose)
{
    d->purposes[policyName] = std::move(purpose);
    return *this;
}
const std::string& ReceiptParties::controller() const
{
    return d->controller;
}
const std::string& ReceiptParties::controllerContact() const
{
    return d->controllerContact;
}
const std::string& ReceiptParties::jurisdiction() const
{
    return d->jurisdiction;
}
// A policy without a purpose gives an empty string, which goes into the receipt as it is; find()
// is used so that the lookup adds no entry.
std::string ReceiptParties::purposeOf(const std::string& policyName) const
{
    const auto found = d->purposes.find(policyName);
    return found == d->purposes.end() ? std::string() : found->second;
}

// What the recording methods share. Application, version and parties are fixed at construction;
// the two answer lists can be replaced later and are guarded by the mutex.
struct ENGINE_NO_EXPORT ConsentReceipts::Private {
    Private(ReceiptLedger& theLedger, std::string theApplication, std::string theVersion, ReceiptParties theParties)
        : ledger(theLedger),
          application(std::move(theApplication)),
          applicationVersion(std::move(theVersion)),
          parties(std::move(theParties))
    {}

    // Its identifier, record version, time, application and parties.
    void stamp(ConsentReceipt& receipt) const
    {
        receipt.receiptId = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
        receipt.recordVersion = ConsentReceipt::currentRecordVersion;
        receipt.time = utcNow();
        receipt.application = application;
        receipt.applicationVersion = applicationVersion;
        receipt.controller = parties.controller();
        receipt.controllerContact = parties.controllerContact();
        receipt.jurisdiction = parties.jurisdiction();
        // Needs policyName to be set already: stamping before that would look up the purpose of an
        // empty name.
        receipt.purpose = parties.purposeOf(receipt.policyName);
    }

    // Not owned: the ledger must outlive this object.
    ReceiptLedger& ledger;
    const std::string application;
    const std::string applicationVersion;
    const ReceiptParties parties;
    // Guards given and refused. It is mutable so that it can be locked through a const Private
    // too.
    mutable std::mutex mutex;
    std::vector<std::string> given{defaultGiven};
    std::vector<std::string> refused{defaultRefused};

    // `written`, after the entry of `receipt` went to the system journal
    // when it was recorded.
    // The receipt of a person's withdrawal through `method`.
    ConsentReceipt withdrawal(const std::string& policyName, const std::string& method)
    {
        // Text hash, answer and choices stay empty, as a withdrawal shows no consent text.
        // verify() skips its check of the kept text for a receipt with an empty text hash.
        ConsentReceipt receipt;
        receipt.policyName = policyName;
        receipt.event = events::withdrawn;
        receipt.actor = "person";
        receipt.method = method;
        stamp(receipt);
        return receipt;
    }

    // Callers pass the ledger call as the argument, so it has finished before this body runs. A
    // failed write sends nothing to the journal, and the status is handed back unchanged either
    // way.
    static Status journaled(Status written, const ConsentReceipt& receipt)
    {
        if (written.ok()) {
            journal::sendReceipt(receipt);
        }
        return written;
    }

    // verify(), with the head to find ("" for none).
    Status verify(ReceiptVerification& verification, const std::string& head) const;
};

ConsentReceipts::ConsentReceipts(ReceiptLedger& ledger, std::string application, std::string applicationVersion,
                                 ReceiptParties parties)
    : d(std::make_unique<Private>(ledger, std::move(application), std::move(applicationVersion), std::move(parties)))
{
    // Reads the name from d, because the parameter was moved from in the initializer above.
    ledger.noteApplication(d->application);
}

ConsentReceipts::~ConsentReceipts() = default;

// Replaces both lists, defaults included, under one lock, so eventFor() cannot see the new given
// answers beside the old refused ones. Receipts recorded earlier keep their event.
void ConsentReceipts::setEvents(std::vector<std::string> givenAnswers, std::vector<std::string> refusedAnswers)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->given = std::move(givenAnswers);
    d->refused = std::move(refusedAnswers);
}

// The undecided answer is settled before the lists are looked at, so listing it there has no
// effect. An answer in both lists counts as given, because that list is searched first.
std::string ConsentReceipts::eventFor(const std::string& answer) const
{
    if (answer == consentry::protocol::undecided) {
        return events::dismissed;
    }
    std::lock_guard<std::mutex> lock(d->mutex);
    const auto listed = [&](const std::vector<std::string>& answers) {
        return std::find(answers.begin(), answers.end(), answer) != answers.end();
    };
    return listed(d->given) ? events::given : listed(d->refused) ? events::refused : events::answered;
}

// Gives 64 lower-case hex digits. The view carries an explicit length, so NUL bytes inside the
// data are hashed as well, and the bytes are not copied first.
std::string ConsentReceipt::sha256Hex(const std::string& bytes)
{
    return QCryptographicHash::hash(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())),
                                    QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

// Records first and posts second, so that no answer reaches the bus without a receipt. A failed
// recording returns before anything is posted. PostRefused is the opposite case: the receipt stays
// in the ledger although the bus did not take the answer, so a caller must not read it as "nothing
// was recorded".
Status ConsentReceipts::answer(const LocalMessage& request, const std::string& answer,
                               const std::vector<std::string>& choices, const std::string& method,
                               const std::string& language, const std::string& lifetime, const std::string* labelsShown)
{
    const auto payload = boost::dynamic_pointer_cast<PolicyEntityPayload>(request.getPayload());
    if (!payload) {
        return Status(Status::Code::Unavailable, "not a consent request: no policy payload");
    }
    ConsentReceipt receipt;
    receipt.policyName = payload->getPolicyName();
    receipt.language = language;
    // Kept in a local because its hash goes into the receipt and its address goes to the ledger;
    // both must be the same bytes.
    const std::string text = payload->getMessageText();
    receipt.textSha256 = ConsentReceipt::sha256Hex(text);
    receipt.choices = choices;
    receipt.answer = answer;
    receipt.event = eventFor(answer);
    receipt.actor = actorFor(method);
    receipt.method = method;
    receipt.lifetime = lifetime;
    // A null pointer leaves the hash empty, which verify() takes as "no labels to check". A
    // pointer to an empty string is hashed like other text.
    if (labelsShown != nullptr) {
        receipt.labelsSha256 = ConsentReceipt::sha256Hex(*labelsShown);
    }
    if (Status recorded = record(std::move(receipt), &text, labelsShown); !recorded.ok()) {
        return recorded;
    }
    if (consentry::postConsentAnswer(request, answer) != 0) {
        return Status(Status::Code::PostRefused, "the receipt was recorded, but the bus refused the answer");
    }
    return Status();
}

// Removing the value and writing the receipt are one ledger call, so there is one status for both
// and one point at which the journal entry is sent.
Status ConsentReceipts::withdraw(const std::string& policyName, const std::string& method)
{
    ConsentReceipt receipt = d->withdrawal(policyName, method);
    return d->journaled(d->ledger.removeValueWithReceipt(consentry::protocol::policyKey(policyName), receipt), receipt);
}

// Builds the receipts first and passes them to the ledger in a single call, with one status for
// the whole list. A name given twice gets two receipts with different identifiers.
Status ConsentReceipts::withdrawAll(const std::vector<std::string>& policyNames, const std::string& method)
{
    std::vector<std::pair<std::string, ConsentReceipt>> withdrawals;
    for (const std::string& policyName : policyNames) {
        withdrawals.emplace_back(consentry::protocol::policyKey(policyName), d->withdrawal(policyName, method));
    }
    Status written = d->ledger.removeValuesWithReceipts(withdrawals);
    // The journal is told after the ledger has reported success for the list; on failure none of
    // these withdrawals is sent.
    if (written.ok()) {
        for (const auto& withdrawal : withdrawals) {
            journal::sendReceipt(withdrawal.second);
        }
    }
    return written;
}

// Unlike a withdrawal, the receipt carries the value and the text hash of the decision that ended,
// and the reason stands in the method field. The ledger gets the time at which that decision was
// set along with its key, so pass the decision as it was read.
Status ConsentReceipts::expire(const std::string& policyName, const StoredValue& decision, const std::string& reason)
{
    ConsentReceipt receipt;
    receipt.policyName = policyName;
    receipt.textSha256 = decision.textSha256;
    receipt.answer = decision.value;
    receipt.event = events::expired;
    // Nobody answered: the host's rule ended the decision.
    receipt.actor = "host";
    receipt.method = reason;
    d->stamp(receipt);
    return d->journaled(d->ledger.removeValueSetAtWithReceipt(consentry::protocol::policyKey(policyName),
                                                              decision.setAtMilliseconds, receipt),
                        receipt);
}

// Appends a receipt without removing a stored value. The text is named by its hash alone; no bytes
// of text or labels are handed over, hence the two null pointers.
Status ConsentReceipts::notApplied(const std::string& policyName, const std::string& answer,
                                   const std::string& textSha256, const std::string& cause)
{
    ConsentReceipt receipt;
    receipt.policyName = policyName;
    receipt.textSha256 = textSha256;
    receipt.answer = answer;
    receipt.event = events::notApplied;
    // Nobody answered this: the host found the answer could not apply.
    receipt.actor = "host";
    receipt.method = cause;
    d->stamp(receipt);
    return d->journaled(d->ledger.appendReceipt(receipt, nullptr, nullptr), receipt);
}

// Takes the receipt by value because stamp() overwrites its identifier, record version, time,
// application and party fields, whatever the caller put there. The remaining fields are recorded
// as given, so event and actor must be set before.
Status ConsentReceipts::record(ConsentReceipt receipt, const std::string* text, const std::string* labels)
{
    d->stamp(receipt);
    return d->journaled(d->ledger.appendReceipt(receipt, text, labels), receipt);
}

Status ConsentReceipts::history(const std::string& policyName, std::vector<ConsentReceipt>& receipts) const
{
    return d->ledger.readReceipts(policyName, receipts);
}

Status ConsentReceipts::text(const std::string& sha256, std::string& bytes) const
{
    return d->ledger.readConsentText(sha256, bytes);
}

// Hands the receipts to a callback instead of filling a vector as history() does.
Status ConsentReceipts::eachReceipt(const std::string& policyName,
                                    const std::function<bool(const ConsentReceipt&)>& visit) const
{
    return d->ledger.walkReceipts(policyName, visit);
}

ReceiptLedger& ConsentReceipts::ledger() const
{
    return d->ledger;
}

Status ConsentReceipts::head(std::string& recordHash, std::size_t& receipts) const
{
    return d->ledger.readHead(recordHash, receipts);
}

// An empty head stands for "none to find".
Status ConsentReceipts::verify(ReceiptVerification& verification) const
{
    return d->verify(verification, std::string());
}

Status ConsentReceipts::verify(ReceiptVerification& verification, const std::string& head) const
{
    return d->verify(verification, head);
}

// Returns a failed status when the chain could not be read. A chain that was read but is not
// intact gives a plain Status(), with the finding in the verification, so callers must look at
// both. The walk stops at the first broken record; the checks after it run on a chain whose
// records passed one by one, and the first of them that fails is the one reported.
Status ConsentReceipts::Private::verify(ReceiptVerification& verification, const std::string& head) const
{
    verification = ReceiptVerification();
    // Stays valid to the end, since assigning to verification copies into the same Private.
    ReceiptVerification::Private& result = *verification.d;
    std::vector<std::pair<std::string, std::string>> texts;
    std::vector<std::pair<std::string, std::string>> payloads;
    std::map<std::string, bool> kept;  // SHA-256 -> whether the bytes kept under it still have it
    std::map<std::string, bool> keptPayloads;
    // The hashes that receipts and uses mention, gathered on the walk and compared afterwards with
    // what is kept.
    std::set<std::string> named;
    std::set<std::string> namedPayloads;
    std::string previous = result.head;
    std::string previousTime;
    // Times of one format (UTC, to the millisecond) order as text does.
    const std::string now =
        recordTime(std::chrono::system_clock::now() + std::chrono::milliseconds(futureToleranceMilliseconds));
    // A clock that ran wrong for long would warn at every record: the first
    // ones are said, and how many more.
    constexpr std::size_t mostWarnings = 100;
    // With 130 warnings the first 100 are listed and one more line says "and 30 more", 101 entries
    // in all. Warnings do not make the chain count as broken.
    std::size_t unsaid = 0;
    const auto warn = [&](std::string warning) {
        if (result.warnings.size() < mostWarnings) {
            result.warnings.push_back(std::move(warning));
        } else {
            ++unsaid;
        }
    };
    // Places in the chain that hold no record, each before the record at
    // `position`: what a pruning dropped, which a later pruning must account
    // for exactly, or what was removed.
    struct Gap {
        // Both ends belong to the gap, as numbers given by the ledger, whereas position counts the
        // records actually walked.
        std::int64_t from;
        std::int64_t to;
        std::size_t position;
        std::string where;
        bool receipt;
        std::string receiptId;
    };
    // What the record before was, for the warnings.
    std::string previousKind = "receipt";
    // Oldest gap first. Prunings take from the front, and what is left after the walk was not
    // accounted for by a pruning.
    std::deque<Gap> gaps;
    std::int64_t lastNumber = 0;
    std::int64_t prunedUpTo = 0;
    bool textsChecked = false;
    const auto checkKept = [&] {
        // Each kept text is hashed once, however many receipts show it.
        for (const auto& [sha256, bytes] : texts) {
            kept[sha256] = ConsentReceipt::sha256Hex(bytes) == sha256;
        }
        for (const auto& [sha256, bytes] : payloads) {
            keptPayloads[sha256] = ConsentReceipt::sha256Hex(bytes) == sha256;
        }
        result.texts = kept.size();
        textsChecked = true;
    };
    // The records come one at a time, in the order of the chain, and are
    // not kept: a history of any length is walked in bounded memory.
    const Status read = ledger.walkChain(
        texts, payloads, [&](std::int64_t number, const ConsentReceipt* receipt, const ConsentUse* use) {
            // Relies on walkChain() having filled texts and payloads before the first visit.
            // Hashing has to come before the checks below, which look the results up in kept.
            if (!textsChecked) {
                checkKept();
            }
            // position counts within its kind and place across both; prunings count as uses. After
            // 3 receipts and 2 uses, another use is use 3 at place 6.
            const std::size_t position = receipt != nullptr ? ++result.receipts : ++result.uses;
            const std::size_t place = result.receipts + result.uses;
            const std::string& time = receipt != nullptr ? receipt->time : use->time;
            const std::string& previousHash = receipt != nullptr ? receipt->previousHash : use->previousHash;
            const std::string& recordHash = receipt != nullptr ? receipt->recordHash : use->recordHash;
            const std::string where =
                receipt != nullptr ? "receipt " + std::to_string(position) + " (" + receipt->receiptId + ")"
                                   : (use->isPruning() ? "pruning " : "use ") + std::to_string(position) + " (" +
                                         use->time + (use->isPruning() ? std::string() : ", " + use->policyName) + ")";
            // Notes the record at which the walk stops. A receipt is identified through receiptId,
            // while a use or pruning has no such field here and is described in the problem text
            // instead.
            const auto fail = [&](std::string problem) {
                result.intact = false;
                result.position = place;
                result.receiptId = receipt != nullptr ? receipt->receiptId : std::string();
                result.problem = (receipt != nullptr ? std::string() : where + ": ") + std::move(problem);
            };
            if (!previousTime.empty() && !time.empty() && time < previousTime) {
                warn(where + " is dated " + time + ", before the " + previousKind + " chained before it (" +
                     previousTime + "): a clock went back, or ran ahead before");
            }
            if (time > now) {
                warn(where + " is dated " + time + ", in the future");
            }
            // Numbers are expected to rise by one. After number 4, a record numbered 8 opens the
            // gap 5 to 7. A first record numbered above 1 opens one as well, as lastNumber starts
            // at 0.
            const bool afterGap = number > lastNumber + 1;
            if (afterGap) {
                gaps.push_back(Gap{lastNumber + 1, number - 1, place, where, receipt != nullptr,
                                   receipt != nullptr ? receipt->receiptId : std::string()});
            }
            // Number 0 marks a record without a place: it opens no gap and must not reset the
            // count.
            if (number != 0) {
                lastNumber = number;
            }
            const auto keptFor = [&](const std::string& sha256) {
                const auto found = kept.find(sha256);
                return found == kept.end() ? 0 : found->second ? 1 : 2;  // 0 not kept, 1 intact, 2 changed
            };
            const std::string canonical = receipt != nullptr ? receipt->canonicalRecord() : use->canonicalRecord();
            // After a gap the record before it is gone: a pruning accounts
            // for it, or the end of the walk says what was removed.
            if (previousHash != previous && !afterGap) {
                // The checks run from the outside in: link, own hash, kept text, kept labels,
                // pruning. The first that fails is the one reported.
                fail(std::string("the ") + (receipt != nullptr ? "receipt" : "record") +
                     " before it is not the one it was chained to (removed, reordered or inserted)");
            } else if (ConsentReceipt::sha256Hex(canonical) != recordHash) {
                // A receipt's canonical text includes its previous hash, so this also catches a
                // link that was altered to fit.
                fail("its fields were changed since it was recorded");
            } else if (receipt != nullptr && receipt->recordVersion >= 3 && !receipt->textSha256.empty() &&
                       keptFor(receipt->textSha256) != 1) {
                fail(keptFor(receipt->textSha256) == 0 ? "the consent text it was answered on is no longer kept"
                                                       : "the consent text kept for it was changed");
            } else if (receipt != nullptr && receipt->recordVersion >= 5 && !receipt->labelsSha256.empty() &&
                       keptFor(receipt->labelsSha256) != 1) {
                fail(keptFor(receipt->labelsSha256) == 0 ? "the labels its choices were shown with are no longer kept"
                                                         : "the labels kept for it were changed");
            } else if (use != nullptr && use->isPruning()) {
                // Exactly the places it dropped are missing up to where it
                // dropped them: anything else missing there was removed.
                std::uint64_t missing = 0;
                // Worked example: records 1, 5 and 6 exist, and 6 is a pruning that dropped 3 uses
                // up to place 4. Record 5 opened the gap 2 to 4; here to is 4 and missing becomes
                // 4 - 2 + 1 = 3, which matches, and the gap is removed.
                while (!gaps.empty() && gaps.front().from <= use->droppedUpTo) {
                    Gap& gap = gaps.front();
                    const std::int64_t to = std::min(gap.to, use->droppedUpTo);
                    // Counting starts after the previous pruning's limit, so places it already
                    // answered for are not counted again.
                    missing += static_cast<std::uint64_t>(to - std::max(gap.from, prunedUpTo + 1) + 1);
                    if (to == gap.to) {
                        gaps.pop_front();
                    } else {
                        // The pruning covers part of the gap. With a gap 2 to 7 and a limit of 6,
                        // places 2 to 6 are counted and 7 stays for a later pruning. The new start
                        // lies above the limit, which ends the loop.
                        gap.from = to + 1;
                    }
                }
                // The limit may equal that of the pruning before but not fall below it, and it
                // must lie before the pruning's own number. A record without a number is excused
                // from the second rule and from the count.
                if (use->droppedUpTo < prunedUpTo || (number != 0 && use->droppedUpTo >= number)) {
                    fail("it says it dropped uses up to place " + std::to_string(use->droppedUpTo) +
                         ", which is not between the pruning before it and itself");
                } else if (number != 0 && missing != use->dropped) {
                    fail("it dropped " + std::to_string(use->dropped) + " use(s) up to place " +
                         std::to_string(use->droppedUpTo) + ", but " + std::to_string(missing) +
                         " record(s) are missing there: " +
                         (missing > use->dropped ? "records it did not drop were removed"
                                                 : "records were put in the place of dropped ones"));
                }
                prunedUpTo = use->droppedUpTo;
            }
            // Returning false ends the walk, so later records neither replace the first problem
            // nor change the counts.
            if (!result.intact) {
                return false;
            }
            // Reached after the record has passed its checks; the first match is kept.
            if (!head.empty() && result.headPosition == 0 && recordHash == head) {
                result.headPosition = place;
            }
            if (receipt != nullptr) {
                named.insert(receipt->textSha256);
                named.insert(receipt->labelsSha256);
            } else if (!use->payloadSha256.empty()) {
                namedPayloads.insert(use->payloadSha256);
            }
            // Uses the stored hash, which the check above found equal to the computed one.
            previous = recordHash;
            previousTime = time;
            previousKind = receipt != nullptr ? "receipt" : use->isPruning() ? "pruning" : "use";
            return true;
        });
    // Comes before the other checks, as a half-read chain proves nothing. The verification is put
    // back to its defaults, which say intact, so the status has to be looked at first.
    if (!read.ok()) {
        verification = ReceiptVerification();
        return read;
    }
    if (unsaid > 0) {
        result.warnings.push_back("and " + std::to_string(unsaid) + " more warning(s) of the same kinds");
    }
    // With no records the callback did not run, yet kept texts must still be hashed: with no
    // receipt to name them they are reported below.
    if (!textsChecked) {
        checkKept();
    }
    if (!result.intact) {
        return Status();
    }
    // Set once the walk has passed; after a broken record the head stays at its starting value.
    result.head = previous;
    // For findings about the chain as a whole: position and receiptId stay unset.
    const auto notIntact = [&](std::string problem) {
        result.intact = false;
        result.problem = std::move(problem);
    };
    // Waits until the walk is over because a pruning further along may account for an earlier gap.
    // The oldest remaining one is reported, against the record that follows it.
    if (!gaps.empty()) {
        const Gap& gap = gaps.front();
        result.intact = false;
        result.position = gap.position;
        result.receiptId = gap.receiptId;
        result.problem = std::string(gap.receipt ? "the receipt" : gap.where + ": the record") +
                         " before it is not the one it was chained to (removed, reordered or inserted): nothing is at"
                         " place " +
                         std::to_string(gap.from) +
                         (gap.to > gap.from ? " to " + std::to_string(gap.to) : std::string()) +
                         ", and no pruning dropped it";
        return Status();
    }
    // A kept text that no receipt names is checked as well; that it is kept
    // at all says that the receipts which showed it were removed.
    for (const auto& [sha256, intact] : kept) {
        // Also covers texts named by receipts below version 3, which the walk does not check
        // against the kept bytes.
        if (!intact) {
            notIntact("the consent text kept under " + sha256 + " was changed");
            return Status();
        }
        if (named.count(sha256) == 0) {
            notIntact("the text kept under " + sha256 +
                      " is named by no receipt: the receipts that showed it were removed");
            return Status();
        }
    }
    for (const auto& [sha256, intact] : keptPayloads) {
        if (!intact) {
            notIntact("the payload kept under " + sha256 + " was changed");
            return Status();
        }
        if (namedPayloads.count(sha256) == 0) {
            notIntact("the payload kept under " + sha256 + " is named by no use: the uses that sent it were removed");
            return Status();
        }
    }
    // The chain cannot show a cut at its end; the ledger's numbers can.
    std::int64_t issued = 0;
    std::int64_t newest = 0;
    // Removing the last records leaves a shorter chain with sound links. If 12 numbers were issued
    // and the newest record held is number 10, the last 2 are missing.
    if (ledger.readNumbering(issued, newest).ok() && issued > newest) {
        notIntact("the newest " + std::to_string(issued - newest) +
                  " record(s) were removed: the ledger numbered records up to " + std::to_string(issued) +
                  ", and the newest it holds is number " + std::to_string(newest));
        return Status();
    }
    // A head noted earlier must still be somewhere in the chain, not necessarily at its end, since
    // records may have been added after it. The head reported for an empty chain is passed over,
    // as it belongs to no record.
    if (!head.empty() && head != std::string(64, '0') && result.headPosition == 0) {
        notIntact("the chain holds no record with the head " + head +
                  ": the records up to it were removed, or the chain was rebuilt (it ends at " + result.head +
                  " after " + std::to_string(result.receipts + result.uses) + " record(s))");
    }
    return Status();
}

}  // namespace consentry::engine
