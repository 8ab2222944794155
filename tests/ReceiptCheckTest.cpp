// The receipt check: (decision, receipts, current text) -> finding.
#include <gmock/gmock.h>

#include "consentry/sqlitestore/ConsentReceipts.h"
#include "consentry/sqlitestore/ReceiptCheck.h"

namespace {

using sqlitestore::ConsentReceipt;
using sqlitestore::ConsentReceipts;
using Kind = sqlitestore::ReceiptFinding::Kind;

ConsentReceipt receipt(const std::string& policyName, const std::string& answer, const std::string& text,
                       const std::string& time)
{
    ConsentReceipt made;
    made.policyName = policyName;
    made.answer = answer;
    made.language = "en";
    made.textSha256 = ConsentReceipts::sha256Hex(text);
    made.time = time;
    return made;
}

struct CheckCase {
    const char* label;
    std::string value;                     // the stored decision of policy "P"
    std::vector<ConsentReceipt> receipts;  // oldest first
    const char* currentText;               // null: cannot be read
    Kind expected;
    const char* backingTime;  // the receipt the finding names, if any
};

TEST(ReceiptCheck, EachDecisionGetsOneFindingFromItsLatestReceiptAndTheTextNow)
{
    const CheckCase cases[] = {
        {"backed, text unchanged", "Allow", {receipt("P", "Allow", "May we?", "t1")}, "May we?", Kind::Backed, "t1"},
        {"no receipt at all", "Allow", {}, "May we?", Kind::NoReceipt, nullptr},
        {"only another policy's receipt",
         "Allow",
         {receipt("Q", "Allow", "May we?", "t1")},
         "May we?",
         Kind::NoReceipt,
         nullptr},
        {"latest answered something else",
         "Allow",
         {receipt("P", "Allow", "May we?", "t1"), receipt("P", "Deny", "May we?", "t2")},
         "May we?",
         Kind::LatestAnsweredOther,
         "t2"},
        {"latest of several backs it",
         "Deny",
         {receipt("P", "Allow", "May we?", "t1"), receipt("P", "Deny", "May we?", "t2")},
         "May we?",
         Kind::Backed,
         "t2"},
        {"text changed since",
         "Allow",
         {receipt("P", "Allow", "May we?", "t1")},
         "May we now?",
         Kind::TextChanged,
         "t1"},
        {"text gone", "Allow", {receipt("P", "Allow", "May we?", "t1")}, nullptr, Kind::TextUnreadable, "t1"},
        {"a changed text is only looked at when backed",
         "Allow",
         {receipt("P", "Deny", "May we?", "t1")},
         "changed",
         Kind::LatestAnsweredOther,
         "t1"},
    };
    for (const CheckCase& row : cases) {
        SCOPED_TRACE(row.label);
        std::vector<std::string> asked;
        const auto currentText = [&](const std::string& name, const std::string& language, std::string& bytes) {
            asked.push_back(name + "/" + language);
            if (row.currentText == nullptr) {
                return false;
            }
            bytes = row.currentText;
            return true;
        };
        const auto findings = sqlitestore::checkReceipts({{"P", row.value}}, row.receipts, currentText);
        ASSERT_EQ(findings.size(), 1u);
        EXPECT_EQ(findings[0].policyName, "P");
        EXPECT_EQ(findings[0].value, row.value);
        EXPECT_EQ(findings[0].kind, row.expected);
        ASSERT_EQ(findings[0].receipt.has_value(), row.backingTime != nullptr);
        if (row.backingTime != nullptr) {
            EXPECT_EQ(findings[0].receipt->time, row.backingTime);
        }
        // The text is read in the language the person answered in, and only
        // when a receipt backs the value.
        const bool backed =
            row.expected == Kind::Backed || row.expected == Kind::TextChanged || row.expected == Kind::TextUnreadable;
        EXPECT_EQ(asked, backed ? std::vector<std::string>{"P/en"} : std::vector<std::string>{});
    }
}

TEST(ReceiptCheck, FindingsFollowTheDecisionsInTheirOrder)
{
    const auto findings = sqlitestore::checkReceipts({{"B", "Allow"}, {"A", "Deny"}},
                                                     {receipt("A", "Deny", "t", "1"), receipt("B", "Allow", "t", "2")},
                                                     [](const std::string&, const std::string&, std::string& bytes) {
                                                         bytes = "t";
                                                         return true;
                                                     });
    ASSERT_EQ(findings.size(), 2u);
    EXPECT_EQ(findings[0].policyName, "B");
    EXPECT_EQ(findings[1].policyName, "A");
    EXPECT_EQ(findings[0].kind, Kind::Backed);
    EXPECT_EQ(findings[1].kind, Kind::Backed);
}

}  // namespace
