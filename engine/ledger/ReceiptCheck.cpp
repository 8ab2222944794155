/*
 * Compares what the consent store says with what the ledger's receipts and uses can prove.
 * checkReceipts takes the stored decisions and the receipts and gives one finding for each
 * answered decision, then one for each lasting consent that has no decision behind it. It gets the
 * current text and labels through callbacks, which consentTextsIn and consentLabelsIn build over
 * the installed files. checkUses walks the ledger itself and hands its findings to a callback as
 * it goes. Both depend on order: receipts must come oldest first, since the last one seen counts
 * as the newest.
 */
#include "consentry/engine/ReceiptCheck.h"

#include <map>
#include <unordered_map>

#include <QByteArray>

#include "ConsentProtocol.h"
#include "ConsentTextFile.h"
#include "consentry/engine/ConsentLabels.h"

namespace consentry::engine {

// The state behind a finding. `receipt` is the one that backs the decision or, when none does, the
// newest since the last withdrawal; it is unset when there is none.
struct CONSENTRY_ENGINE_NO_EXPORT ReceiptFinding::Private {
    std::string policyName;
    std::string value;
    Kind kind = Kind::NoReceipt;
    std::optional<ConsentReceipt> receipt;
    std::optional<ConsentReceipt> lastWithdrawal;
    std::vector<ConsentReceipt> laterOtherAnswers;
};

ReceiptFinding::ReceiptFinding() : d(std::make_unique<Private>()) {}
ReceiptFinding::ReceiptFinding(const ReceiptFinding& other) : d(std::make_unique<Private>(*other.d)) {}
// Makes a fresh Private before the swap, so the moved-from finding still has one and its accessors
// can be called.
ReceiptFinding::ReceiptFinding(ReceiptFinding&& other) noexcept : d(std::make_unique<Private>())
{
    d.swap(other.d);
}
ReceiptFinding& ReceiptFinding::operator=(const ReceiptFinding& other)
{
    *d = *other.d;
    return *this;
}
// Swaps instead of releasing, so both sides keep a valid Private and `other` is left with this
// one's old contents.
ReceiptFinding& ReceiptFinding::operator=(ReceiptFinding&& other) noexcept
{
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

// Findings come in the order of `decisions`, followed by the GivenNotStored ones in order of
// policy name. The receipts are held by pointer while this runs and copied into the findings, so
// the result does not depend on the vector afterwards.
std::vector<ReceiptFinding> checkReceipts(const std::vector<std::pair<std::string, std::string>>& decisions,
                                          const std::vector<ConsentReceipt>& receipts, const CurrentText& currentText,
                                          const CurrentLabels& currentLabels)
{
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
        for (const ConsentReceipt* receipt : byPolicy[name]) {
            // A withdrawal ends whatever came before it, so an older consent cannot back a
            // decision. The newest withdrawal is kept in the finding whatever kind it ends up
            // with.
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
        // Walks from the newest receipt back to the first that backs the stored value. Take the
        // value "yes" and the receipts yes, no, not-applied for "no": the not-applied one sets
        // cancelled["no"] to 1, the "no" uses it up, and the "yes" becomes the backing. A count is
        // kept because the same answer can fail to take effect more than once.
        for (auto at = since.rbegin(); at != since.rend() && backing == nullptr; ++at) {
            if ((*at)->event == events::notApplied) {
                ++cancelled[(*at)->answer];
            } else if ((*at)->event == events::dismissed) {
                // A dismissed question gave no answer, so it neither backs the value nor counts as
                // a later other answer.
                continue;
            } else if (cancelled[(*at)->answer] > 0) {
                --cancelled[(*at)->answer];
            } else if ((*at)->answer == value) {
                backing = *at;
            } else {
                // The walk runs backwards, so inserting at the front leaves the list oldest first.
                finding.laterOtherAnswers.insert(finding.laterOtherAnswers.begin(), **at);
            }
        }
        std::string text;
        if (backing == nullptr) {
            // With no backing receipt there is nothing these answers could be later than.
            finding.laterOtherAnswers.clear();
            // `since` also holds dismissed and not-applied receipts, so NoReceipt means that
            // nothing at all was recorded after the last withdrawal.
            finding.kind = since.empty() ? ReceiptFinding::Kind::NoReceipt : ReceiptFinding::Kind::LatestAnsweredOther;
            if (!since.empty()) {
                finding.receipt = *since.back();
            }
        } else {
            finding.receipt = *backing;
            // The text is judged before the labels and the first mismatch decides the kind, so
            // LabelsChanged also means that the text still matches. Labels are compared only if a
            // callback was given and the receipt recorded their hash; labels that cannot be read
            // now count as changed.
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
    // If a policy is listed twice, its last entry counts. A policy with receipts but no decision
    // is added as false by the lookup in the next loop.
    for (const auto& [name, value] : decisions) {
        decided[name] = value != consentry::protocol::undecided;
    }
    for (const auto& [name, policyReceipts] : byPolicy) {
        if (policyReceipts.empty()) {
            continue;  // a decision's entry, made above
        }
        const ConsentReceipt& latest = *policyReceipts.back();
        // Only a newest receipt that gives a lasting consent is reported. A grant for one run is
        // not expected in the store, and a newest receipt of another event, such as a withdrawal
        // or a not-applied one, accounts for the missing decision.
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

CurrentText consentTextsIn(const std::string& dataDirectory)
{
    // Captures the directory by value, so the callback may outlive the argument.
    return [dataDirectory](const std::string& policyName, const std::string& language, std::string& bytes) {
        // Both names become parts of a path, so they are checked before the path is built. This
        // refusal and a failed read both return false, which checkReceipts reports as
        // TextUnreadable.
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
        // The language must stay a single path component. A false from this callback shows up as
        // LabelsChanged in checkReceipts, not as a kind of its own.
        if (language.find('/') != std::string::npos || language == "..") {
            return false;
        }
        Status read;
        const ConsentLabels labels =
            ConsentLabels::forQuestion(dataDirectory, language, choices, translationsFolder, read);
        if (!read.ok()) {
            return false;
        }
        // The choices go in as the receipt recorded them, and checkReceipts hashes the result to
        // compare it with the recorded labels hash.
        shown = labels.shownFor(choices);
        return true;
    };
}

// `uses` is 1 for a finding about a single use and the number of uses for
// ContinuedAfterWithdrawal, where `use` is the last of them.
struct CONSENTRY_ENGINE_NO_EXPORT UseFinding::Private {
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
    // Copies first and replaces after, so assigning a finding to itself works and a copy that
    // throws leaves the old state in place.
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

// An empty `policyName` checks the uses of every policy. Findings about single uses arrive during
// the walk, in chain order; the ContinuedAfterWithdrawal ones follow once it has ended. If the
// walk fails, the caller may already have been given findings, so the returned status must be
// looked at too.
Status checkUses(ReceiptLedger& ledger, const std::string& policyName,
                 const std::function<void(const UseFinding&)>& found)
{
    // A ledger with no uses has nothing to check here: its receipts are not
    // walked at all.
    bool anyUse = false;
    if (const Status probed = ledger.walkUses(policyName,
                                              [&](const ConsentUse& use) {
                                                  // A pruning record is not a use, so the probe goes
                                                  // on past it and stops at the first real one.
                                                  anyUse = !use.isPruning();
                                                  return !anyUse;
                                              });
        !probed.ok()) {
        return probed;
    }
    if (!anyUse) {
        return Status();
    }
    // What the walk keeps of each receipt: enough to judge a use that names
    // it, in 16 bytes or so (its identifier's 64-bit hash; its policy as an
    // index into the few policies there are), so that a million receipts
    // cost some megabytes, not their whole records.
    struct Named {
        std::uint32_t policy = 0;
        bool given = false;
        bool once = false;
    };
    std::unordered_map<std::uint64_t, Named> receipts;
    std::map<std::string, std::uint32_t> policyIndex;
    const auto indexOf = [&](const std::string& policy) {
        // The size is taken before the insertion, so the first policy gets 0 and the next 1; a
        // known policy keeps the index it has.
        return policyIndex.emplace(policy, static_cast<std::uint32_t>(policyIndex.size())).first->second;
    };
    const std::hash<std::string> idHash;
    // Each policy's newest receipt that decided it (a grant for this time
    // and an answer that never took effect decide nothing stored).
    std::map<std::string, ConsentReceipt> deciding;
    // For each withdrawal or refusal a use lost a race to: the uses dated
    // after it, counted, and the last of them.
    struct Continued {
        ConsentReceipt to;
        std::size_t after = 0;
        ConsentUse last;
    };
    std::map<std::string, Continued> continued;
    std::vector<std::pair<std::string, std::string>> texts;
    std::vector<std::pair<std::string, std::string>> payloads;
    const auto report = [&](UseFinding::Kind kind, const ConsentUse& use, std::optional<ConsentReceipt> about) {
        found(UseFinding(kind, use, std::move(about), 1));
    };
    const Status read =
        ledger.walkChain(texts, payloads, [&](std::int64_t, const ConsentReceipt* receipt, const ConsentUse* use) {
            // Receipts are noted for all policies, even when only one is being checked: a use that
            // names another policy's receipt can then be told from one that names no known
            // receipt.
            if (receipt != nullptr) {
                receipts[idHash(receipt->receiptId)] =
                    Named{indexOf(receipt->policyName), receipt->event == events::given,
                          receipt->lifetime == lifetimes::once};
                if (receipt->lifetime != lifetimes::once && receipt->event != events::notApplied) {
                    deciding[receipt->policyName] = *receipt;
                }
                return true;
            }
            if (use->isPruning() || use->isPrunedUse() || (!policyName.empty() && use->policyName != policyName)) {
                return true;
            }
            // A use that rests on an administrator's setting has no consent receipt to be held
            // against.
            if (use->basis == useBases::administrator) {
                return true;
            }
            if (use->basis == useBases::lostRace) {
                // The receipt it lost to is the policy's newest decision where
                // the use stands in the chain.
                const auto newest = deciding.find(use->policyName);
                // The receipt is attached only if the policy's newest decision at this point is
                // the one the use names. Otherwise the use is still reported, but without a
                // receipt, and is not counted below.
                const std::optional<ConsentReceipt> about =
                    newest != deciding.end() && newest->second.receiptId == use->receiptId
                        ? std::optional<ConsentReceipt>(newest->second)
                        : std::nullopt;
                report(UseFinding::Kind::LostRace, *use, about);
                // Times of one format order as text does.
                if (about && use->time > about->time) {
                    // One entry gathers all uses dated after the same receipt. Three such uses
                    // give three LostRace findings here and, after the walk, one
                    // ContinuedAfterWithdrawal whose uses() is 3.
                    Continued& later = continued[use->receiptId];
                    later.to = *about;
                    ++later.after;
                    later.last = *use;
                }
                return true;
            }
            if (use->receiptId.empty()) {
                report(UseFinding::Kind::NoReceipt, *use, std::nullopt);
                return true;
            }
            const auto named = receipts.find(idHash(use->receiptId));
            const auto newest = deciding.find(use->policyName);
            const std::optional<ConsentReceipt> current =
                newest == deciding.end() ? std::nullopt : std::optional<ConsentReceipt>(newest->second);
            // The order matters: the entry must exist before it is read, and each later test takes
            // the earlier ones as passed, so a use gets at most one of these findings.
            if (named == receipts.end()) {
                report(UseFinding::Kind::NoSuchReceipt, *use, std::nullopt);
            } else if (named->second.policy != indexOf(use->policyName)) {
                report(UseFinding::Kind::OtherPolicy, *use, std::nullopt);
            } else if (!named->second.given || named->second.once != (use->basis == useBases::thisTime)) {
                report(UseFinding::Kind::NotAConsent, *use, std::nullopt);
            } else if (use->basis == useBases::consent && (!current || current->receiptId != use->receiptId)) {
                report(UseFinding::Kind::Superseded, *use, current);
            }
            return true;
        });
    if (!read.ok()) {
        return read;
    }
    for (const auto& [receiptId, later] : continued) {
        found(UseFinding(UseFinding::Kind::ContinuedAfterWithdrawal, later.last, later.to, later.after));
    }
    return Status();
}

}  // namespace consentry::engine
