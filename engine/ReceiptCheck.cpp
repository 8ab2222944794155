#include "consentry/engine/ReceiptCheck.h"

#include <map>

#include <QByteArray>

#include "ConsentProtocol.h"
#include "ConsentTextFile.h"

namespace consentry::engine {

std::vector<ReceiptFinding> checkReceipts(const std::vector<std::pair<std::string, std::string>>& decisions,
                                          const std::vector<ConsentReceipt>& receipts, const CurrentText& currentText)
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
        ReceiptFinding finding;
        finding.policyName = name;
        finding.value = value;
        // Only what came after the last withdrawal counts.
        std::vector<const ConsentReceipt*> since;
        for (const ConsentReceipt* receipt : byPolicy[name]) {
            if (receipt->event == events::withdrawn) {
                finding.lastWithdrawal = *receipt;
                since.clear();
            } else {
                since.push_back(receipt);
            }
        }
        const ConsentReceipt* backing = nullptr;
        for (auto at = since.rbegin(); at != since.rend() && backing == nullptr; ++at) {
            if ((*at)->answer == value && (*at)->event != events::dismissed) {
                backing = *at;
            } else if ((*at)->event != events::dismissed) {
                finding.laterOtherAnswers.insert(finding.laterOtherAnswers.begin(), **at);
            }
        }
        std::string text;
        if (backing == nullptr) {
            finding.laterOtherAnswers.clear();
            finding.kind = since.empty() ? ReceiptFinding::Kind::NoReceipt : ReceiptFinding::Kind::LatestAnsweredOther;
            if (!since.empty()) {
                finding.receipt = *since.back();
            }
        } else {
            finding.receipt = *backing;
            if (!currentText(name, backing->language, text)) {
                finding.kind = ReceiptFinding::Kind::TextUnreadable;
            } else if (consentry::engine::ConsentReceipt::sha256Hex(text) != backing->textSha256) {
                finding.kind = ReceiptFinding::Kind::TextChanged;
            } else {
                finding.kind = ReceiptFinding::Kind::Backed;
            }
        }
        findings.push_back(std::move(finding));
    }
    return findings;
}

CurrentText consentTextsIn(const std::string& dataDirectory)
{
    return [dataDirectory](const std::string& policyName, const std::string& language, std::string& bytes) {
        if (!consentry::staysInMessageDirectory(language, policyName)) {
            return false;
        }
        QByteArray text;
        if (!consentry::readConsentTextFile(consentry::consentTextPath(dataDirectory, language, policyName), text)) {
            return false;
        }
        bytes = text.toStdString();
        return true;
    };
}

}  // namespace consentry::engine
