// The receipt check: (decision, receipts, current text) -> finding.
#include <gmock/gmock.h>

#include "consentry/engine/ConsentReceipts.h"
#include "consentry/engine/ReceiptCheck.h"

namespace {

using consentry::engine::ConsentReceipt;
using consentry::engine::ConsentReceipts;
using Kind = consentry::engine::ReceiptFinding::Kind;

// Feeds checkReceipts small hand-made chains of receipts, the stored decisions and callbacks that
// supply today's text and labels, and compares the findings with what each chain should prove. The
// helpers receipt, withdrawal and withEvent build the entries; the order in the vector is their
// age, and the times serve as short marks that tell which receipt a finding names. Some callbacks
// also note what they were asked for, so the tests see which text or labels were looked up and not
// only the verdict.
ConsentReceipt receipt(const std::string& policyName, const std::string& answer, const std::string& text,
                       const std::string& time)
{
    ConsentReceipt made;
    made.policyName = policyName;
    made.answer = answer;
    made.language = "en";
    made.textSha256 = consentry::engine::ConsentReceipt::sha256Hex(text);
    made.time = time;
    return made;
}

// Answer, language and text hash stay at their defaults, since a withdrawal answers no question
// and shows no text.
ConsentReceipt withdrawal(const std::string& policyName, const std::string& time)
{
    ConsentReceipt made;
    made.policyName = policyName;
    made.event = consentry::engine::events::withdrawn;
    made.time = time;
    return made;
}

// Takes its receipt by value, so a receipt used in several rows is not changed by a variant made
// from it.
ConsentReceipt withEvent(ConsentReceipt receipt, const char* event)
{
    receipt.event = event;
    return receipt;
}

// The null pointers stand for an absent optional in the finding: a null receiptTime means that it
// must name no receipt at all, a null withdrawalTime that it must name no withdrawal.
struct CheckCase {
    const char* label;
    std::string value;                     // the stored decision of policy "P"
    std::vector<ConsentReceipt> receipts;  // oldest first
    const char* currentText;               // null: cannot be read
    Kind expected;
    const char* receiptTime;              // the receipt the finding names, if any
    std::vector<std::string> laterTimes;  // the softer lines: later other answers
    const char* withdrawalTime;           // the last withdrawal it names, if any
};

// Only entries after the policy's last withdrawal count. Among those the latest receipt with the
// stored value backs it, and later receipts with another answer are merely listed: with Allow
// stored, Allow at t1 and Deny at t2 give Backed by t1 with t2 as a later answer. If none has the
// stored value, the finding names the latest other answer instead.
TEST(ReceiptCheck, EachDecisionIsBackedByTheLatestReceiptThatAnsweredItSinceItsLastWithdrawal)
{
    using consentry::engine::events::dismissed;
    const ConsentReceipt allow1 = receipt("P", "Allow", "May we?", "t1");
    const ConsentReceipt deny2 = receipt("P", "Deny", "May we?", "t2");
    const ConsentReceipt allow3 = receipt("P", "Allow", "May we?", "t3");
    // Its answer is Prompt, which differs from Allow, yet the row that uses it expects no later
    // other answer: a dismissal decides nothing.
    const ConsentReceipt esc4 = withEvent(receipt("P", "Prompt", "May we?", "t4"), dismissed);
    // Two rows rest on order. In "an answer before the withdrawal does not count", the Deny and
    // the withdrawal both bear t2, so only their places in the vector say which came first. In "an
    // answer that never took effect backs nothing", the not-applied entry at t4 cancels the Allow
    // at t3, so the finding falls back to the Allow at t1.
    const CheckCase cases[] = {
        {"backed, text unchanged", "Allow", {allow1}, "May we?", Kind::Backed, "t1", {}, nullptr},
        {"no receipt at all", "Allow", {}, "May we?", Kind::NoReceipt, nullptr, {}, nullptr},
        {"only another policy's receipt",
         "Allow",
         {receipt("Q", "Allow", "May we?", "t1")},
         "May we?",
         Kind::NoReceipt,
         nullptr,
         {},
         nullptr},
        {"only other answers", "Allow", {deny2}, "changed", Kind::LatestAnsweredOther, "t2", {}, nullptr},
        {"an older receipt backs it; a later answer was not stored",
         "Allow",
         {allow1, deny2},
         "May we?",
         Kind::Backed,
         "t1",
         {"t2"},
         nullptr},
        {"the latest of several backs it", "Deny", {allow1, deny2}, "May we?", Kind::Backed, "t2", {}, nullptr},
        {"a dismissal later is no other answer", "Allow", {allow1, esc4}, "May we?", Kind::Backed, "t1", {}, nullptr},
        {"text changed since", "Allow", {allow1}, "May we now?", Kind::TextChanged, "t1", {}, nullptr},
        {"text gone", "Allow", {allow1}, nullptr, Kind::TextUnreadable, "t1", {}, nullptr},
        {"withdrawn after its receipt",
         "Allow",
         {allow1, withdrawal("P", "t2")},
         "May we?",
         Kind::NoReceipt,
         nullptr,
         {},
         "t2"},
        {"given again after a withdrawal",
         "Allow",
         {allow1, withdrawal("P", "t2"), allow3},
         "May we?",
         Kind::Backed,
         "t3",
         {},
         "t2"},
        {"an answer before the withdrawal does not count",
         "Deny",
         {deny2, withdrawal("P", "t2"), allow3},
         "May we?",
         Kind::LatestAnsweredOther,
         "t3",
         {},
         "t2"},
        {"an answer that never took effect backs nothing",
         "Allow",
         {allow1, allow3, withEvent(receipt("P", "Allow", "May we?", "t4"), consentry::engine::events::notApplied)},
         "May we?",
         Kind::Backed,
         "t1",
         {},
         nullptr},
        {"another policy's withdrawal does not count",
         "Allow",
         {allow1, withdrawal("Q", "t2")},
         "May we?",
         Kind::Backed,
         "t1",
         {},
         nullptr},
    };
    for (const CheckCase& row : cases) {
        SCOPED_TRACE(row.label);
        std::vector<std::string> asked;
        // Plays the reader of today's text: false stands for a file that can't be read, and
        // otherwise the bytes are held against the hash in the receipt, so "May we now?" no longer
        // matches "May we?".
        const auto currentText = [&](const std::string& name, const std::string& language, std::string& bytes) {
            asked.push_back(name + "/" + language);
            if (row.currentText == nullptr) {
                return false;
            }
            bytes = row.currentText;
            return true;
        };
        const auto findings = consentry::engine::checkReceipts({{"P", row.value}}, row.receipts, currentText);
        ASSERT_EQ(findings.size(), 1u);
        const consentry::engine::ReceiptFinding& finding = findings[0];
        EXPECT_EQ(finding.policyName(), "P");
        EXPECT_EQ(finding.value(), row.value);
        EXPECT_EQ(finding.kind(), row.expected);
        // Stops the test on a mismatch, so the optional is not read below when it is empty.
        ASSERT_EQ(finding.receipt().has_value(), row.receiptTime != nullptr);
        if (row.receiptTime != nullptr) {
            EXPECT_EQ(finding.receipt()->time, row.receiptTime);
        }
        std::vector<std::string> laterTimes;
        for (const ConsentReceipt& later : finding.laterOtherAnswers()) {
            laterTimes.push_back(later.time);
        }
        EXPECT_EQ(laterTimes, row.laterTimes);
        ASSERT_EQ(finding.lastWithdrawal().has_value(), row.withdrawalTime != nullptr);
        if (row.withdrawalTime != nullptr) {
            EXPECT_EQ(finding.lastWithdrawal()->time, row.withdrawalTime);
        }
        // The text is read in the language the person answered in, and only
        // when a receipt backs the value.
        const bool backed =
            row.expected == Kind::Backed || row.expected == Kind::TextChanged || row.expected == Kind::TextUnreadable;
        // One entry means one lookup, even where the chain holds several Allow receipts. For the
        // row with only a Deny the list must be empty, so its "changed" text plays no part in the
        // verdict.
        EXPECT_EQ(asked, backed ? std::vector<std::string>{"P/en"} : std::vector<std::string>{});
    }
}

// A consent kept in the chain with no decision behind it is a consent that
// never applied: found, unless the chain itself says so.
TEST(ReceiptCheck, AConsentGivenWithNoDecisionBehindItIsFound)
{
    using consentry::engine::events::given;
    using consentry::engine::events::notApplied;
    // A consent for one run only is expected to have no stored decision, so S must not be
    // reported.
    ConsentReceipt once = withEvent(receipt("S", "Allow", "t", "3"), given);
    once.lifetime = consentry::engine::lifetimes::once;
    // Of the six policies in the chain only Q has a stored decision. P was given and never stored,
    // which is the one fault to find. R is followed by its not-applied entry, S held for one run,
    // T was withdrawn and U refused, so none of these four may appear.
    const auto findings = consentry::engine::checkReceipts(
        {{"Q", "Allow"}},
        {withEvent(receipt("Q", "Allow", "t", "0"), given), withEvent(receipt("P", "Allow", "t", "1"), given),
         withEvent(receipt("R", "Allow", "t", "2"), given), withEvent(receipt("R", "Allow", "t", "2"), notApplied),
         once, withEvent(receipt("T", "Allow", "t", "4"), given), withdrawal("T", "5"),
         withEvent(receipt("U", "Deny", "t", "6"), consentry::engine::events::refused)},
        [](const std::string&, const std::string&, std::string& bytes) {
            bytes = "t";
            return true;
        });
    ASSERT_EQ(findings.size(), 2u);
    EXPECT_EQ(findings[0].policyName(), "Q");
    EXPECT_EQ(findings[0].kind(), Kind::Backed);
    // Consents without a decision come after the findings for the stored decisions, although P
    // stands in the middle of the chain.
    EXPECT_EQ(findings[1].policyName(), "P");
    EXPECT_EQ(findings[1].kind(), Kind::GivenNotStored);
    // Empty because nothing is stored for P; what was answered is in the receipt the finding
    // names.
    EXPECT_EQ(findings[1].value(), "");
    ASSERT_TRUE(findings[1].receipt().has_value());
    EXPECT_EQ(findings[1].receipt()->time, "1");
}

// The labels the choices were shown with are part of what was shown.
TEST(ReceiptCheck, ADecisionGivenOnOtherLabelsIsFound)
{
    ConsentReceipt given = receipt("P", "Allow", "May we?", "t1");
    given.choices = {"Allow", "Deny"};
    // The hash covers the label text as a whole, line end included, so the callback below has to
    // supply exactly these bytes for a match.
    given.labelsSha256 = ConsentReceipt::sha256Hex("choice.Allow=Deny\n");
    // Always the text that was answered, so that only the labels can change the verdict.
    const auto text = [](const std::string&, const std::string&, std::string& bytes) {
        bytes = "May we?";
        return true;
    };
    // Labels that can't be read count as changed. Unlike an unreadable text, they have no kind of
    // their own here.
    const std::pair<const char*, Kind> cases[] = {{"choice.Allow=Deny\n", Kind::Backed},
                                                  {"choice.Allow=Allow\n", Kind::LabelsChanged},
                                                  {nullptr, Kind::LabelsChanged}};
    for (const auto& [now, expected] : cases) {
        SCOPED_TRACE(now == nullptr ? "unreadable" : now);
        std::vector<std::string> askedFor;
        // The init capture is needed because a structured binding can't be captured by a plain [&]
        // in C++17.
        const auto labels = [&, now = now](const std::string& language, const std::vector<std::string>& choices,
                                           std::string& shown) {
            // Noted to show that the labels are looked up for the choices kept in the receipt, in
            // its own language.
            askedFor = choices;
            EXPECT_EQ(language, "en");
            if (now == nullptr) {
                return false;
            }
            shown = now;
            return true;
        };
        const auto findings = consentry::engine::checkReceipts({{"P", "Allow"}}, {given}, text, labels);
        ASSERT_EQ(findings.size(), 1u);
        EXPECT_EQ(findings[0].kind(), expected);
        EXPECT_EQ(askedFor, given.choices);
    }
    // A receipt that kept no labels is not judged by them.
    given.labelsSha256.clear();
    // The labels callback fails here, which gave LabelsChanged above, so Backed shows that its
    // answer no longer matters once the receipt has no label hash.
    EXPECT_EQ(consentry::engine::checkReceipts(
                  {{"P", "Allow"}}, {given}, text,
                  [](const std::string&, const std::vector<std::string>&, std::string&) { return false; })[0]
                  .kind(),
              Kind::Backed);
}

// The receipts come in the order A, B and the decisions in the order B, A; the findings must
// follow the decisions. C is stored as Prompt and has a receipt saying so, yet yields no finding,
// which leaves two findings for three decisions.
TEST(ReceiptCheck, FindingsFollowTheDecisionsAndADismissalIsNoDecision)
{
    const auto findings = consentry::engine::checkReceipts(
        {{"B", "Allow"}, {"A", "Deny"}, {"C", "Prompt"}},
        {receipt("A", "Deny", "t", "1"), receipt("B", "Allow", "t", "2"), receipt("C", "Prompt", "t", "3")},
        [](const std::string&, const std::string&, std::string& bytes) {
            bytes = "t";
            return true;
        });
    ASSERT_EQ(findings.size(), 2u);
    EXPECT_EQ(findings[0].policyName(), "B");
    EXPECT_EQ(findings[1].policyName(), "A");
    EXPECT_EQ(findings[0].kind(), Kind::Backed);
    EXPECT_EQ(findings[1].kind(), Kind::Backed);
}

}  // namespace
