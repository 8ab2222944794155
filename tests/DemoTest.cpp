// The demo host through its real binary, as a person or a script uses it.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <QCryptographicHash>

#include "HostDoubles.h"
#include "ProcessRunner.h"
#include "TempDirectory.h"
#include "consentry/sqlitestore/SqliteConfigurationManager.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing_host::filesIn;
using testing_host::ProcessResult;
using testing_host::readFile;
using testing_host::runProcess;
using testing_host::TempDirectory;

enum { Decided = 0, Undecided = 1, UsageError = 2, Failure = 3 };

class DemoTest : public ::testing::Test {
protected:
    ProcessResult demo(std::vector<std::string> arguments, const std::string& input = std::string())
    {
        arguments.insert(arguments.begin(), {"--config", config()});
        return runProcess(CONSENTRY_DEMO_PATH, arguments, input, {"LANG=C"});
    }
    std::string config() const { return home.path() + "decisions.db"; }

    // A data folder holding an English consent text for each name.
    std::string texts(const std::vector<std::string>& names) const
    {
        for (const std::string& name : names) {
            home.write("texts/locale/en/" + name + ".msg", "May we use " + name + "?\n");
        }
        return home.path() + "texts/";
    }

    std::string listed() { return demo({"list"}).standardOutput; }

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
        {"bad timeout",
         {"--timeout", "soon", "list"},
         UsageError,
         "consentry-demo: --timeout takes a number of seconds from 0 to 86400\n"},
        {"data folder without texts",
         {"--data", home.path() + "empty", "get", "X"},
         Failure,
         "consentry-demo: no consent texts in " + home.path() + "empty/"},
        {"language without texts",
         {"--lang", "xx", "ask", "CrashReports"},
         Failure,
         "consentry-demo: no consent texts for language 'xx'"},
        {"policy without text", {"ask", "NoSuchPolicy", "--answer", "Allow"}, Failure, "Consentry.cpp["},
    };
    for (const ErrorCase& row : cases) {
        SCOPED_TRACE(row.label);
        const ProcessResult result = demo(row.arguments);
        EXPECT_EQ(result.exitStatus, row.status);
        EXPECT_EQ(result.standardError.rfind(row.message, 0), 0u) << result.standardError;
        EXPECT_EQ(result.standardOutput, "");
    }
    const ProcessResult unwritable =
        runProcess(CONSENTRY_DEMO_PATH, {"--config", home.path() + "not-a-folder/decisions.db", "ask", "X"});
    EXPECT_EQ(unwritable.exitStatus, Failure);
    EXPECT_THAT(unwritable.standardError, HasSubstr("cannot use the decision store"));
}

TEST_F(DemoTest, ResetRemovesExactlyThePolicyItNames)
{
    const std::string data = texts({"Network", "Network/Proxy", "Network/Dns"});
    for (const char* name : {"Network", "Network/Proxy", "Network/Dns"}) {
        ASSERT_EQ(demo({"--data", data, "--answer", "Allow", "request", name}).exitStatus, Decided);
    }
    ProcessResult result = demo({"reset", "Network"});
    EXPECT_EQ(result.exitStatus, Decided);
    EXPECT_EQ(result.standardOutput, "Network: Prompt\n");
    EXPECT_EQ(listed(), "Network/Dns: Allow\nNetwork/Proxy: Allow\n");
    for (const char* name : {"/", "//", "Network/", "/Network/Dns"}) {
        SCOPED_TRACE(name);
        result = demo({"reset", name});
        EXPECT_EQ(result.exitStatus, UsageError);
        EXPECT_THAT(result.standardError, HasSubstr("is not a policy name"));
    }
    EXPECT_EQ(listed(), "Network/Dns: Allow\nNetwork/Proxy: Allow\n");
}

TEST_F(DemoTest, APolicyNameHasOneSpellingInEveryCommand)
{
    for (const char* command : {"get", "ask", "request", "reset"}) {
        for (const char* name : {"", "/x", "x/", "//x", "a//b", "/"}) {
            SCOPED_TRACE(std::string(command) + " '" + name + "'");
            const ProcessResult result = demo({"--answer", "Allow", command, name});
            EXPECT_EQ(result.exitStatus, UsageError);
            EXPECT_EQ(result.standardOutput, "");
        }
    }
    EXPECT_FALSE(std::filesystem::exists(config())) << "a refused command created the store";
}

TEST_F(DemoTest, AFileThatIsNotTheStoreIsReportedAndLeftAsItWas)
{
    home.write("broken.ini", "[Policies]\nUsageStatistics=Allow\na line without an equals sign\n");
    std::string noise(2048, '\0');
    for (std::size_t i = 0; i < noise.size(); ++i) {
        noise[i] = static_cast<char>((i * 7919) >> 3);
    }
    home.write("noise.bin", noise);
    // A device node of the test's own (as root), else a pipe: never the
    // machine's /dev/null, which a faulty store would replace.
    const std::string node = home.path() + "node";
    const bool isDevice = mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    ASSERT_TRUE(isDevice || mkfifo(node.c_str(), 0600) == 0);
    for (const std::string& file : {home.path() + "broken.ini", home.path() + "noise.bin", node}) {
        for (const std::vector<std::string>& command : {std::vector<std::string>{"get", "UsageStatistics"},
                                                        {"list"},
                                                        {"--answer", "Allow", "ask", "CrashReports"},
                                                        {"reset", "UsageStatistics"}}) {
            SCOPED_TRACE(file + " " + command.back());
            const std::string before = file == node ? "" : readFile(file);
            std::vector<std::string> arguments{"--config", file};
            arguments.insert(arguments.end(), command.begin(), command.end());
            const ProcessResult result = runProcess(CONSENTRY_DEMO_PATH, arguments, "", {"LANG=C"});
            EXPECT_EQ(result.exitStatus, Failure);
            EXPECT_THAT(result.standardError, HasSubstr("cannot use the decision store " + file));
            EXPECT_EQ(result.standardOutput, "");
            if (file != node) {
                EXPECT_EQ(readFile(file), before);
            }
        }
    }
    struct stat status {};
    ASSERT_EQ(stat(node.c_str(), &status), 0);
    EXPECT_TRUE(isDevice ? S_ISCHR(status.st_mode) : S_ISFIFO(status.st_mode));
    EXPECT_EQ(filesIn(home.path()), (std::set<std::string>{"broken.ini", "noise.bin", "node"}));
}

TEST_F(DemoTest, ARequestTheServiceDoesNotSendEndsAtOnce)
{
    const std::string data = texts({"Fine"});
    std::filesystem::create_directories(data + "locale/en/Folder.msg");
    struct Row {
        const char* label;
        std::vector<std::string> arguments;
        int status;
    };
    const Row rows[] = {
        {"a name that climbs out", {"../en/UsageStatistics"}, Failure},
        {"a name that climbs back in", {"--data", data, "sub/../Fine"}, Failure},
        {"a text that is a folder", {"--data", data, "Folder"}, Failure},
        {"no text at all", {"--data", data, "NoSuchPolicy"}, Failure},
        {"a language with a path", {"--lang", "en/../de", "UsageStatistics"}, UsageError},
    };
    for (const Row& row : rows) {
        for (const char* command : {"request", "ask"}) {
            SCOPED_TRACE(std::string(row.label) + ", " + command);
            std::vector<std::string> arguments{"--timeout", "30", "--answer", "Allow"};
            arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end() - 1);
            arguments.push_back(command);
            arguments.push_back(row.arguments.back());
            const ProcessResult result = demo(arguments);
            EXPECT_EQ(result.exitStatus, row.status) << result.standardError;
            EXPECT_EQ(result.standardOutput, "");
            if (row.status == Failure) {
                EXPECT_THAT(result.standardError, HasSubstr("CONSENTRY: "));
                EXPECT_THAT(result.standardError,
                            HasSubstr("no consent request was sent for '" + row.arguments.back()));
            }
        }
    }
    // The road itself still works.
    EXPECT_EQ(demo({"--data", data, "--answer", "Allow", "request", "Fine"}).exitStatus, Decided);
}

TEST_F(DemoTest, TwentyProcessesDecideTwentyPoliciesInOneStoreAtOnce)
{
    std::vector<std::string> names;
    for (int i = 0; i < 20; ++i) {
        names.push_back("Policy" + std::to_string(i));
    }
    const std::string data = texts(names);
    ASSERT_EQ(demo({"list"}).exitStatus, Decided);
    std::vector<ProcessResult> results(names.size());
    std::vector<double> seconds(names.size());
    const auto runAll = [&](const std::function<std::vector<std::string>(std::size_t)>& argumentsFor) {
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < names.size(); ++i) {
            threads.emplace_back([&, i] {
                const auto start = std::chrono::steady_clock::now();
                results[i] = demo(argumentsFor(i));
                seconds[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        std::cout << "slowest of " << names.size()
                  << " processes: " << *std::max_element(seconds.begin(), seconds.end()) << " s\n";
    };
    runAll([&](std::size_t i) {
        return std::vector<std::string>{"--data", data, "--answer", i % 2 ? "Deny" : "Allow", "request", names[i]};
    });
    std::string expected;
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(results[i].exitStatus, Decided) << names[i] << ": " << results[i].standardError;
        EXPECT_EQ(results[i].standardOutput, names[i] + (i % 2 ? ": Deny\n" : ": Allow\n"));
    }
    std::set<std::string> sorted(names.begin(), names.end());
    for (const std::string& name : sorted) {
        const std::size_t i = static_cast<std::size_t>(std::stoi(name.substr(6)));
        expected += name + (i % 2 ? ": Deny\n" : ": Allow\n");
    }
    EXPECT_EQ(listed(), expected);
    runAll([&](std::size_t i) { return std::vector<std::string>{"get", names[i]}; });
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(results[i].standardOutput, names[i] + (i % 2 ? ": Deny\n" : ": Allow\n"));
    }
}

TEST_F(DemoTest, NamesAndValuesThatAreNotUtf8KeepTheirBytes)
{
    const std::string value = "\xfe\xff\xc0\x80!";
    ProcessResult result = demo({"--answer", value, "request", "UsageStatistics"});
    EXPECT_EQ(result.exitStatus, Decided);
    EXPECT_EQ(result.standardOutput, "UsageStatistics: " + value + "\n");
    EXPECT_EQ(demo({"get", "UsageStatistics"}).standardOutput, "UsageStatistics: " + value + "\n");

    // The service reads no consent text under such a name, so another host
    // decided this one; the demo reads it back under its own bytes only.
    {
        sqlitestore::SqliteConfigurationManager store(config(),
                                                      sqlitestore::SqliteConfigurationManager::Access::ReadWrite);
        ASSERT_EQ(store.setValue("Policies/\xff", "Deny", 0), 0);
    }
    EXPECT_EQ(demo({"get", "\xff"}).standardOutput, "\xff: Deny\n");
    for (const char* other : {"\xfe", "\xc0", "\xef\xbf\xbd"}) {
        result = demo({"get", other});
        EXPECT_EQ(result.exitStatus, Undecided);
        EXPECT_EQ(result.standardOutput, std::string(other) + ": Prompt\n");
    }
    EXPECT_EQ(demo({"reset", "\xfe"}).exitStatus, Decided);
    EXPECT_EQ(listed(), "UsageStatistics: " + value + "\n\xff: Deny\n");
}

TEST_F(DemoTest, OptionsAreReadStrictly)
{
    const ErrorCase cases[] = {
        {"language ..", {"--lang", "..", "list"}, UsageError, "consentry-demo: --lang takes a language folder name"},
        {"empty language", {"--lang", "", "list"}, UsageError, "consentry-demo: --lang takes a language folder name"},
        {"empty store name", {"--config=", "list"}, UsageError, "consentry-demo: --config needs a value"},
        {"empty data folder", {"--data=", "list"}, UsageError, "consentry-demo: --data needs a value"},
    };
    for (const ErrorCase& row : cases) {
        SCOPED_TRACE(row.label);
        const ProcessResult result = runProcess(CONSENTRY_DEMO_PATH, row.arguments, "", {"LANG=C"});
        EXPECT_EQ(result.exitStatus, row.status);
        EXPECT_EQ(result.standardError.rfind(row.message, 0), 0u) << result.standardError;
    }
    // After "--" everything is the command and its name.
    ProcessResult result = demo({"--", "get", "--version"});
    EXPECT_EQ(result.exitStatus, Undecided);
    EXPECT_EQ(result.standardOutput, "--version: Prompt\n");

    // Output that cannot be written is a failure.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int full = open("/dev/full", O_WRONLY);
        dup2(full, 1);
        const std::string file = config();
        execl(CONSENTRY_DEMO_PATH, CONSENTRY_DEMO_PATH, "--config", file.c_str(), "get", "UsageStatistics",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), Failure);
}

TEST_F(DemoTest, CommandsThatOnlyReadWriteNothing)
{
    EXPECT_EQ(demo({"get", "UsageStatistics"}).exitStatus, Undecided);
    EXPECT_EQ(demo({"list"}).exitStatus, Decided);
    EXPECT_TRUE(filesIn(home.path()).empty()) << "a reader created the store";

    ASSERT_EQ(demo({"--answer", "Allow", "ask", "UsageStatistics"}).exitStatus, Decided);
    const std::string before = readFile(config());
    struct stat statusBefore {};
    ASSERT_EQ(stat(config().c_str(), &statusBefore), 0);
    chmod(config().c_str(), 0444);
    EXPECT_EQ(demo({"get", "UsageStatistics"}).standardOutput, "UsageStatistics: Allow\n");
    EXPECT_EQ(demo({"--lang", "de", "--data", home.path() + "../", "list"}).exitStatus, Failure);
    EXPECT_EQ(listed(), "UsageStatistics: Allow\n");
    struct stat statusAfter {};
    ASSERT_EQ(stat(config().c_str(), &statusAfter), 0);
    EXPECT_EQ(readFile(config()), before);
    EXPECT_EQ(statusAfter.st_mtim.tv_sec, statusBefore.st_mtim.tv_sec);
    EXPECT_EQ(statusAfter.st_mtim.tv_nsec, statusBefore.st_mtim.tv_nsec);
    EXPECT_EQ(filesIn(home.path()), std::set<std::string>{"decisions.db"});
}

TEST_F(DemoTest, DecisionsOfTheOldIniFileAreImportedOnceAndTheFileKept)
{
    const std::string ini = "[Policies]\nUsageStatistics=Allow\nCrashReports=Deny\n";
    home.write("config/consentry/consentry-demo.ini", ini);
    const std::vector<std::string> environment{"LANG=C", "XDG_CONFIG_HOME=" + home.path() + "config"};
    const auto run = [&](std::vector<std::string> arguments) {
        return runProcess(CONSENTRY_DEMO_PATH, arguments, "", environment);
    };
    // A reader shows the old decisions and creates nothing.
    ProcessResult result = run({"get", "UsageStatistics"});
    EXPECT_EQ(result.standardOutput, "UsageStatistics: Allow\n");
    EXPECT_EQ(filesIn(home.path() + "config/consentry"), std::set<std::string>{"consentry-demo.ini"});

    // The first command that writes creates the store and imports them.
    result = run({"--answer", "Allow", "ask", "AutomaticUpdates"});
    EXPECT_EQ(result.exitStatus, Decided);
    EXPECT_THAT(result.standardError,
                HasSubstr("imported 2 decision(s) from " + home.path() + "config/consentry/consentry-demo.ini"));
    EXPECT_EQ(run({"list"}).standardOutput, "AutomaticUpdates: Allow\nCrashReports: Deny\nUsageStatistics: Allow\n");
    EXPECT_EQ(readFile(home.path() + "config/consentry/consentry-demo.ini"), ini);

    // Once only: a reset is not undone by the old file.
    run({"reset", "CrashReports"});
    result = run({"--answer", "Deny", "ask", "UsageStatistics"});
    EXPECT_EQ(result.standardError, "");
    EXPECT_EQ(run({"list"}).standardOutput, "AutomaticUpdates: Allow\nUsageStatistics: Allow\n");
}

TEST_F(DemoTest, EveryAnswerLeavesAReceiptThatHistoryShowsAndChecks)
{
    const std::string shown = "Darf ich?\n";
    home.write("texts/locale/de/Nul.msg", shown + std::string(1, '\0') + "never shown");
    home.write("texts/locale/de/Plain.msg", "Plain?\n");
    const std::string data = home.path() + "texts/";
    ASSERT_EQ(demo({"--data", data, "--lang", "de", "--answer", "Allow", "request", "Nul"}).exitStatus, Decided);
    ASSERT_EQ(demo({"--data", data, "--lang", "de", "--answer", "\xff-Deny", "ask", "Plain"}).exitStatus, Decided);

    // The hash is that of the bytes the person was shown: up to the NUL.
    ProcessResult result = demo({"history", "--json", "Nul"});
    EXPECT_EQ(result.exitStatus, Decided);
    const QByteArray sha =
        QCryptographicHash::hash(QByteArray::fromStdString(shown), QCryptographicHash::Sha256).toHex();
    EXPECT_EQ(
        result.standardOutput,
        "{\"answer\":\"Allow\",\"application\":\"consentry-demo\",\"applicationVersion\":\"" CONSENTRY_EXPECTED_VERSION
        "\",\"choices\":[\"Allow\",\"Deny\"],\"language\":\"de\",\"method\":\"fixed\",\"policy\":\"Nul\","
        "\"textSha256\":\"" +
            sha.toStdString() + "\",\"time\":\"" +
            result.standardOutput.substr(result.standardOutput.find("\"time\":\"") + 8, 24) + "\"}\n");
    // Bytes that are not UTF-8 come as base64.
    result = demo({"history", "--json", "Plain"});
    EXPECT_THAT(result.standardOutput, HasSubstr("\"answer\":{\"base64\":\"/y1EZW55\"}"));

    // Oldest first, and kept by reset.
    EXPECT_EQ(demo({"reset", "Nul"}).exitStatus, Decided);
    result = demo({"history"});
    EXPECT_THAT(result.standardOutput,
                ::testing::MatchesRegex("TIME \\(UTC\\) +POLICY +ANSWER +HOW +LANG +CHOICES +TEXT SHA-256\n"
                                        "[-0-9T:.Z]+ +Nul +Allow +fixed +de +Allow,Deny +[0-9a-f]{16}…\n"
                                        "[-0-9T:.Z]+ +Plain +\\\\xff-Deny +fixed +de .*\n"));

    // Every decision has a receipt on the text it shows now.
    result = demo({"--data", data, "history", "--check"});
    EXPECT_EQ(result.exitStatus, Decided) << result.standardOutput;

    // A changed text, and a decision made elsewhere, are both found.
    home.write("texts/locale/de/Plain.msg", "Plain, with new terms?\n");
    {
        sqlitestore::SqliteConfigurationManager store(config(),
                                                      sqlitestore::SqliteConfigurationManager::Access::ReadWrite);
        ASSERT_EQ(store.setValue("Policies/Elsewhere", "Allow", 0), 0);
    }
    result = demo({"--data", data, "history", "--check"});
    EXPECT_EQ(result.exitStatus, Undecided);
    EXPECT_THAT(result.standardOutput, HasSubstr("Elsewhere: Allow has no consent receipt\n"));
    EXPECT_THAT(result.standardOutput,
                HasSubstr("Plain: \\xff-Deny was answered on a consent text that has changed since (fixed, de, "));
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

namespace {

// The demo and the service read a policy's consent text by one rule, so a
// name the service reads a text for is checked against that same text.
TEST_F(DemoTest, TheCheckReadsTheTextTheServiceSent)
{
    home.write("texts/locale/en/...msg", "A name of two dots?\n");
    const std::string data = home.path() + "texts/";
    ASSERT_EQ(demo({"--data", data, "--answer", "Allow", "ask", ".."}).exitStatus, Decided);
    const ProcessResult result = demo({"--data", data, "history", "--check", ".."});
    EXPECT_EQ(result.exitStatus, Decided) << result.standardOutput;
    EXPECT_THAT(result.standardOutput, HasSubstr("..: Allow, receipt (fixed, en, "));
    EXPECT_THAT(result.standardOutput, HasSubstr("consent text unchanged"));
}

}  // namespace
