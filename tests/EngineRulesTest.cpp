// The engine's pure parts, case by case: the policy rules, what is safe to
// write to a terminal, what counts as readable text, the console's reading
// of a person's line, and the listener and read-mostly mechanisms the
// libraries share.
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include "ListenerList.h"
#include "ReadMostly.h"
#include "TempDirectory.h"
#include "consentry/engine/ConsentLabels.h"
#include "consentry/engine/ConsentReceipt.h"
#include "consentry/engine/ConsentStore.h"
#include "consentry/engine/ConsoleUserInterface.h"
#include "consentry/engine/PolicyRules.h"
#include "consentry/engine/TerminalText.h"

namespace {

using consentry::engine::PolicyFacts;
using consentry::engine::PolicySettings;
using consentry::engine::PolicySource;
using consentry::engine::StoredValue;

// 24 * 60 * 60 * 1000 milliseconds. Sixty-four bits are needed, since 100 * day is 8640000000 and
// would overflow a 32-bit integer.
constexpr std::int64_t day = 86400000;
const std::string textA(64, 'a');
const std::string textB(64, 'b');

// One row: what is known, the settings, and what the policy reads as. The
// row owns what the rules are pointed at.
struct RuleCase {
    const char* label;
    std::optional<std::string> managed;
    bool grant;
    std::optional<StoredValue> stored;
    std::string current;
    PolicySettings settings;
    PolicySource source;
    const char* value;
    const char* expiredBecause;  // null: none
};

// Differs from the "Allow" of the stored decisions, so the row for a grant shows that the value
// comes from the facts and not from a fixed word.
const std::string grantValue = "Yes";

// The facts hold pointers into row, so row must outlive them; a temporary row would leave them
// dangling. The clock stands at day 100, which makes a decision stored at 95 * day five days old.
PolicyFacts factsOf(const RuleCase& row)
{
    PolicyFacts facts;
    facts.managed = row.managed ? &*row.managed : nullptr;
    facts.grantInForce = row.grant;
    facts.grantValue = &grantValue;
    facts.stored = row.stored ? &*row.stored : nullptr;
    facts.nowMilliseconds = 100 * day;
    facts.currentTextSha256 = &row.current;
    return facts;
}

// The rows show the precedence: an administrator's value beats a grant, a grant beats a stored
// decision, and a stored decision counts only while nothing has expired it. With none of them the
// source is Undecided.
TEST(PolicyRules, EachRuleInItsPlace)
{
    const PolicySettings none;
    // 240 hours. With the clock at day 100, fresh is 5 days old and still holds, while old is 20
    // days old and is past it.
    const PolicySettings tenDays = PolicySettings().setValidity(std::chrono::hours(240));
    const PolicySettings reconsent = PolicySettings().setReconsentOnChange();
    const StoredValue fresh{"Allow", 95 * day, textA};
    const StoredValue old{"Allow", 80 * day, textA};
    // Time 0 stands for an unknown age. Read as a real date it would be 100 days old and past the
    // ten days.
    const StoredValue undated{"Allow", 0, textA};
    const StoredValue onOtherText{"Deny", 99 * day, textB};
    // Almost 100 days old, yet its row expects no reason for expiry: a dismissal is Undecided in
    // its own right and not a decision that ran out.
    const StoredValue dismissed{"Prompt", 1, textA};
    const StoredValue noText{"Allow", 99 * day, ""};
    // Ten days ahead of the clock. Under a validity it is refused, or a wrong date would stretch
    // the decision's life; with no validity the date does not matter.
    const StoredValue fromTheFuture{"Allow", 110 * day, textA};
    const char* validity = consentry::engine::expiries::validity;
    const char* textChanged = consentry::engine::expiries::textChanged;
    const RuleCase cases[] = {
        {"nothing stored", std::nullopt, false, std::nullopt, textA, none, PolicySource::Undecided, "Prompt", nullptr},
        {"a person's decision", std::nullopt, false, fresh, textA, none, PolicySource::Person, "Allow", nullptr},
        {"a dismissal is no decision", std::nullopt, false, dismissed, textA, tenDays, PolicySource::Undecided,
         "Prompt", nullptr},
        {"the administrator's value over the person's", "Deny", true, fresh, textA, none, PolicySource::Administrator,
         "Deny", nullptr},
        {"a grant for this time over the person's, with the host's value", std::nullopt, true, onOtherText, textA, none,
         PolicySource::ThisTime, "Yes", nullptr},
        {"within its validity", std::nullopt, false, fresh, textA, tenDays, PolicySource::Person, "Allow", nullptr},
        {"past its validity", std::nullopt, false, old, textA, tenDays, PolicySource::Undecided, "Prompt", validity},
        {"dated in the future, under a validity", std::nullopt, false, fromTheFuture, textA, tenDays,
         PolicySource::Undecided, "Prompt", consentry::engine::expiries::futureDated},
        {"dated in the future, with no validity", std::nullopt, false, fromTheFuture, textA, none, PolicySource::Person,
         "Allow", nullptr},
        {"of unknown age, never past", std::nullopt, false, undated, textA, tenDays, PolicySource::Person, "Allow",
         nullptr},
        {"a changed text without re-consent", std::nullopt, false, onOtherText, textA, none, PolicySource::Person,
         "Deny", nullptr},
        {"a changed text with re-consent", std::nullopt, false, onOtherText, textA, reconsent, PolicySource::Undecided,
         "Prompt", textChanged},
        {"a text that cannot be read has not changed", std::nullopt, false, onOtherText, "", reconsent,
         PolicySource::Person, "Deny", nullptr},
        {"a decision that names no text", std::nullopt, false, noText, textA, reconsent, PolicySource::Person, "Allow",
         nullptr},
    };
    for (const RuleCase& row : cases) {
        SCOPED_TRACE(row.label);
        // The facts are a temporary that ends with this statement. The strings they point at
        // belong to row and to grantValue, so pointers to those stay good for the checks below.
        const auto answer = consentry::engine::answerPolicy(factsOf(row), row.settings);
        EXPECT_EQ(answer.source, row.source);
        EXPECT_EQ(answer.value == nullptr ? std::string("Prompt") : *answer.value, row.value);
        EXPECT_EQ(answer.expiredBecause == nullptr ? std::string() : std::string(answer.expiredBecause),
                  row.expiredBecause == nullptr ? std::string() : std::string(row.expiredBecause));
    }
}

TEST(PolicyRules, ValidityEndsAfterItsLastMillisecond)
{
    // The decision dates from 5000 and holds for 1000 milliseconds. At 6000 its age equals the
    // validity and it still holds; at 6001 it has expired.
    const PolicySettings oneSecond = PolicySettings().setValidity(std::chrono::seconds(1));
    EXPECT_EQ(consentry::engine::expiryOf("Allow", 5000, "", oneSecond, 6000, ""), nullptr);
    EXPECT_STREQ(consentry::engine::expiryOf("Allow", 5000, "", oneSecond, 6001, ""),
                 consentry::engine::expiries::validity);
    // A clock a little ahead is no clock from the future.
    const std::int64_t tolerance = consentry::engine::futureToleranceMilliseconds;
    // The date may lie ahead of the clock by exactly the tolerance; one millisecond more, in the
    // next check, makes it futureDated.
    EXPECT_EQ(consentry::engine::expiryOf("Allow", 5000 + tolerance, "", oneSecond, 5000, ""), nullptr);
    EXPECT_STREQ(consentry::engine::expiryOf("Allow", 5001 + tolerance, "", oneSecond, 5000, ""),
                 consentry::engine::expiries::futureDated);
}

// A record's time: written one way, read back exactly; an older record's
// ISO 8601 time is still a time, read as UTC unless it says otherwise.
TEST(RecordTime, WrittenOneWayAndReadBack)
{
    // The 50 milliseconds test the leading zero: written as ".50" they would read back as 500.
    const std::int64_t at = 1766432881050;  // 2025-12-22T19:48:01.050Z
    const std::string written =
        consentry::engine::recordTime(std::chrono::system_clock::time_point(std::chrono::milliseconds(at)));
    EXPECT_EQ(written, "2025-12-22T19:48:01.050Z");
    std::int64_t read = 0;
    EXPECT_TRUE(consentry::engine::recordTimeMilliseconds(written, read));
    EXPECT_EQ(read, at);

    // Here exact is whether recordTimeMilliseconds takes the form that recordTime writes, and
    // milliseconds is what the more lenient recordTimeMillisecondsOf makes of it. Without a
    // fraction the result is 50 less; 20:48 at +01:00 is 19:48 UTC, so it equals at. The 31st of
    // February is refused, not rolled over into March.
    const struct {
        const char* time;
        bool exact;
        std::optional<std::int64_t> milliseconds;
    } cases[] = {
        {"2025-12-22T19:48:01.050Z", true, at},
        {"2025-12-22T19:48:01Z", false, at - 50},
        {"2025-12-22T19:48:01.050", false, at},
        {"2025-12-22T20:48:01.050+01:00", false, at},
        {"2025-02-31T19:48:01.050Z", false, std::nullopt},
        {"2025-12-22T19:48:01.050Zjunk", false, std::nullopt},
        {"yesterday", false, std::nullopt},
        {"", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time);
        std::int64_t exact = 0;
        EXPECT_EQ(consentry::engine::recordTimeMilliseconds(c.time, exact), c.exact);
        EXPECT_EQ(consentry::engine::recordTimeMillisecondsOf(c.time), c.milliseconds);
    }
}

TEST(TerminalSafe, EscapesWhatCouldMoveOrHideAndKeepsTheRest)
{
    using consentry::engine::TerminalText;
    struct Case {
        const char* label;
        std::string bytes;
        // Field escapes line breaks and doubles a backslash. ConsentText keeps line breaks, tabs
        // and backslashes as they are and drops a byte order mark at its start.
        TerminalText kind;
        std::string shown;
    };
    const Case cases[] = {
        {"plain text", "Allow", TerminalText::Field, "Allow"},
        {"any script", "Zulassen \xc3\xa4 \xe6\x97\xa5", TerminalText::Field, "Zulassen \xc3\xa4 \xe6\x97\xa5"},
        {"an escape sequence", "\x1b[2J", TerminalText::Field, "\\x1b[2J"},
        {"a carriage return that would overwrite", "Allow\rDeny", TerminalText::ConsentText, "Allow\\x0dDeny"},
        {"line breaks and tabs kept in a text", "a\r\nb\n\tc", TerminalText::ConsentText, "a\r\nb\n\tc"},
        {"line breaks escaped in a field", "a\nb", TerminalText::Field, "a\\x0ab"},
        {"DEL", "a\x7f", TerminalText::Field, "a\\x7f"},
        {"a C1 control", "a\xc2\x9b", TerminalText::Field, "a\\u{009B}"},
        {"a bidirectional override", "x\xe2\x80\xaey", TerminalText::Field, "x\\u{202E}y"},
        {"an isolate", "\xe2\x81\xa6", TerminalText::ConsentText, "\\u{2066}"},
        {"a right-to-left mark", "a\xe2\x80\x8f", TerminalText::ConsentText, "a\\u{200F}"},
        {"an Arabic letter mark", "\xd8\x9c", TerminalText::Field, "\\u{061C}"},
        {"a line separator",
         "a\xe2\x80\xa8"
         "b",
         TerminalText::ConsentText, "a\\u{2028}b"},
        {"a zero-width space", "Al\xe2\x80\x8blow", TerminalText::Field, "Al\\u{200B}low"},
        {"a word joiner", "\xe2\x81\xa0", TerminalText::Field, "\\u{2060}"},
        {"a byte order mark inside", "a\xef\xbb\xbf", TerminalText::ConsentText, "a\\u{FEFF}"},
        {"a byte order mark that starts a text", "\xef\xbb\xbfText", TerminalText::ConsentText, "Text"},
        {"a byte order mark that starts a name", "\xef\xbb\xbfx", TerminalText::Field, "\\u{FEFF}x"},
        {"Persian's non-joiner kept", "\xd9\x85\xe2\x80\x8c\xd8\xb4", TerminalText::ConsentText,
         "\xd9\x85\xe2\x80\x8c\xd8\xb4"},
        {"an emoji's joiner kept", "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb", TerminalText::Field,
         "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb"},
        {"a byte that is not UTF-8", "\xff", TerminalText::Field, "\\xff"},
        {"an overlong form", "\xc0\xaf", TerminalText::Field, "\\xc0\\xaf"},
        {"a surrogate", "\xed\xa0\x80", TerminalText::Field, "\\xed\\xa0\\x80"},
        {"a cut sequence", "\xe6\x97", TerminalText::Field, "\\xe6\\x97"},
        {"a backslash in a field reads back", "a\\x41", TerminalText::Field, "a\\\\x41"},
        {"a backslash in a text stays", "a\\b", TerminalText::ConsentText, "a\\b"},
        {"a NUL", std::string("a\0b", 3), TerminalText::Field, "a\\x00b"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.label);
        // In a field, a typed a\x41 comes out as a\\x41, so it cannot be mistaken for an escape
        // made here.
        EXPECT_EQ(consentry::engine::terminalSafe(row.bytes, row.kind), row.shown);
    }
}

// One readable character is enough, even beside a byte that is not UTF-8. White space, invisible
// format characters, broken bytes and U+FFFD do not count.
TEST(HasReadableText, OnlyWhatAPersonCanRead)
{
    const std::pair<std::string, bool> cases[] = {
        {"May we?", true},
        {"", false},
        {" \t\r\n", false},
        {"\xc2\xa0\xe3\x80\x80\xef\xbb\xbf", false},  // no-break space, ideographic space, BOM
        {"\xe2\x80\x8b\xe2\x80\xae", false},          // zero-width space, an override
        {"\xff\xfe", false},                          // bytes that are no text
        {"\xef\xbf\xbd", false},                      // the replacement character
        {"\xff"
         "a",
         true},
        {"\xe6\x97\xa5", true},
    };
    for (const auto& [text, readable] : cases) {
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_EQ(consentry::engine::hasReadableText(text), readable);
    }
}

TEST(ConsoleChoice, ANumberALabelOrAValueInAnyCase)
{
    consentry::engine::ConsentLabels labels;
    // Only Allow gets a label, so "deny" and "allow this time" must match without one being set
    // here, and "ZULASSEN" has to yield the value "Allow", not the label.
    labels.set("choice.Allow", "Zulassen");
    const std::vector<std::string> choices = {"Allow", "Deny", consentry::engine::onceChoice};
    // Numbers count from 1 to choices.size(), here 3, so 0 and 4 give nothing. "0001" is refused
    // although its value would be 1, and the long row of nines exceeds 64 bits and must not wrap
    // into range. "Al" shows that a prefix is not enough.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"1", "Allow"},
        {" 2 ", "Deny"},
        {"3", consentry::engine::onceChoice},
        {"0", std::nullopt},
        {"4", std::nullopt},
        {"0001", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"deny", "Deny"},
        {"ZULASSEN", "Allow"},
        {"allow this time", consentry::engine::onceChoice},
        {"", std::nullopt},
        {"Al", std::nullopt},
        {"-1", std::nullopt},
    };
    for (const auto& [line, choice] : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(consentry::engine::ConsoleUserInterface::choiceFor(line, choices, labels), choice);
    }
}

TEST(ListenerList, AListenerMayRemoveItselfAndOthersDuringACall)
{
    consentry::common::ListenerList<int> list;
    std::vector<std::string> heard;
    // Captured by reference, because add returns an identifier only after its lambda has been
    // made; they are filled in before the first call.
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    std::uint64_t third = 0;
    first = list.add([&](int value) {
        heard.push_back("first " + std::to_string(value));
        // Removal from inside a call must not wait for that call to end, or it would wait for
        // itself. The next line still uses the captures, so the function has to stay alive until
        // it returns.
        list.remove(first);
        list.remove(third);
    });
    second = list.add([&](int value) {
        heard.push_back("second " + std::to_string(value));
        if (value == 1) {
            list.add([&](int later) { heard.push_back("added " + std::to_string(later)); });
        }
    });
    third = list.add([&](int value) { heard.push_back("third " + std::to_string(value)); });
    list.call(1);
    list.call(2);
    list.remove(second);
    list.call(3);
    // In call(1) third is gone before its turn, and the new listener is not heard until call(2).
    // With second removed, only the added one is left for call(3).
    const std::vector<std::string> expected = {"first 1", "second 1", "second 2", "added 2", "added 3"};
    EXPECT_EQ(heard, expected);
}

TEST(ListenerList, RemovingWaitsForACallRunningOnAnotherThread)
{
    consentry::common::ListenerList<int> list;
    std::promise<void> entered;
    std::promise<void> release;
    std::atomic<bool> finished{false};
    // entered reports that the listener is running, release holds it there, and finished is set
    // last, so it tells whether a removal on another thread waited for the end.
    const auto identifier = list.add([&](int) {
        entered.set_value();
        release.get_future().wait();
        finished = true;
    });
    std::thread caller([&] { list.call(0); });
    // Without this wait the removal could come before the call, and there would be nothing for it
    // to wait for.
    entered.get_future().wait();
    // launch::async gives the removal its own thread; a deferred one would not start until get().
    auto removal = std::async(std::launch::async, [&] {
        list.remove(identifier);
        return finished.load();
    });
    // Still running: the removal cannot have returned.
    EXPECT_EQ(removal.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // Must come before removal.get(): the removal waits for the listener, and the listener waits
    // for this.
    release.set_value();
    EXPECT_TRUE(removal.get()) << "remove() returned while the listener ran";
    caller.join();
    // A listener still in the list would set entered a second time, and the promise would throw.
    list.call(1);
}

TEST(ReadMostly, OldValuesAreFreedOnceNoReaderCanSeeThem)
{
    consentry::common::ReadMostly<std::vector<int>> values;
    for (int i = 0; i < 1000; ++i) {
        values.change([&](std::vector<int>& now) { now.push_back(i); });
    }
    EXPECT_EQ(values.retainedForTesting(), 0u);
    EXPECT_EQ(values.read([](const std::vector<int>& now) { return now.size(); }), 1000u);

    // A reader inside a read keeps the value it looks at, and no more.
    std::promise<void> reading;
    std::promise<void> done;
    std::thread reader([&] {
        // The reader signals from inside read and waits there, so both changes below happen while
        // it holds its value.
        values.read([&](const std::vector<int>& now) {
            reading.set_value();
            done.get_future().wait();
            EXPECT_EQ(now.size(), 1000u);  // still whole
            return 0;
        });
    });
    reading.get_future().wait();
    // Clearing the vector in place would empty it under the reader, which still expects 1000
    // elements; the change has to act on another copy.
    values.change([](std::vector<int>& now) { now.clear(); });
    values.change([](std::vector<int>& now) { now.push_back(1); });
    EXPECT_GE(values.retainedForTesting(), 1u);
    done.set_value();
    reader.join();
    // No change is made after the reader leaves, so freeing the old values must not depend on a
    // next one.
    EXPECT_EQ(values.retainedForTesting(), 0u);
    EXPECT_EQ(values.read([](const std::vector<int>& now) { return now; }), std::vector<int>{1});
}

}  // namespace

namespace {

// The standing preferences a view shows are those the applications apply:
// read with the same rules, and a file they do not use said for why.
TEST(StandingPreferences, AViewReadsThemAsTheApplicationsDo)
{
    using consentry::engine::ConsentStore;
    using consentry::engine::Status;
    testing_host::TempDirectory home;
    const std::string file = home.path() + "standing.json";
    // Starts with an entry so that the check below shows the list is emptied and not left as it
    // was.
    std::vector<std::string> refused{"stale"};
    EXPECT_TRUE(consentry::engine::ConsentAsking::standingRefusals(file, refused).ok()) << "no file: nothing refused";
    EXPECT_TRUE(refused.empty());

    home.write("standing.json", R"({"telemetry": "Deny", "updates": "Allow"})");
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    ASSERT_TRUE(consentry::engine::ConsentAsking::standingRefusals(file, refused).ok());
    EXPECT_EQ(refused, std::vector<std::string>{"telemetry"}) << "only refusals stand";

    // The content is as before, so the refusal is for the mode alone. The list still holds
    // "telemetry" from the last read and must come back empty.
    ASSERT_EQ(chmod(file.c_str(), 0660), 0);
    Status read = consentry::engine::ConsentAsking::standingRefusals(file, refused);
    EXPECT_EQ(read.code(), Status::Code::Untrusted);
    EXPECT_THAT(read.message(), ::testing::HasSubstr("writable by group or others"));
    EXPECT_TRUE(refused.empty());

    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    // The mode is back to 0600, so the failure comes from the content: valid JSON, but an array
    // and not an object, which gives ReadFailed and not Untrusted.
    home.write("standing.json", "[\"telemetry\"]");
    read = consentry::engine::ConsentAsking::standingRefusals(file, refused);
    EXPECT_EQ(read.code(), Status::Code::ReadFailed);
    EXPECT_TRUE(refused.empty());

    // Another user's file, reached through a link of the person's own.
    if (geteuid() == 0) {
        home.write("theirs.json", R"({"telemetry": "Deny"})");
        // Giving a file away needs root, hence the condition. The link made next belongs to the
        // user running the test, so looking only at the link's owner would not reveal whose file
        // it is.
        ASSERT_EQ(chown((home.path() + "theirs.json").c_str(), 65534, 65534), 0);
        const std::string link = home.path() + "linked.json";
        ASSERT_EQ(symlink((home.path() + "theirs.json").c_str(), link.c_str()), 0);
        read = consentry::engine::ConsentAsking::standingRefusals(link, refused);
        EXPECT_EQ(read.code(), Status::Code::Untrusted) << read.message();
        EXPECT_TRUE(refused.empty());
    }
}

}  // namespace
