/*
 * Matches each decision with the newest receipt of its policy and reports whether that receipt
 * still backs it. checkReceipts asks a CurrentText callback for the text as it reads now and
 * compares its SHA-256 with the receipt's; consentTextsIn builds such a callback over the files of
 * a data directory. Findings keep the order of the decisions, and receipts must come oldest first.
 */
#include "consentry/sqlitestore/ReceiptCheck.h"

#include <map>

#include <QByteArray>

#include "ConsentTextFile.h"

namespace sqlitestore {

std::vector<ReceiptFinding> checkReceipts(const std::vector<std::pair<std::string, std::string>>& decisions,
                                          const std::vector<ConsentReceipt>& receipts, const CurrentText& currentText)
{
    std::map<std::string, const ConsentReceipt*> latest;
    for (const ConsentReceipt& receipt : receipts) {
        latest[receipt.policyName] = &receipt;  // oldest first, so the last one stays
    }
    std::vector<ReceiptFinding> findings;
    for (const auto& [name, value] : decisions) {
        ReceiptFinding finding;
        finding.policyName = name;
        finding.value = value;
        const auto found = latest.find(name);
        if (found == latest.end()) {
            finding.kind = ReceiptFinding::Kind::NoReceipt;
        } else {
            const ConsentReceipt& receipt = *found->second;
            finding.receipt = receipt;
            std::string text;
            // The first test that fits decides, so the text is read only when the answers agree: a
            // decision "yes" whose latest receipt says "no" is LatestAnsweredOther, even if the
            // text changed too.
            if (receipt.answer != value) {
                finding.kind = ReceiptFinding::Kind::LatestAnsweredOther;
            } else if (!currentText(name, receipt.language, text)) {
                finding.kind = ReceiptFinding::Kind::TextUnreadable;
            } else if (ConsentReceipts::sha256Hex(text) != receipt.textSha256) {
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
        // Checked before a path is built from the names; false here ends up as TextUnreadable in
        // checkReceipts.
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

}  // namespace sqlitestore
