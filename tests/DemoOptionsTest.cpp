// The demo's command line, case by case: which policy names and durations
// it takes, and what it says of the others.
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "Options.h"

namespace {

using ::testing::HasSubstr;

// What parse() makes of `arguments`: "" when it takes them, else its words.
std::string problemWith(const std::vector<std::string>& arguments)
{
    // Only a UsageProblem becomes words to compare. Another exception leaves the helper uncaught,
    // so the test that called it fails on it instead of mistaking it for a refusal.
    try {
        parse(arguments);
        return "";
    } catch (const UsageProblem& problem) {
        return problem.text;
    }
}

TEST(DemoOptions, APolicyNameHasOneSpelling)
{
    const std::pair<std::string, bool> cases[] = {
        {"UsageStatistics", true},
        {"Network/Proxy", true},
        {"a.b/c..d", true},
        {"...", true},
        {"", false},
        {"/x", false},
        {"x/", false},
        {"a//x", false},
        {".", false},
        {"./x", false},
        {"a/./x", false},
        {"a/.", false},
        // Refused as the service refuses them: a ".." part names no policy.
        {"a/../x", false},
        {"../x", false},
        {"a/..", false},
    };
    // A dot inside a longer part is an ordinary character: "a.b/c..d" has the parts "a.b" and
    // "c..d" and is taken. The part "." is refused wherever it stands, and so is an empty part,
    // whether it comes from a leading, trailing or doubled slash or from an empty name.
    for (const auto& [name, taken] : cases) {
        SCOPED_TRACE(name);
        const std::string problem = problemWith({"get", name});
        if (taken) {
            EXPECT_EQ(problem, "");
        } else {
            EXPECT_THAT(problem, HasSubstr("is not a policy name"));
        }
    }
}

TEST(DemoOptions, AValidityIsAWholeNumberAndItsUnit)
{
    const std::pair<std::string, long long> cases[] = {
        {"2s", 2}, {"30m", 1800}, {"12h", 43200}, {"365d", 31536000}, {"999999999s", 999999999},
    };
    for (const auto& [text, seconds] : cases) {
        SCOPED_TRACE(text);
        const Options options = parse({"--valid-for", text, "get", "P"});
        ASSERT_TRUE(options.validSeconds.has_value());
        EXPECT_EQ(*options.validSeconds, seconds);
    }
    // These break the form in different ways: "10" has no unit, "10x" an unknown one, "1d2h" two
    // of them, and "0s" is no time at all. Nine nines of seconds are taken above, ten are refused
    // here.
    for (const char* refused : {"", "s", "0s", "10", "10x", "-5s", "1.5h", "1 h", "h1", "9999999999s", "1d2h"}) {
        SCOPED_TRACE(refused);
        EXPECT_THAT(problemWith({"--valid-for", refused, "get", "P"}), HasSubstr("--valid-for takes a duration"));
    }
}

// A choice that already means something else would be taken for it: "Allow
// (this time)" for a grant the person never chose, "Prompt" for no answer.
TEST(DemoOptions, AChoiceCannotBeAValueThatMeansSomethingElse)
{
    const std::pair<const char*, const char*> cases[] = {
        {"Allow (this time),Deny", "already means the grant for this time"},
        {"Prompt,Deny", "already means undecided"},
        {"Allow,Deny,Allow", "is offered twice"},
    };
    for (const auto& [choices, problem] : cases) {
        SCOPED_TRACE(choices);
        EXPECT_THAT(problemWith({"--choices", choices, "ask", "P"}), HasSubstr(problem));
    }
    EXPECT_EQ(problemWith({"--choices", "Yes,No", "--once", "ask", "P"}), "");
}

TEST(DemoOptions, AHeadIsPrintedAloneOrCheckedByVerify)
{
    const std::string head(64, 'a');
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"history", "--head"}, ""},
        {{"history", "--verify", "--head", head}, ""},
        {{"history", "--head=" + head, "--verify"}, ""},
        {{"history", "--head", head}, "--head H goes with --verify"},
        {{"history", "--verify", "--head=abc"}, "--head takes a chain head in hex"},
        {{"history", "--head", "--json"}, "do not go together"},
        {{"history", "--head", "UsageStatistics"}, "take no policy name"},
        {{"get", "UsageStatistics", "--head"}, "go with 'history'"},
        // A head as other tools print it, or one cut short, is the head meant.
        {{"history", "--verify", "--head", std::string(64, 'A')}, ""},
        {{"history", "--verify", "--head", std::string(63, 'a')}, "--head takes a chain head in hex"},
        // The log's views, and the checkpoints --verify takes.
        {{"history", "--key"}, ""},
        {{"history", "--checkpoint"}, ""},
        {{"history", "--prove", "a-receipt-id"}, ""},
        {{"history", "--verify", "--since", "kept.checkpoint", "--since", "other"}, ""},
        {{"history", "--verify", "--witness", "journal", "--witness", "named"}, ""},
        {{"history", "--since", "kept.checkpoint"}, "--since and --witness go with --verify"},
        {{"history", "--verify", "--witness", "elsewhere"}, "--witness takes journal"},
        {{"history", "--key", "--checkpoint"}, "do not go together"},
        {{"history", "--prove"}, "needs a value"},
        {{"get", "UsageStatistics", "--key"}, "go with 'history'"},
    };
    for (const auto& [arguments, expected] : cases) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        const std::string problem = problemWith(arguments);
        if (expected.empty()) {
            EXPECT_EQ(problem, "");
        } else {
            EXPECT_THAT(problem, HasSubstr(expected));
        }
    }
    const Options verifying = parse({"history", "--verify", "--head", head});
    EXPECT_TRUE(verifying.verify);
    EXPECT_EQ(verifying.expectedHead, head);
    EXPECT_FALSE(parse({"history", "--head"}).expectedHead);
    EXPECT_EQ(parse({"history", "--verify", "--head", std::string(64, 'A')}).expectedHead, head);
}

}  // namespace
