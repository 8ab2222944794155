// ConsentReceipts: the record of what a person was shown and what they
// answered, kept in the same SQLite database as the decisions.
//
// A user-interface component calls answer() with the request it is
// answering: the receipt is committed first and only then is the answer
// posted, so no decision made through it lacks its receipt. Each receipt
// names its event (given, refused, dismissed, withdrawn, expired), its
// lifetime (a grant for this time only is "once"), who made it, and
// the exact bytes of the consent text, which are kept once under their
// SHA-256 so that what was shown can be reproduced after the message file
// changed or went. withdraw() removes a decision and appends its
// "withdrawn" receipt in one transaction.
//
// The receipts are only ever appended to (the database refuses updates and
// deletions), and each carries the SHA-256 of the receipt before it, so
// that verify() finds a receipt that was changed, removed, reordered or
// inserted by someone who went around the store. Anyone who can write the
// file can still build a whole new chain: an export kept elsewhere, or the
// chain's head written to a log, anchors it.
//
// The answer is posted through the host's MessageDispatcher, whichever host
// the process has.
//
// Thread safety: every operation may be called from any thread; the store's
// connection serves them in turn.
#ifndef CONSENTRY_SQLITESTORE_CONSENTRECEIPTS_H
#define CONSENTRY_SQLITESTORE_CONSENTRECEIPTS_H

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "consentry/sqlitestore/SqliteStoreExport.h"

class LocalMessage;

namespace sqlitestore {

class SqliteConfigurationManager;
struct StoredValue;

// The events a receipt records.
namespace events {
inline constexpr const char* given = "given";
inline constexpr const char* refused = "refused";
inline constexpr const char* dismissed = "dismissed";  // Esc, closing, end of input: no decision
inline constexpr const char* withdrawn = "withdrawn";
inline constexpr const char* answered = "answered";  // an answer the host named no event for
inline constexpr const char* expired = "expired";    // a decision outlived its validity, or its text changed
}  // namespace events

// How long a given consent lasts, when not until it is withdrawn.
namespace lifetimes {
inline constexpr const char* lasting = "";
inline constexpr const char* once = "once";  // for this time only: the decision is not stored
}  // namespace lifetimes

// What an expired receipt names as its method: why the decision expired.
namespace expiries {
inline constexpr const char* validity = "validity";        // older than the host's validity for it
inline constexpr const char* textChanged = "text-changed";  // given on a text that has changed since
}  // namespace expiries

struct SQLITESTORE_EXPORT ConsentReceipt {
    std::string receiptId;             // a random UUID
    int schemaVersion = 4;             // of the record's encoding (2: brought up from a version-2 store)
    std::string time;                  // UTC, to the millisecond: 2026-12-22T19:48:01.050Z
    std::string policyName;            // bytes, as the request carried it
    std::string language;              // the consent text's language folder
    std::string textSha256;            // hex SHA-256 of the consent text's exact bytes ("" for a withdrawal)
    std::vector<std::string> choices;  // offered, in order; none holds a NUL
    std::string answer;                // the value sent back ("Prompt" for none; "" for a withdrawal)
    std::string event;                 // see events
    std::string actor;                 // who made it: "person", or "fixed" for a scripted answer
    std::string method;                // how: "dialog", "console", "fixed", or the host's word for a withdrawal
    std::string application;           // the answering application's name
    std::string applicationVersion;
    std::string controller;  // the party that asks for consent, as the host names it
    std::string controllerContact;
    std::string jurisdiction;
    std::string purpose;       // what the policy's consent is for, as the host says it
    std::string previousHash;  // recordHash of the receipt before (64 zeros for the first)
    std::string recordHash;    // SHA-256 of canonicalRecord()
    std::string lifetime;      // see lifetimes; recorded from version 4

    // The documented encoding the chain hashes: the line
    // "consentry-receipt\n", then each field above from receiptId to
    // previousHash, in that order, as its length in bytes in decimal, ":",
    // its bytes and "\n" (the choices as one field, joined by NUL bytes;
    // schemaVersion in decimal); from version 4, then lifetime the same way.
    std::string canonicalRecord() const;
};

// The host's side of every receipt: who asks, and where.
struct SQLITESTORE_EXPORT ReceiptParties {
    std::string controller;
    std::string controllerContact;
    std::string jurisdiction;
    // What each policy's consent is for; none for a policy not listed.
    std::map<std::string, std::string> purposes;
};

// What verify() found.
struct SQLITESTORE_EXPORT ReceiptVerification {
    bool intact = true;
    std::size_t receipts = 0;  // how many were walked
    std::size_t texts = 0;     // how many stored texts were checked
    std::string head;          // recordHash of the last receipt (64 zeros for none)
    std::size_t position = 0;  // with !intact: the 1-based position of the first bad receipt
    std::string receiptId;     // and its identifier
    std::string problem;       // and what is wrong with it
};

class SQLITESTORE_EXPORT ConsentReceipts {
public:
    // The store must outlive this object. The application's name and version
    // and the parties go into every receipt.
    ConsentReceipts(SqliteConfigurationManager& store, std::string application, std::string applicationVersion,
                    ReceiptParties parties = ReceiptParties());

    // Which answers count as a given and which as a refused consent (by
    // default Allow and Deny). "Prompt" is always dismissed; any other
    // answer is recorded as "answered".
    void setEvents(std::vector<std::string> givenAnswers, std::vector<std::string> refusedAnswers);
    std::string eventFor(const std::string& answer) const;

    // Commits a receipt for `request` (a "GetPolicyConsent" with a
    // PolicyEntityPayload), with the consent text's bytes, and then posts the
    // "PolicyConsentResponse" with `answer` to its sender topic. The actor is
    // "fixed" for the method "fixed", else "person". 0 when both were done;
    // 1 when the receipt could not be committed, in which case nothing was
    // posted and lastError() says why; 2 when the receipt was committed but
    // the post was refused.
    // `lifetime` (see lifetimes) goes into the receipt.
    int answer(const LocalMessage& request, const std::string& answer, const std::vector<std::string>& choices,
               const std::string& method, const std::string& language,
               const std::string& lifetime = lifetimes::lasting);

    // Removes the policy's decision and appends its "withdrawn" receipt, by
    // a person through `method`, in one transaction. 0 once committed (also
    // when no decision was stored); 1 when not, with lastError() saying why.
    int withdraw(const std::string& policyName, const std::string& method);

    // Records that `decision`, the policy's stored decision, expired
    // (`reason`: see expiries), and removes it, in one transaction, only
    // while the policy still holds that decision: 0 once committed; 3 when
    // it holds another by now (another process recorded it, or the person
    // answered again), and nothing was written; 1 when the store could not
    // write (lastError()).
    int expire(const std::string& policyName, const StoredValue& decision, const std::string& reason);
    // Appends one receipt, with `text` as its consent text's bytes when
    // given; its identifier, time, application, parties and chain are
    // stamped here. 0 once committed.
    int record(ConsentReceipt receipt, const std::string* text = nullptr);
    // The receipts of `policyName` (of every policy when empty), oldest
    // first. 0, or 2 when they could not be read.
    int history(const std::string& policyName, std::vector<ConsentReceipt>& receipts) const;
    // The exact bytes of the consent text with this SHA-256. 0 found; 1 not
    // kept; 2 when it could not be read.
    int text(const std::string& sha256, std::string& bytes) const;
    // Walks the chain and the stored texts. 0 when they could be read (see
    // `result`), 2 when not.
    int verify(ReceiptVerification& result) const;

    std::string lastError() const;

    static std::string sha256Hex(const std::string& bytes);

private:
    SQLITESTORE_NO_EXPORT int setError(int result) const;
    // Its identifier, record version, time, application and parties.
    SQLITESTORE_NO_EXPORT void stamp(ConsentReceipt& receipt) const;

    SqliteConfigurationManager& store;
    const std::string application;
    const std::string applicationVersion;
    const ReceiptParties parties;
    mutable std::mutex mutex;
    std::vector<std::string> given{"Allow"};
    std::vector<std::string> refused{"Deny"};
    mutable std::string error;
};

}  // namespace sqlitestore

#endif
