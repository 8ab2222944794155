// ConsentReceipts: the record of what a person was shown and what they
// answered, kept in the same SQLite database as the decisions.
//
// A user-interface component calls answer() with the request it is
// answering: the receipt is committed first and only then is the answer
// posted, so no decision made through it lacks its receipt. The receipts
// table is only ever appended to (the database itself refuses updates and
// deletions), and removing a decision leaves its receipts: they are the
// history.
//
// The answer is posted through the host's MessageDispatcher, whichever host
// the process has.
//
// Thread safety: every operation may be called from any thread; the store's
// connection serves them in turn.
#ifndef CONSENTRY_SQLITESTORE_CONSENTRECEIPTS_H
#define CONSENTRY_SQLITESTORE_CONSENTRECEIPTS_H

#include <mutex>
#include <string>
#include <vector>

#include "consentry/sqlitestore/SqliteStoreExport.h"

class LocalMessage;

namespace sqlitestore {

class SqliteConfigurationManager;

struct SQLITESTORE_EXPORT ConsentReceipt {
    std::string time;                  // UTC, to the millisecond: 2026-12-22T19:48:01.050Z
    std::string policyName;            // bytes, as the request carried it
    std::string language;              // the consent text's language folder
    std::string textSha256;            // hex SHA-256 of the consent text's exact bytes
    std::vector<std::string> choices;  // offered, in order; none holds a NUL
    std::string answer;                // the value sent back ("Prompt" for none)
    std::string method;                // how it was given: "dialog", "console", "fixed"
    std::string application;           // the answering application's name
    std::string applicationVersion;
};

class SQLITESTORE_EXPORT ConsentReceipts {
public:
    // The store must outlive this object. The application's name and version
    // go into every receipt.
    ConsentReceipts(SqliteConfigurationManager& store, std::string application, std::string applicationVersion);

    // Commits a receipt for `request` (a "GetPolicyConsent" with a
    // PolicyEntityPayload) and then posts the "PolicyConsentResponse" with
    // `answer` to its sender topic. 0 when both were done; 1 when the receipt
    // could not be committed, in which case nothing was posted and
    // lastError() says why; 2 when the receipt was committed but the post
    // was refused.
    int answer(const LocalMessage& request, const std::string& answer, const std::vector<std::string>& choices,
               const std::string& method, const std::string& language);

    // Appends one receipt; its time is stamped now. 0 once committed.
    int record(ConsentReceipt receipt);
    // The receipts of `policyName` (of every policy when empty), oldest
    // first. 0, or 2 when they could not be read. A store of an older
    // schema, opened read-only, has none.
    int history(const std::string& policyName, std::vector<ConsentReceipt>& receipts) const;

    std::string lastError() const;

    static std::string sha256Hex(const std::string& bytes);

private:
    SqliteConfigurationManager& store;
    const std::string application;
    const std::string applicationVersion;
    mutable std::mutex mutex;
    mutable std::string error;
};

}  // namespace sqlitestore

#endif
