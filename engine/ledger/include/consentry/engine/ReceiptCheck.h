// The check of stored decisions against their consent receipts: for each
// decision, whether a receipt backs it and whether the consent text the
// person answered on still reads the same.
#ifndef CONSENTRY_ENGINE_RECEIPTCHECK_H
#define CONSENTRY_ENGINE_RECEIPTCHECK_H

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "consentry/engine/ConsentReceipts.h"
#include "consentry/engine/EngineExport.h"

namespace consentry::engine {

// The consent text that would be shown now for a policy in a language;
// false when it cannot be read.
using CurrentText = std::function<bool(const std::string& policyName, const std::string& language, std::string& bytes)>;
// The labels `choices` would be shown with now in a language, as
// ConsentLabels::shownFor() writes them; false when they cannot be read.
using CurrentLabels =
    std::function<bool(const std::string& language, const std::vector<std::string>& choices, std::string& shown)>;

class ReceiptFinding;

// One finding per decision (policy name, value), in the order given; a
// stored "Prompt" (a dismissal) is no decision and gets none. After them,
// in name order, one for each policy without a decision whose latest
// receipt gives consent (GivenNotStored). A "not-applied" receipt takes the
// answer before it out of the count. With `currentLabels`, a backed
// decision whose receipt kept its labels is also checked against the labels
// shown now (LabelsChanged). `receipts`
// holds every receipt of those policies, oldest first; read them with the
// decisions in one read transaction, or a decision committed in between
// looks unbacked (SqliteConfigurationManager::readForReceiptCheck() reads
// what a check needs so, a page at a time).
CONSENTRY_ENGINE_EXPORT std::vector<ReceiptFinding> checkReceipts(
    const std::vector<std::pair<std::string, std::string>>& decisions, const std::vector<ConsentReceipt>& receipts,
    const CurrentText& currentText, const CurrentLabels& currentLabels = CurrentLabels());

// What backs one decision. A decision is backed by the latest receipt, after
// the policy's last withdrawal, that answered the value stored (a dismissal
// answers nothing). A value; kept behind a pointer, so that what a finding
// says can grow without changing its size.
class CONSENTRY_ENGINE_EXPORT ReceiptFinding {
public:
    enum class Kind {
        Backed,               // a receipt backs it, answered on the text that reads now
        NoReceipt,            // no receipt since the last withdrawal (or ever)
        LatestAnsweredOther,  // receipts since, but none answered the value stored
        TextUnreadable,       // backed, but its consent text can no longer be read
        TextChanged,          // backed, but its consent text reads differently now
        LabelsChanged,        // backed, its text unchanged, but its choices' labels read differently now
        // No decision is stored, yet the policy's latest receipt gives
        // consent (value() is empty; receipt() is that receipt): an answer
        // that never took effect, with nothing in the chain that says so.
        GivenNotStored,
    };

    ReceiptFinding();
    ReceiptFinding(const ReceiptFinding& other);
    ReceiptFinding(ReceiptFinding&& other) noexcept;
    ReceiptFinding& operator=(const ReceiptFinding& other);
    ReceiptFinding& operator=(ReceiptFinding&& other) noexcept;
    ~ReceiptFinding();

    const std::string& policyName() const;
    const std::string& value() const;  // the stored decision
    Kind kind() const;
    // The backing receipt; for LatestAnsweredOther, the latest receipt.
    const std::optional<ConsentReceipt>& receipt() const;
    // The policy's last withdrawal, when it has one: no receipt before it
    // counts.
    const std::optional<ConsentReceipt>& lastWithdrawal() const;
    // Receipts after the backing one that answered otherwise (an answer that
    // was lost, or another process asking at the same time): a softer line
    // of their own, not a failure.
    const std::vector<ConsentReceipt>& laterOtherAnswers() const;

private:
    friend std::vector<ReceiptFinding> checkReceipts(const std::vector<std::pair<std::string, std::string>>&,
                                                     const std::vector<ConsentReceipt>&, const CurrentText&,
                                                     const CurrentLabels&);
    struct Private;
    std::unique_ptr<Private> d;
};

class UseFinding;

// The check of the uses (ConsentUse.h) of `policyName` (of every policy
// when empty), to `found`: every use is checked against the receipt it
// names, as the chain stood where the use was written. A use whose basis
// is a consent must name a receipt the ledger holds (NoSuchReceipt), of the
// same policy (OtherPolicy), that gave a consent (NotAConsent: a refusal, a
// withdrawal, a dismissal, an expiry) and was still in force there: no
// later receipt of the policy had withdrawn, refused, expired or replaced
// it (Superseded); a grant for this time must name one. A use under a
// decision that has no receipt at all (one brought in from elsewhere) is
// flagged too (NoReceipt). A use recorded after the consent it relied on
// was withdrawn or refused meanwhile, in another process, is LostRace, as
// the ledger marked it; then, for each withdrawal or refusal, the uses
// recorded under it that were dated after it (ContinuedAfterWithdrawal):
// the host went on acting once the person had said no. Walks the chain
// once, keeping some 16 bytes for each receipt; Ok, or the ledger's failure.
CONSENTRY_ENGINE_EXPORT Status checkUses(ReceiptLedger& ledger, const std::string& policyName,
                                         const std::function<void(const UseFinding&)>& found);

// One finding of checkUses(). A value; kept behind a pointer.
class CONSENTRY_ENGINE_EXPORT UseFinding {
public:
    enum class Kind {
        LostRace,
        ContinuedAfterWithdrawal,
        NoSuchReceipt,
        OtherPolicy,
        NotAConsent,
        Superseded,
        NoReceipt,
    };
    UseFinding(Kind kind, ConsentUse use, std::optional<ConsentReceipt> withdrawal, std::size_t uses);
    UseFinding(const UseFinding& other);
    UseFinding& operator=(const UseFinding& other);
    ~UseFinding();

    Kind kind() const;
    const std::string& policyName() const;
    // The use that lost the race; for ContinuedAfterWithdrawal, the last of
    // those dated after the withdrawal.
    const ConsentUse& use() const;
    // The receipt the finding is about, when the ledger holds it: the one
    // the use lost to (LostRace, ContinuedAfterWithdrawal), the one it names
    // (OtherPolicy, NotAConsent), or the one that had taken its consent's
    // place (Superseded).
    const std::optional<ConsentReceipt>& withdrawal() const;
    // For ContinuedAfterWithdrawal: how many uses were dated after it.
    std::size_t uses() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

// The consent texts below `dataDirectory` (which ends in "/"), found and read
// by the same rule as the service's: locale/<language>/<name>.msg, nothing
// outside the folder, the text cut at its first NUL.
CONSENTRY_ENGINE_EXPORT CurrentText consentTextsIn(const std::string& dataDirectory);
// The labels below `dataDirectory` as the components make them
// (ConsentLabels::forQuestion(), with the translations of
// `translationsFolder`).
CONSENTRY_ENGINE_EXPORT CurrentLabels consentLabelsIn(const std::string& dataDirectory,
                                                      const std::string& translationsFolder = std::string());

}  // namespace consentry::engine

#endif
