// The check of stored decisions against their consent receipts: for each
// decision, whether a receipt backs it and whether the consent text the
// person answered on still reads the same.
#ifndef CONSENTRY_ENGINE_RECEIPTCHECK_H
#define CONSENTRY_ENGINE_RECEIPTCHECK_H

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "consentry/engine/ConsentReceipts.h"
#include "consentry/engine/EngineExport.h"

namespace consentry::engine {

// A decision is backed by the latest receipt, after the policy's last
// withdrawal, that answered the value stored (a dismissal answers nothing).
struct ENGINE_EXPORT ReceiptFinding {
    enum class Kind {
        Backed,               // a receipt backs it, answered on the text that reads now
        NoReceipt,            // no receipt since the last withdrawal (or ever)
        LatestAnsweredOther,  // receipts since, but none answered the value stored
        TextUnreadable,       // backed, but its consent text can no longer be read
        TextChanged,          // backed, but its consent text reads differently now
    };
    std::string policyName;
    std::string value;  // the stored decision
    Kind kind = Kind::NoReceipt;
    // The backing receipt; for LatestAnsweredOther, the latest receipt.
    std::optional<ConsentReceipt> receipt;
    // The policy's last withdrawal, when it has one: no receipt before it
    // counts.
    std::optional<ConsentReceipt> lastWithdrawal;
    // Receipts after the backing one that answered otherwise (an answer that
    // was lost, or another process asking at the same time): a softer line
    // of their own, not a failure.
    std::vector<ConsentReceipt> laterOtherAnswers;
};

// The consent text that would be shown now for a policy in a language;
// false when it cannot be read.
using CurrentText = std::function<bool(const std::string& policyName, const std::string& language, std::string& bytes)>;

// One finding per decision (policy name, value), in the order given; a
// stored "Prompt" (a dismissal) is no decision and gets none. `receipts`
// holds every receipt of those policies, oldest first; read them with the
// decisions in one transaction (SqliteConfigurationManager::
// valuesAndReceipts), or a decision committed in between looks unbacked.
ENGINE_EXPORT std::vector<ReceiptFinding> checkReceipts(
    const std::vector<std::pair<std::string, std::string>>& decisions, const std::vector<ConsentReceipt>& receipts,
    const CurrentText& currentText);

// The consent texts below `dataDirectory` (which ends in "/"), found and read
// by the same rule as the service's: locale/<language>/<name>.msg, nothing
// outside the folder, the text cut at its first NUL.
ENGINE_EXPORT CurrentText consentTextsIn(const std::string& dataDirectory);

}  // namespace consentry::engine

#endif
