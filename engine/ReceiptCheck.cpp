/*
 * Holds stored decisions and recorded uses against the receipts that should explain them.
 * checkReceipts() groups receipts by policy, looks for the one that backs each decision, compares
 * its hashes with the text and labels of today, and then looks for consents that no decision
 * reflects. consentTextsIn() and consentLabelsIn() make the functions through which it gets those
 * texts and labels. checkUses() works on the ledger instead: it gathers the uses that lost a race,
 * then walks the receipts of the policies concerned to find the withdrawals.
 */
#include "consentry/engine/ReceiptCheck.h"

#include <map>

#include <QByteArray>

#include "ConsentProtocol.h"
#include "ConsentTextFile.h"
#include "consentry/engine/ConsentLabels.h"

namespace consentry::engine {

// The defaults describe a decision for which nothing was found; checkReceipts() fills in the rest
// directly.
struct ENGINE_NO_EXPORT ReceiptFinding::Private {
    std::string policyName;
    std::string value;
    Kind kind = Kind::NoReceipt;
    std::optional<ConsentReceipt> receipt;
    std::optional<ConsentReceipt> lastWithdrawal;
    std::vector<ConsentReceipt> laterOtherAnswers;
};

ReceiptFinding::ReceiptFinding() : d(std::make_unique<Private>()) {}
ReceiptFinding::ReceiptFinding(const ReceiptFinding& other) : d(std::make_unique<Private>(*other.d)) {}
// Swapping with a fresh Private leaves the source an empty finding rather than one without a
// Private, which the accessors and the copy assignment rely on. Being noexcept lets a growing
// vector move findings instead of copying them.
ReceiptFinding::ReceiptFinding(ReceiptFinding&& other) noexcept : d(std::make_unique<Private>())
{
    d.swap(other.d);
}
ReceiptFinding& ReceiptFinding::operator=(const ReceiptFinding& other)
{
    *d = *other.d;
    return *this;
}
ReceiptFinding& ReceiptFinding::operator=(ReceiptFinding&& other) noexcept
{
    // The other finding receives this one's old contents, so both keep a Private.
    d.swap(other.d);
    return *this;
}
ReceiptFinding::~ReceiptFinding() = default;

const std::string& ReceiptFinding::policyName() const
{
    return d->policyName;
}
const std::string& ReceiptFinding::value() const
{
    return d->value;
}
ReceiptFinding::Kind ReceiptFinding::kind() const
{
    return d->kind;
}
const std::optional<ConsentReceipt>& ReceiptFinding::receipt() const
{
    return d->receipt;
}
const std::optional<ConsentReceipt>& ReceiptFinding::lastWithdrawal() const
{
    return d->lastWithdrawal;
}
const std::vector<ConsentReceipt>& ReceiptFinding::laterOtherAnswers() const
{
    return d->laterOtherAnswers;
}

// The receipts of a policy must come oldest first, since their order decides what is latest.
// Findings follow the order of decisions, and those for consents without a decision come after
// them, sorted by policy name.
std::vector<ReceiptFinding> checkReceipts(const std::vector<std::pair<std::string, std::string>>& decisions,
                                          const std::vector<ConsentReceipt>& receipts, const CurrentText& currentText,
                                          const CurrentLabels& currentLabels)
{
    // Points into receipts, which stays unchanged during the call; only what goes into a finding
    // is copied.
    std::map<std::string, std::vector<const ConsentReceipt*>> byPolicy;
    for (const ConsentReceipt& receipt : receipts) {
        byPolicy[receipt.policyName].push_back(&receipt);
    }
    std::vector<ReceiptFinding> findings;
    for (const auto& [name, value] : decisions) {
        if (value == consentry::protocol::undecided) {
            continue;
        }
        ReceiptFinding made;
        ReceiptFinding::Private& finding = *made.d;
        finding.policyName = name;
        finding.value = value;
        // Only what came after the last withdrawal counts.
        std::vector<const ConsentReceipt*> since;
        // For a policy without receipts the lookup adds an empty list, which the last loop has to
        // pass over.
        for (const ConsentReceipt* receipt : byPolicy[name]) {
            if (receipt->event == events::withdrawn) {
                finding.lastWithdrawal = *receipt;
                since.clear();
            } else {
                since.push_back(receipt);
            }
        }
        const ConsentReceipt* backing = nullptr;
        // A "not-applied" receipt says the answer before it never took
        // effect: neither backs anything.
        std::map<std::string, int> cancelled;
        // Walks from the newest receipt back to the first that backs the value. Take yes, no,
        // not-applied no, and a stored yes: the not-applied receipt sets the count for no to 1,
        // the no before it uses that up, and the yes backs the decision. The count is looked at
        // before the value, so a cancelled answer backs nothing even when it matches.
        for (auto at = since.rbegin(); at != since.rend() && backing == nullptr; ++at) {
            if ((*at)->event == events::notApplied) {
                ++cancelled[(*at)->answer];
            } else if ((*at)->event == events::dismissed) {
                continue;
            } else if (cancelled[(*at)->answer] > 0) {
                --cancelled[(*at)->answer];
            } else if ((*at)->answer == value) {
                backing = *at;
            } else {
                // Put in front because the walk runs backwards, which leaves the list oldest
                // first.
                finding.laterOtherAnswers.insert(finding.laterOtherAnswers.begin(), **at);
            }
        }
        std::string text;
        if (backing == nullptr) {
            // These were collected as later than the backing receipt; without one they have
            // nothing to be later than.
            finding.laterOtherAnswers.clear();
            // NoReceipt can also mean that there are only receipts up to a withdrawal;
            // lastWithdrawal then tells the two cases apart.
            finding.kind = since.empty() ? ReceiptFinding::Kind::NoReceipt : ReceiptFinding::Kind::LatestAnsweredOther;
            if (!since.empty()) {
                finding.receipt = *since.back();
            }
        } else {
            finding.receipt = *backing;
            // Only the first mismatch is reported, and the text goes before the labels. Labels are
            // compared only when the caller gave a function for them and the receipt has a hash of
            // them; labels that cannot be read count as changed.
            if (!currentText(name, backing->language, text)) {
                finding.kind = ReceiptFinding::Kind::TextUnreadable;
            } else if (consentry::engine::ConsentReceipt::sha256Hex(text) != backing->textSha256) {
                finding.kind = ReceiptFinding::Kind::TextChanged;
            } else if (std::string labels; currentLabels && !backing->labelsSha256.empty() &&
                                           (!currentLabels(backing->language, backing->choices, labels) ||
                                            ConsentReceipt::sha256Hex(labels) != backing->labelsSha256)) {
                finding.kind = ReceiptFinding::Kind::LabelsChanged;
            } else {
                finding.kind = ReceiptFinding::Kind::Backed;
            }
        }
        findings.push_back(std::move(made));
    }
    // A consent given and kept in the chain, with no decision behind it: an
    // answer that never took effect, unless a receipt says so.
    std::map<std::string, bool> decided;
    for (const auto& [name, value] : decisions) {
        decided[name] = value != consentry::protocol::undecided;
    }
    for (const auto& [name, policyReceipts] : byPolicy) {
        if (policyReceipts.empty()) {
            continue;  // a decision's entry, made above
        }
        const ConsentReceipt& latest = *policyReceipts.back();
        // A policy missing from decisions reads as false here, just like an undecided one. An
        // answer given for once is not expected among the stored decisions, so its absence is no
        // finding.
        if (decided[name] || latest.event != events::given || latest.lifetime == lifetimes::once) {
            continue;
        }
        ReceiptFinding made;
        made.d->policyName = name;
        made.d->kind = ReceiptFinding::Kind::GivenNotStored;
        made.d->receipt = latest;
        findings.push_back(std::move(made));
    }
    return findings;
}

// The folder is captured by value, so the function may outlive the caller's string. The file is
// read at each call, and on failure bytes is left alone.
CurrentText consentTextsIn(const std::string& dataDirectory)
{
    return [dataDirectory](const std::string& policyName, const std::string& language, std::string& bytes) {
        // Language and policy name become parts of a path, so they are checked before the path is
        // built.
        if (!consentry::staysInMessageDirectory(language, policyName)) {
            return false;
        }
        QByteArray text;
        std::string problem;
        if (consentry::readConsentTextFile(consentry::consentTextPath(dataDirectory, language, policyName), text,
                                           problem) != consentry::SmallFileRead::Read) {
            return false;
        }
        bytes = text.toStdString();
        return true;
    };
}

CurrentLabels consentLabelsIn(const std::string& dataDirectory, const std::string& translationsFolder)
{
    return [dataDirectory, translationsFolder](const std::string& language, const std::vector<std::string>& choices,
                                               std::string& shown) {
        // The language has to be a single folder name: a slash or the parent folder would lead out
        // of the data directory.
        if (language.find('/') != std::string::npos || language == "..") {
            return false;
        }
        Status read;
        const ConsentLabels labels =
            ConsentLabels::forQuestion(dataDirectory, language, choices, translationsFolder, read);
        if (!read.ok()) {
            return false;
        }
        shown = labels.shownFor(choices);
        return true;
    };
}

// uses is 1 for a lost race, and the number of late uses when use went on after a withdrawal; use
// is then the last of them.
struct ENGINE_NO_EXPORT UseFinding::Private {
    Kind kind;
    ConsentUse use;
    std::optional<ConsentReceipt> withdrawal;
    std::size_t uses;
};

UseFinding::UseFinding(Kind kind, ConsentUse use, std::optional<ConsentReceipt> withdrawal, std::size_t uses)
    : d(std::make_unique<Private>(Private{kind, std::move(use), std::move(withdrawal), uses}))
{}
UseFinding::UseFinding(const UseFinding& other) : d(std::make_unique<Private>(*other.d)) {}
UseFinding& UseFinding::operator=(const UseFinding& other)
{
    d = std::make_unique<Private>(*other.d);
    return *this;
}
UseFinding::~UseFinding() = default;
UseFinding::Kind UseFinding::kind() const
{
    return d->kind;
}
const std::string& UseFinding::policyName() const
{
    return d->use.policyName;
}
const ConsentUse& UseFinding::use() const
{
    return d->use;
}
const std::optional<ConsentReceipt>& UseFinding::withdrawal() const
{
    return d->withdrawal;
}
std::size_t UseFinding::uses() const
{
    return d->uses;
}

// Findings go out policy by policy, so when reading a later policy's receipts fails, the caller
// has already been given those of the earlier ones. If reading the uses fails, none has gone out.
Status checkUses(ReceiptLedger& ledger, const std::string& policyName,
                 const std::function<void(const UseFinding&)>& found)
{
    // The uses that lost a race, by policy and the receipt they lost to:
    // few, however many uses there are.
    std::map<std::string, std::map<std::string, std::vector<ConsentUse>>> lost;
    const Status read = ledger.walkUses(policyName, [&](const ConsentUse& use) {
        if (!use.isPruning() && use.basis == useBases::lostRace) {
            lost[use.policyName][use.receiptId].push_back(use);
        }
        return true;
    });
    if (!read.ok()) {
        return read;
    }
    // Named, not bound: a lambda below reads them.
    for (auto& entry : lost) {
        const std::string& policy = entry.first;
        const auto& byReceipt = entry.second;
        std::map<std::string, ConsentReceipt> withdrawals;
        // Only receipts that some use names are kept, so memory grows with the lost races and not
        // with the length of the ledger.
        const Status receipts = ledger.walkReceipts(policy, [&](const ConsentReceipt& receipt) {
            if (byReceipt.count(receipt.receiptId) != 0) {
                withdrawals[receipt.receiptId] = receipt;
            }
            return true;
        });
        if (!receipts.ok()) {
            return receipts;
        }
        for (const auto& [receiptId, uses] : byReceipt) {
            const auto withdrawal = withdrawals.find(receiptId);
            for (const ConsentUse& use : uses) {
                // Reported even when the receipt it names was not found; the finding then has no
                // withdrawal.
                found(UseFinding(
                    UseFinding::Kind::LostRace, use,
                    withdrawal == withdrawals.end() ? std::nullopt : std::optional<ConsentReceipt>(withdrawal->second),
                    1));
            }
            if (withdrawal == withdrawals.end()) {
                continue;
            }
            // Times of one format order as text does.
            std::size_t after = 0;
            const ConsentUse* last = nullptr;
            for (const ConsentUse& use : uses) {
                // A use at the very time of the withdrawal does not count. With a withdrawal at
                // 10:00:00 and uses at 09:59:59, 10:00:00, 10:00:05 and 10:00:09, after becomes 2
                // and last is the use at 10:00:09.
                if (use.time > withdrawal->second.time) {
                    ++after;
                    last = &use;
                }
            }
            if (after > 0) {
                found(UseFinding(UseFinding::Kind::ContinuedAfterWithdrawal, *last, withdrawal->second, after));
            }
        }
    }
    return Status();
}

}  // namespace consentry::engine
