// The demo host through its real binary, as a person or a script uses it.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include <QSettings>
#include <gmock/gmock.h>

#include "ProcessRunner.h"
#include "TempDirectory.h"

namespace {

using testing_host::ProcessResult;
using testing_host::runProcess;
using testing_host::TempDirectory;
using ::testing::HasSubstr;
using ::testing::Not;

enum { Decided = 0, Undecided = 1, UsageError = 2, Failure = 3 };

class DemoTest : public ::testing::Test {
protected:
    ProcessResult demo(std::vector<std::string> arguments, const std::string& input = std::string())
    {
        arguments.insert(arguments.begin(), {"--config", config()});
        return runProcess(CONSENTRY_DEMO_PATH, arguments, input, {"LANG=C"});
    }
    std::string config() const { return home.path() + "decisions.ini"; }

    TempDirectory home;
};

TEST_F(DemoTest, DecisionsAreAskedStoredAndSurviveARestart)
{
    ProcessResult result = demo({"get", "UsageStatistics"});
    EXPECT_EQ(result.exitStatus, Undecided);
    EXPECT_EQ(result.standardOutput, "UsageStatistics: Prompt\n");

    result = demo({"ask", "UsageStatistics", "--answer", "Allow"});
    EXPECT_EQ(result.exitStatus, Decided);
    EXPECT_EQ(result.standardOutput, "UsageStatistics: Allow\n");
    EXPECT_EQ(result.standardError, "");

    result = demo({"--answer=Deny", "request", "CrashReports"});
    EXPECT_EQ(result.exitStatus, Decided);
    EXPECT_EQ(result.standardOutput, "CrashReports: Deny\n");

    // Each command is a new process: the decisions come from the file.
    result = demo({"get", "UsageStatistics"});
    EXPECT_EQ(result.exitStatus, Decided);
    EXPECT_EQ(result.standardOutput, "UsageStatistics: Allow\n");
    result = demo({"list"});
    EXPECT_EQ(result.exitStatus, Decided);
    EXPECT_EQ(result.standardOutput, "CrashReports: Deny\nUsageStatistics: Allow\n");

    // A decided policy is not asked about again.
    result = demo({"ask", "UsageStatistics", "--answer", "Deny"});
    EXPECT_EQ(result.standardOutput, "UsageStatistics: Allow\n");

    result = demo({"reset", "UsageStatistics"});
    EXPECT_EQ(result.exitStatus, Decided);
    result = demo({"get", "UsageStatistics"});
    EXPECT_EQ(result.exitStatus, Undecided);
    EXPECT_EQ(result.standardOutput, "UsageStatistics: Prompt\n");
}

TEST_F(DemoTest, AnUndecidedAnswerLeavesThePolicyUndecided)
{
    for (const std::string command : {"ask", "request"}) {
        SCOPED_TRACE(command);
        ProcessResult result = demo({command, "AutomaticUpdates", "--answer", "Prompt"});
        EXPECT_EQ(result.exitStatus, Undecided);
        EXPECT_EQ(result.standardOutput, "AutomaticUpdates: Prompt\n");
        // End of input answers "Prompt" too.
        result = demo({command, "AutomaticUpdates"});
        EXPECT_EQ(result.exitStatus, Undecided);
        EXPECT_THAT(result.standardOutput, HasSubstr("Install updates automatically?"));
        EXPECT_THAT(result.standardOutput, HasSubstr("AutomaticUpdates: Prompt\n"));
    }
}

TEST_F(DemoTest, ChoicesAreReadFromStandardInputInTheConfiguredLanguage)
{
    // The prompt and the labels are German; the value stored is the choice.
    ProcessResult result = demo({"--lang", "de", "ask", "CrashReports"}, "vielleicht\nablehnen\n");
    EXPECT_EQ(result.exitStatus, Decided);
    EXPECT_THAT(result.standardOutput, HasSubstr("Einen Absturzbericht senden"));
    EXPECT_THAT(result.standardOutput, HasSubstr("1) Zulassen\n  2) Ablehnen\nIhre Wahl: "));
    EXPECT_THAT(result.standardOutput, HasSubstr("Bitte geben Sie eine Zahl von 1 bis 2"));
    EXPECT_THAT(result.standardOutput, Not(HasSubstr("Your choice")));
    EXPECT_THAT(result.standardOutput, HasSubstr("CrashReports: Deny\n"));
    result = demo({"--lang", "de", "ask", "UsageStatistics"}, "1\n");
    EXPECT_THAT(result.standardOutput, HasSubstr("UsageStatistics: Allow\n"));
    // Choices without a label show as they are.
    result = demo({"--lang", "de", "--choices", "Immer,Nie", "ask", "AutomaticUpdates"}, "2\n");
    EXPECT_THAT(result.standardOutput, HasSubstr("1) Immer\n  2) Nie\n"));
    EXPECT_THAT(result.standardOutput, HasSubstr("AutomaticUpdates: Nie\n"));
}

struct ErrorCase {
    const char* label;
    std::vector<std::string> arguments;
    int status;
    std::string message;
};

TEST_F(DemoTest, MistakesGetOneClearLineAndTheirStatus)
{
    std::filesystem::create_directories(home.path() + "empty");
    home.write("not-a-folder", "");
    const ErrorCase cases[] = {
        {"no command", {}, UsageError, "consentry-demo: no command given\n"},
        {"unknown command", {"frob"}, UsageError, "consentry-demo: unknown command 'frob'\n"},
        {"missing name", {"ask"}, UsageError, "consentry-demo: 'ask' needs a policy name\n"},
        {"unknown option", {"--frob", "list"}, UsageError, "consentry-demo: unknown option --frob\n"},
        {"option without value", {"list", "--lang"}, UsageError, "consentry-demo: option --lang needs a value\n"},
        {"bad timeout", {"--timeout", "soon", "list"}, UsageError,
         "consentry-demo: --timeout takes a number of seconds from 0 to 86400\n"},
        {"data folder without texts", {"--data", home.path() + "empty", "get", "X"}, Failure,
         "consentry-demo: no consent texts in " + home.path() + "empty/"},
        {"language without texts", {"--lang", "xx", "ask", "CrashReports"}, Failure,
         "consentry-demo: no consent texts for language 'xx'"},
        {"policy without text", {"ask", "NoSuchPolicy", "--answer", "Allow"}, Failure,
         "Consentry.cpp["},
    };
    for (const ErrorCase& row : cases) {
        SCOPED_TRACE(row.label);
        const ProcessResult result = demo(row.arguments);
        EXPECT_EQ(result.exitStatus, row.status);
        EXPECT_EQ(result.standardError.rfind(row.message, 0), 0u) << result.standardError;
        EXPECT_EQ(result.standardOutput, "");
    }
    const ProcessResult unwritable = runProcess(
        CONSENTRY_DEMO_PATH, {"--config", home.path() + "not-a-folder/decisions.db", "ask", "X"});
    EXPECT_EQ(unwritable.exitStatus, Failure);
    EXPECT_THAT(unwritable.standardError, HasSubstr("cannot use the decision store"));
}

TEST_F(DemoTest, HelpAndVersion)
{
    ProcessResult result = demo({"--help"});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_THAT(result.standardOutput, HasSubstr("Exit status: 0 decided"));
    result = demo({"--version"});
    EXPECT_EQ(result.standardOutput, "consentry-demo " CONSENTRY_EXPECTED_VERSION "\n");
}

// Reads from a terminal until `expected` shows, for at most 20 s.
bool readUntil(int terminal, const std::string& expected, std::string& screen)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (screen.find(expected) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd fd{terminal, POLLIN, 0};
        if (poll(&fd, 1, 100) > 0) {
            char buffer[1024];
            const ssize_t got = read(terminal, buffer, sizeof buffer);
            if (got <= 0) {
                break;
            }
            screen.append(buffer, static_cast<std::size_t>(got));
        }
    }
    return screen.find(expected) != std::string::npos;
}

TEST_F(DemoTest, APersonAnswersAtTheTerminal)
{
    int terminal = -1;
    const std::string configFile = config();
    const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("LANG", "C", 1);
        execl(CONSENTRY_DEMO_PATH, CONSENTRY_DEMO_PATH, "--config", configFile.c_str(), "request", "UsageStatistics",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string screen;
    EXPECT_TRUE(readUntil(terminal, "Your choice: ", screen)) << screen;
    EXPECT_THAT(screen, HasSubstr("anonymous usage statistics"));
    EXPECT_THAT(screen, HasSubstr("[UsageStatistics]"));
    const std::string typed = "allow\r";
    ASSERT_EQ(write(terminal, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    EXPECT_TRUE(readUntil(terminal, "UsageStatistics: Allow", screen)) << screen;
    int status = 0;
    waitpid(child, &status, 0);
    close(terminal);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), Decided);
    EXPECT_EQ(demo({"get", "UsageStatistics"}).standardOutput, "UsageStatistics: Allow\n");
}

}  // namespace
