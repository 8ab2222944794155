// The check of stored decisions against their consent receipts: for each
// decision, whether a receipt backs it and whether the consent text the
// person answered on still reads the same.
#ifndef CONSENTRY_SQLITESTORE_RECEIPTCHECK_H
#define CONSENTRY_SQLITESTORE_RECEIPTCHECK_H

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "consentry/sqlitestore/ConsentReceipts.h"
#include "consentry/sqlitestore/SqliteStoreExport.h"

namespace sqlitestore {

struct SQLITESTORE_EXPORT ReceiptFinding {
    enum class Kind {
        Backed,               // the latest receipt answered the stored value on the text that reads now
        NoReceipt,            // the policy has no receipt at all
        LatestAnsweredOther,  // the latest receipt answered something else
        TextUnreadable,       // backed, but its consent text can no longer be read
        TextChanged,          // backed, but its consent text reads differently now
    };
    std::string policyName;
    std::string value;  // the stored decision
    Kind kind = Kind::NoReceipt;
    std::optional<ConsentReceipt> receipt;  // the policy's latest receipt, when it has one
};

// The consent text that would be shown now for a policy in a language;
// false when it cannot be read.
using CurrentText = std::function<bool(const std::string& policyName, const std::string& language, std::string& bytes)>;

// One finding per decision (policy name, value), in the order given.
// `receipts` holds every receipt of those policies, oldest first.
SQLITESTORE_EXPORT std::vector<ReceiptFinding> checkReceipts(
    const std::vector<std::pair<std::string, std::string>>& decisions, const std::vector<ConsentReceipt>& receipts,
    const CurrentText& currentText);

// The consent texts below `dataDirectory` (which ends in "/"), found and read
// by the same rule as the service's: locale/<language>/<name>.msg, nothing
// outside the folder, the text cut at its first NUL.
SQLITESTORE_EXPORT CurrentText consentTextsIn(const std::string& dataDirectory);

}  // namespace sqlitestore

#endif
