/*
 * Builds the receipts that document what happened to a consent decision, hands them to the store,
 * and checks the stored chain. An answer, a withdrawal and an expiry each fill in their own
 * fields, then stamp() adds the id, time and host details before the store is called. Receipts are
 * linked by hashes over canonicalRecord(), which verify() computes again from what the store
 * returns. One mutex guards the answer lists and the last error text, which the methods share.
 */
#include "consentry/sqlitestore/ConsentReceipts.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>

#include <QByteArray>
#include <QCryptographicHash>
#include <QUuid>
#include <boost/shared_ptr.hpp>

#include "BusHelpers.h"
#include "ConsentProtocol.h"
#include "LocalMessage.h"
#include "PolicyEntityPayload.h"
#include "SqliteSupport.h"
#include "consentry/sqlitestore/SqliteConfigurationManager.h"

namespace sqlitestore {

namespace {

std::string utcNow()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Taken from the same clock reading as the seconds, so the two belong together; 42 ms past the
    // second is written as ".042Z".
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(milliseconds));
    return text;
}

}  // namespace

// The byte sequence that a receipt's hash covers. Each field is preceded by its length in bytes,
// so text cannot move between fields unnoticed: "ab" and "c" give "2:ab" and "1:c", while "a" and
// "bc" give "1:a" and "2:bc". Changing the order, the heading or the format would make verify()
// reject receipts already stored.
std::string ConsentReceipt::canonicalRecord() const
{
    // Named variables, because the array below holds pointers that must stay valid until the loop
    // has run.
    const std::string choicesField = support::joinedChoices(choices);
    const std::string version = std::to_string(schemaVersion);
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
    // Decided by the receipt's own version, not the current one: a version 3 receipt was hashed
    // without this field and must give the same bytes again.
    if (schemaVersion >= 4) {
        add(lifetime);
    }
    return record;
}

ConsentReceipts::ConsentReceipts(SqliteConfigurationManager& theStore, std::string theApplication,
                                 std::string theApplicationVersion, ReceiptParties theParties)
    : store(theStore),
      application(std::move(theApplication)),
      applicationVersion(std::move(theApplicationVersion)),
      parties(std::move(theParties))
{}

void ConsentReceipts::setEvents(std::vector<std::string> givenAnswers, std::vector<std::string> refusedAnswers)
{
    std::lock_guard<std::mutex> lock(mutex);
    given = std::move(givenAnswers);
    refused = std::move(refusedAnswers);
}

// "Prompt" counts as dismissed whatever the lists hold. An answer in both lists counts as given,
// and one in neither is merely answered.
std::string ConsentReceipts::eventFor(const std::string& answer) const
{
    if (answer == "Prompt") {
        return events::dismissed;
    }
    std::lock_guard<std::mutex> lock(mutex);
    const auto listed = [&](const std::vector<std::string>& answers) {
        return std::find(answers.begin(), answers.end(), answer) != answers.end();
    };
    return listed(given) ? events::given : listed(refused) ? events::refused : events::answered;
}

std::string ConsentReceipts::sha256Hex(const std::string& bytes)
{
    // The size is passed explicitly so that NUL bytes inside the data are hashed too. The result
    // is 64 lowercase hex digits.
    return QCryptographicHash::hash(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())),
                                    QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

// Records first and posts second, so no answer goes out without its receipt. Returns 0 when both
// succeeded, 1 when nothing was posted because the payload or the recording failed, and 2 when the
// receipt is stored but the answer could not be posted.
int ConsentReceipts::answer(const LocalMessage& request, const std::string& answer,
                            const std::vector<std::string>& choices, const std::string& method,
                            const std::string& language, const std::string& lifetime)
{
    const auto payload = boost::dynamic_pointer_cast<PolicyEntityPayload>(request.getPayload());
    if (!payload) {
        std::lock_guard<std::mutex> lock(mutex);
        error = "not a consent request: no policy payload";
        return 1;
    }
    ConsentReceipt receipt;
    receipt.policyName = payload->getPolicyName();
    receipt.language = language;
    const std::string text = payload->getMessageText();
    receipt.textSha256 = sha256Hex(text);
    receipt.choices = choices;
    receipt.answer = answer;
    receipt.event = eventFor(answer);
    receipt.actor = method == "fixed" ? "fixed" : "person";
    receipt.method = method;
    receipt.lifetime = lifetime;
    // The text goes along with the receipt that carries its hash, since verify() later needs both.
    if (record(std::move(receipt), &text) != 0) {
        return 1;
    }
    return consentry::postConsentAnswer(request, answer) == 0 ? 0 : 2;
}

namespace {

std::string newReceiptId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

}  // namespace

// Overwrites the fields that are the same for every kind of event. The hashes are left alone, and
// a purpose is set only when one is configured for the policy, so policyName must be filled in
// beforehand.
void ConsentReceipts::stamp(ConsentReceipt& receipt) const
{
    receipt.receiptId = newReceiptId();
    receipt.schemaVersion = SqliteConfigurationManager::schemaVersion;
    receipt.time = utcNow();
    receipt.application = application;
    receipt.applicationVersion = applicationVersion;
    receipt.controller = parties.controller;
    receipt.controllerContact = parties.controllerContact;
    receipt.jurisdiction = parties.jurisdiction;
    if (const auto purpose = parties.purposes.find(receipt.policyName); purpose != parties.purposes.end()) {
        receipt.purpose = purpose->second;
    }
}

int ConsentReceipts::withdraw(const std::string& policyName, const std::string& method)
{
    ConsentReceipt receipt;
    receipt.policyName = policyName;
    receipt.event = events::withdrawn;
    receipt.actor = "person";
    receipt.method = method;
    stamp(receipt);
    // Value and receipt go to the store in one call. The receipt names no consent text, so
    // verify() skips the text check for it.
    return setError(store.removeValueWithReceipt(consentry::protocol::policyKey(policyName), receipt));
}

int ConsentReceipts::expire(const std::string& policyName, const StoredValue& decision, const std::string& reason)
{
    ConsentReceipt receipt;
    receipt.policyName = policyName;
    receipt.textSha256 = decision.textSha256;
    receipt.answer = decision.value;
    receipt.event = events::expired;
    // Nobody answered: the host's rule ended the decision.
    receipt.actor = "host";
    receipt.method = reason;
    stamp(receipt);
    // Passes the time at which the decision was set, so the store can tell it from a later one for
    // the same policy.
    const int result = store.removeValueSetAtWithReceipt(consentry::protocol::policyKey(policyName),
                                                         decision.setAtMilliseconds, receipt);
    // A result of 3 is handed on without touching the error text; lastError() then still tells of
    // an earlier call.
    return result == 3 ? 3 : setError(result);
}

int ConsentReceipts::record(ConsentReceipt receipt, const std::string* text)
{
    stamp(receipt);
    return setError(store.appendReceipt(receipt, text));
}

int ConsentReceipts::history(const std::string& policyName, std::vector<ConsentReceipt>& receipts) const
{
    return setError(store.receipts(policyName, receipts));
}

int ConsentReceipts::text(const std::string& sha256, std::string& bytes) const
{
    const int result = store.consentText(sha256, bytes);
    // Only 2 is treated as an error here; other results are returned with the error text
    // unchanged.
    return result == 2 ? setError(2) : result;
}

// Returns 0 when the check could be carried out, even if it found damage, which `result` then
// describes; 2 means the store could not be read.
int ConsentReceipts::verify(ReceiptVerification& result) const
{
    result = ReceiptVerification();
    // Stands in for the predecessor's hash at the first receipt, and stays the head when there are
    // no receipts or one fails.
    result.head = std::string(64, '0');
    std::vector<ConsentReceipt> receipts;
    std::vector<std::pair<std::string, std::string>> texts;
    if (store.receiptsAndTexts(receipts, texts) != 0) {
        return setError(2);
    }
    const auto fail = [&](std::size_t index, std::string problem) {
        result.intact = false;
        // Positions count from 1, so the receipt at index 0 is reported as 1.
        result.position = index + 1;
        result.receiptId = receipts[index].receiptId;
        result.problem = std::move(problem);
    };
    std::map<std::string, std::string> kept(texts.begin(), texts.end());
    result.texts = kept.size();
    std::string previous = result.head;
    // Stops at the first problem. If the third of five receipts is missing, the former fourth sits
    // at index 2, its previousHash does not match the second's hash, and position 3 is reported.
    for (std::size_t i = 0; i < receipts.size() && result.intact; ++i) {
        const ConsentReceipt& receipt = receipts[i];
        result.receipts = i + 1;
        if (receipt.previousHash != previous) {
            fail(i, "the receipt before it is not the one it was chained to (removed, reordered or inserted)");
        } else if (sha256Hex(receipt.canonicalRecord()) != receipt.recordHash) {
            // Receipts before version 3, and those without a text hash, are not required to have a
            // kept text.
            fail(i, "its fields were changed since it was recorded");
        } else if (receipt.schemaVersion >= 3 && !receipt.textSha256.empty()) {
            const auto text = kept.find(receipt.textSha256);
            if (text == kept.end()) {
                fail(i, "the consent text it was answered on is no longer kept");
            } else if (sha256Hex(text->second) != receipt.textSha256) {
                fail(i, "the consent text kept for it was changed");
            }
        }
        previous = receipt.recordHash;
    }
    if (result.intact) {
        result.head = previous;
        // A kept text that no receipt names is checked as well.
        for (const auto& [sha256, bytes] : kept) {
            // A mismatch here belongs to no receipt checked above, so position and receiptId keep
            // their initial values.
            if (sha256Hex(bytes) != sha256) {
                result.intact = false;
                result.problem = "the consent text kept under " + sha256 + " was changed";
                break;
            }
        }
    }
    return 0;
}

// Success clears the error text, other results copy the store's. The result is passed through so
// callers can return it directly; they must not hold the mutex, which is locked here.
int ConsentReceipts::setError(int result) const
{
    std::lock_guard<std::mutex> lock(mutex);
    error = result == 0 ? std::string() : store.lastError();
    return result;
}

std::string ConsentReceipts::lastError() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return error;
}

}  // namespace sqlitestore
