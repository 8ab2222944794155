/*
 * Turns answers, withdrawals, expiries and answers that could not apply into receipts, has the
 * ledger write them, and sends each to the system journal once it is written. A receipt is filled
 * in with what the caller knows, then stamped with its identifier, time, application and parties,
 * and only then handed to the ledger; an answer is posted on the bus last of all. The canonical
 * form and the record time defined here are what the verification recomputes and compares, so a
 * change to either affects records already stored. Reading and verifying pass through to the
 * ledger and to verifyChain().
 */
#include "consentry/engine/ConsentReceipts.h"
#include "consentry/engine/Journal.h"
#include "consentry/engine/PolicyRules.h"
#include "consentry/engine/ReceiptIndex.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <set>
#include <thread>

#include <QByteArray>
#include <QDateTime>
#include <QUuid>
#include <boost/shared_ptr.hpp>

#include "BusHelpers.h"
#include "ChainVerification.h"
#include "ConsentProtocol.h"
#include "LocalMessage.h"
#include "Locks.h"
#include "Merkle.h"
#include "Note.h"
#include "PolicyEntityPayload.h"
#include "consentry/engine/DecisionStore.h"

using consentry::common::Mutex;
using consentry::common::MutexLock;

namespace consentry::engine {

// Writes UTC in a fixed width of 24 characters, so that times compare as text in the order they
// happened. 1500 ms after the epoch gives 1970-01-01T00:00:01.500Z.
std::string recordTime(std::chrono::system_clock::time_point now)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    // gmtime_r() fills the caller's own struct, where gmtime() would share one between threads.
    gmtime_r(&seconds, &utc);
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(milliseconds));
    return text;
}

// Takes only the exact form recordTime() writes, and leaves `milliseconds` untouched when it
// returns false.
bool recordTimeMilliseconds(const std::string& time, std::int64_t& milliseconds)
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
    char zone = 0;
    int consumed = 0;
    // %n is not counted among the conversions, hence 8 and not 9. The length and `consumed`
    // together rule out anything before, after or missing from the 24 characters.
    if (time.size() != 24 ||
        std::sscanf(time.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c%n", &year, &month, &day, &hour, &minute, &second,
                    &millisecond, &zone, &consumed) != 8 ||
        consumed != 24 || zone != 'Z') {
        return false;
    }
    std::tm utc{};
    // struct tm counts years from 1900 and months from 0.
    utc.tm_year = year - 1900;
    utc.tm_mon = month - 1;
    utc.tm_mday = day;
    utc.tm_hour = hour;
    utc.tm_min = minute;
    utc.tm_sec = second;
    // timegm() reads the fields as UTC, where mktime() would apply the machine's time zone. It
    // also carries days over: 31 February 2027 becomes 3 March, which the comparison below then
    // refuses.
    const std::int64_t read = static_cast<std::int64_t>(::timegm(&utc)) * 1000 + millisecond;
    // Only what recordTime() writes back the same (no 31 February).
    if (recordTime(std::chrono::system_clock::time_point(std::chrono::milliseconds(read))) != time) {
        return false;
    }
    milliseconds = read;
    return true;
}

// The lenient reading: first the exact form, then whatever ISO 8601 form Qt can parse, and nullopt
// when neither fits.
std::optional<std::int64_t> recordTimeMillisecondsOf(const std::string& time)
{
    std::int64_t milliseconds = 0;
    if (recordTimeMilliseconds(time, milliseconds)) {
        return milliseconds;
    }
    QDateTime when = QDateTime::fromString(QString::fromStdString(time), Qt::ISODateWithMs);
    if (!when.isValid()) {
        return std::nullopt;
    }
    // Qt takes a time without a zone as local. Setting the spec keeps the clock's digits and
    // changes only their meaning, so 09:00:00 is read as 09:00 UTC whatever zone the machine is
    // in.
    if (when.timeSpec() == Qt::LocalTime) {
        when.setTimeSpec(Qt::UTC);
    }
    return when.toMSecsSinceEpoch();
}

namespace {

std::string utcNow()
{
    return recordTime(std::chrono::system_clock::now());
}

}  // namespace

// Packs the choices into one field with a NUL between them: "Allow" and "Deny" give 10 bytes. A
// choice must hold no NUL itself, or it would be read back as two. The result is part of the
// canonical record, so the separator cannot change without changing hashes.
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

// The reverse of joinedChoices(). An empty field means no choices; otherwise there is one more
// choice than there are NULs, so two NULs in a row give an empty choice between them.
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
        // May equal the field's length after a NUL at the very end; substr() accepts that and
        // gives a last, empty choice.
        start = end + 1;
    }
}

// The bytes that `recordHash` and the leaf in the tree are computed from. The hash itself is
// therefore not among the fields, while `previousHash` is, and that is what chains the records.
// The fields, their order and the first line must stay as they are, or records already stored no
// longer verify.
std::string ConsentReceipt::canonicalRecord() const
{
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
    // The length in bytes goes before each field, as in "5:Allow". Without it, bytes could move
    // from one field to the next unnoticed: "ab" and "c" would read like "a" and "bc".
    const auto add = [&record](const std::string& field) {
        record += std::to_string(field.size());
        record += ':';
        record += field;
        record += '\n';
    };
    for (const std::string* field : fields) {
        add(*field);
    }
    // Fields that came with a later version are added at the end, and only from that version on,
    // so that an older record still gives the bytes it was hashed from. A new field needs a new
    // version and a condition of its own.
    if (recordVersion >= 4) {
        add(lifetime);
    }
    if (recordVersion >= 5) {
        add(labelsSha256);
    }
    return record;
}

namespace {

// These two also fill the lists of a new ConsentReceipts, so eventFor() and defaultEventFor()
// agree until setEvents() is called.
const char* const defaultGiven = "Allow";
const char* const defaultRefused = "Deny";
const char* const scripted = "fixed";

}  // namespace

// Needs no ConsentReceipts, and so knows nothing of lists set with setEvents(). The match is
// exact: "allow" in lower case counts as answered, not as given.
std::string defaultEventFor(const std::string& answer)
{
    return answer == consentry::protocol::undecided ? events::dismissed
           : answer == defaultGiven                 ? events::given
           : answer == defaultRefused               ? events::refused
                                                    : events::answered;
}

// Derives who answered from how. A fixed answer and a standing preference are named as their own
// actor; every other method, known or not, is put down to a person. The suffix is cut off first,
// since with it neither comparison would match.
std::string actorFor(const std::string& method)
{
    // The host's claim of a person's request changes how, not who.
    const std::string how =
        claimedAsPersonsRequest(method) ? method.substr(0, method.size() - std::strlen(userInitiatedSuffix)) : method;
    return how == scripted ? scripted : how == standingPreference ? standingPreference : "person";
}

struct CONSENTRY_ENGINE_NO_EXPORT ReceiptParties::Private {
    std::string controller;
    std::string controllerContact;
    std::string jurisdiction;
    std::map<std::string, std::string> purposes;
};

ReceiptParties::ReceiptParties() : d(std::make_unique<Private>()) {}
// A copy gets a Private of its own, so a later change to either one does not show in the other.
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
ReceiptParties& ReceiptParties::setPurpose(const std::string& policyName, std::string purpose)
{
    // A second purpose for the same policy replaces the first.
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
// Returned by value, because a policy without a purpose has no stored string to refer to; it gives
// an empty one.
std::string ReceiptParties::purposeOf(const std::string& policyName) const
{
    const auto found = d->purposes.find(policyName);
    return found == d->purposes.end() ? std::string() : found->second;
}

struct CONSENTRY_ENGINE_NO_EXPORT ConsentReceipts::Private {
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
        // Looked up by policy name, so `policyName` must be set before a receipt is stamped, or
        // its purpose is not found.
        receipt.purpose = parties.purposeOf(receipt.policyName);
    }

    // Held by reference and not owned: the ledger must outlive this object.
    ReceiptLedger& ledger;
    const std::string application;
    const std::string applicationVersion;
    const ReceiptParties parties;
    // Guards the two answer lists alone. The application, its version and the parties are const
    // after construction and are read without it.
    mutable Mutex mutex;
    std::vector<std::string> given CONSENTRY_GUARDED_BY(mutex){defaultGiven};
    std::vector<std::string> refused CONSENTRY_GUARDED_BY(mutex){defaultRefused};

    // `written`, after the entry of `receipt` went to the system journal
    // when it was recorded.
    // The receipt of a person's withdrawal through `method`.
    ConsentReceipt withdrawal(const std::string& policyName, const std::string& method)
    {
        // No text or answer is filled in: a withdrawal answers no question. The actor is set
        // outright and not derived from `method`, as actorFor() would do.
        ConsentReceipt receipt;
        receipt.policyName = policyName;
        receipt.event = events::withdrawn;
        receipt.actor = "person";
        receipt.method = method;
        stamp(receipt);
        return receipt;
    }

    static Status journaled(Status written, const ConsentReceipt& receipt)
    {
        // The journal comes after the ledger, so it gets no entry for a receipt that was not
        // written. The returned Status is the ledger's and says nothing of the journal.
        if (written.ok()) {
            journal::sendReceipt(receipt);
        }
        return written;
    }
};

ConsentReceipts::ConsentReceipts(ReceiptLedger& ledger, std::string application, std::string applicationVersion,
                                 ReceiptParties parties)
    : d(std::make_unique<Private>(ledger, std::move(application), std::move(applicationVersion), std::move(parties)))
{
    // The name is read from `d` because the parameter has been moved from by now.
    ledger.noteApplication(d->application);
}

ConsentReceipts::~ConsentReceipts() = default;

void ConsentReceipts::setEvents(std::vector<std::string> givenAnswers, std::vector<std::string> refusedAnswers)
{
    // Both lists change under one lock, so that eventFor() never judges an answer by a new list
    // and an old one.
    MutexLock lock(d->mutex);
    d->given = std::move(givenAnswers);
    d->refused = std::move(refusedAnswers);
}

std::string ConsentReceipts::eventFor(const std::string& answer) const
{
    // Comes before the lists, so no list can turn an undecided answer into one given or refused.
    if (answer == consentry::protocol::undecided) {
        return events::dismissed;
    }
    MutexLock lock(d->mutex);
    const auto listed = [&](const std::vector<std::string>& answers) {
        return std::find(answers.begin(), answers.end(), answer) != answers.end();
    };
    // An answer on both lists counts as given, and one on neither as answered.
    return listed(d->given) ? events::given : listed(d->refused) ? events::refused : events::answered;
}

std::string ConsentReceipt::sha256Hex(const std::string& bytes)
{
    // OpenSSL's SHA-256, on the CPU's SHA instructions: every record is
    // hashed twice as it is written and as it is verified.
    return tlog::hexEncode(tlog::sha256(bytes));
}

// Records the receipt first and posts the answer second, so that no answer goes out on the bus
// without a receipt behind it. The policy name and the text are taken from the request itself and
// not from the caller.
Status ConsentReceipts::answer(const LocalMessage& request, const std::string& answer,
                               const std::vector<std::string>& choices, const std::string& method,
                               const std::string& language, const std::string& lifetime, const std::string* labelsShown)
{
    // Null for a request with no payload as well as for one with a payload of another type; both
    // are refused before anything is recorded.
    const auto payload = boost::dynamic_pointer_cast<PolicyEntityPayload>(request.getPayload());
    if (!payload) {
        return Status(Status::Code::Unavailable, "not a consent request: no policy payload");
    }
    ConsentReceipt receipt;
    receipt.policyName = payload->getPolicyName();
    receipt.language = language;
    const std::string text = payload->getMessageText();
    receipt.textSha256 = ConsentReceipt::sha256Hex(text);
    receipt.choices = choices;
    receipt.answer = answer;
    receipt.event = eventFor(answer);
    receipt.actor = actorFor(method);
    receipt.method = method;
    receipt.lifetime = lifetime;
    // Without labels the hash stays empty, and the verification then looks for none.
    if (labelsShown != nullptr) {
        receipt.labelsSha256 = ConsentReceipt::sha256Hex(*labelsShown);
    }
    // The text and labels go along with the receipt, because the verification fails a receipt
    // whose text or labels are not kept under the hash it names.
    if (Status recorded = record(std::move(receipt), &text, labelsShown); !recorded.ok()) {
        return recorded;
    }
    // The receipt stays recorded when the post fails. PostRefused tells the caller so; calling
    // answer() again would add a second receipt with its own identifier.
    if (consentry::postConsentAnswer(request, answer) != 0) {
        return Status(Status::Code::PostRefused, "the receipt was recorded, but the bus refused the answer");
    }
    return Status();
}

// Removing the value and writing the receipt are one call to the ledger, not two steps that could
// be parted here.
Status ConsentReceipts::withdraw(const std::string& policyName, const std::string& method)
{
    ConsentReceipt receipt = d->withdrawal(policyName, method);
    return d->journaled(d->ledger.removeValueWithReceipt(consentry::protocol::policyKey(policyName), receipt), receipt);
}

// Withdraws in slices of 256 with a pause between: 600 names make slices of 256, 256 and 88 and
// two pauses. A failure ends it, and the slices before it stay withdrawn; `withdrawn`, called
// after each one written, is how the caller knows which. When it returns false the rest is left
// alone and the Status is still ok.
Status withdrawInSlices(ConsentReceipts& receipts, const std::vector<std::string>& policyNames,
                        const std::string& method,
                        const std::function<bool(const std::vector<std::string>& slice)>& withdrawn)
{
    // A hundred withdrawals take about 7 ms here; the pause is longer than
    // the store's busy wait sleeps between tries, so that a waiting program
    // gets its turn.
    constexpr std::size_t perSlice = 256;
    constexpr std::chrono::milliseconds pause(15);
    for (std::size_t done = 0; done < policyNames.size();) {
        if (done != 0) {
            std::this_thread::sleep_for(pause);
        }
        const std::size_t end = std::min(policyNames.size(), done + perSlice);
        const std::vector<std::string> slice(policyNames.begin() + static_cast<std::ptrdiff_t>(done),
                                             policyNames.begin() + static_cast<std::ptrdiff_t>(end));
        if (Status status = receipts.withdrawAll(slice, method); !status.ok()) {
            return status;
        }
        done = end;
        if (withdrawn && !withdrawn(slice)) {
            break;
        }
    }
    return Status();
}

// Hands all the withdrawals to the ledger in one call, each with a receipt, identifier and time of
// its own. A name listed twice gets two receipts.
Status ConsentReceipts::withdrawAll(const std::vector<std::string>& policyNames, const std::string& method)
{
    std::vector<std::pair<std::string, ConsentReceipt>> withdrawals;
    for (const std::string& policyName : policyNames) {
        withdrawals.emplace_back(consentry::protocol::policyKey(policyName), d->withdrawal(policyName, method));
    }
    Status written = d->ledger.removeValuesWithReceipts(withdrawals);
    // One Status covers the whole list, so the journal gets either an entry for every withdrawal
    // or none.
    if (written.ok()) {
        for (const auto& withdrawal : withdrawals) {
            journal::sendReceipt(withdrawal.second);
        }
    }
    return written;
}

// Ends a stored decision with a receipt that carries its text hash and value, so the record says
// what ended; `reason` takes the place of the method. The time the decision was set goes to the
// ledger too and tells this decision apart from another under the same key.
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

// Only adds a receipt and removes no value. The text is given by its hash alone, with null for the
// bytes, so the verification will need that text to be kept already.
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

// The receipt is a copy, since stamping overwrites its identifier, version, time, application and
// parties.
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

// Hands over one receipt at a time, where history() gathers them all in a vector first.
Status ConsentReceipts::eachReceipt(const std::string& policyName,
                                    const std::function<bool(const ConsentReceipt&)>& visit) const
{
    return d->ledger.walkReceipts(policyName, visit);
}

// Asks the ledger's index when it has one and otherwise walks every receipt of the policy, holding
// no more than `most` at once.
Status ConsentReceipts::newest(const std::string& policyName, std::size_t most,
                               std::vector<ConsentReceipt>& found) const
{
    found.clear();
    if (auto* const index = dynamic_cast<ReceiptIndex*>(&d->ledger)) {
        return index->readNewestReceipts(policyName, most, found);
    }
    // The last `most` kept in a ring as the walk goes, then put in order.
    std::size_t seen = 0;
    const Status walked = d->ledger.walkReceipts(policyName, [&](const ConsentReceipt& receipt) {
        // Stops before the remainder below could divide by 0.
        if (most == 0) {
            return false;
        }
        if (found.size() < most) {
            found.push_back(receipt);
        } else {
            // Overwrites the oldest one held. With `most` 3 and receipts 1 to 5, the slots go from
            // 1, 2, 3 to 4, 2, 3 and then 4, 5, 3.
            found[seen % most] = receipt;
        }
        ++seen;
        return true;
    });
    // The oldest then stands at `seen` % `most`. In that example 5 % 3 is 2, and rotating there
    // gives 3, 4, 5, in the order of the walk. Up to `most` receipts are in order already.
    if (seen > most) {
        std::rotate(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(seen % most), found.end());
    }
    return walked;
}

ReceiptLedger& ConsentReceipts::ledger() const
{
    return d->ledger;
}

// The hash read here can be noted elsewhere and given to verify() later, which then requires a
// record with that hash in the chain.
Status ConsentReceipts::head(std::string& recordHash, std::size_t& receipts) const
{
    return d->ledger.readHead(recordHash, receipts);
}

Status ConsentReceipts::verify(ReceiptVerification& verification) const
{
    // An empty head means that none is looked for; the chain is then held only against itself and
    // the ledger's own tree and numbering.
    return verifyChain(d->ledger, verification, std::string(), {});
}

Status ConsentReceipts::verify(ReceiptVerification& verification, const std::string& head) const
{
    return verifyChain(d->ledger, verification, head, {});
}

Status ConsentReceipts::verify(ReceiptVerification& verification, const std::string& head,
                               const std::vector<TreeHead>& witnessed) const
{
    return verifyChain(d->ledger, verification, head, witnessed);
}

}  // namespace consentry::engine
