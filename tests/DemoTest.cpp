// The demo host through its real binary, as a person or a script uses it.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <sqlite3.h>
#include "HostDoubles.h"
#include "ProcessRunner.h"
#include "TempDirectory.h"

#include "consentry/engine/ConsentReceipts.h"
#include "consentry/sqlitestore/SqliteConfigurationManager.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing_host::filesIn;
using testing_host::ProcessResult;
using testing_host::readFile;
using testing_host::runProcess;
using testing_host::TempDirectory;

// The demo's exit statuses as a script sees them. Undecided is also what history --check and
// --verify return when they find something amiss, so 1 means that the command ran and did not get
// a plain yes. 2 is a command line that was refused, 3 a run that could not do its work.
enum { Decided = 0, Undecided = 1, UsageError = 2, Failure = 3 };

// Each test gets a new fixture object and with it a temporary folder of its own, so no store
// exists until a command or the test itself creates one. Within a test demo() gives each run the
// same store file, and that file is what carries decisions from one process to the next.
class DemoTest : public ::testing::Test {
protected:
    ProcessResult demo(std::vector<std::string> arguments, const std::string& input = std::string())
    {
        // The pair goes in front of the test's own arguments, so it is read before a command or a
        // "--" among them. The vector is a copy, so a table row passed in can be used again.
        // LANG=C fixes the English texts, whatever language the machine is set to, and an empty
        // `input` means end of input at the first question.
        arguments.insert(arguments.begin(), {"--config", config()});
        return runProcess(CONSENTRY_DEMO_PATH, arguments, input, {"LANG=C"});
    }
    std::string config() const { return home.path() + "decisions.db"; }

    // A data folder holding an English consent text for each name.
    std::string texts(const std::vector<std::string>& names) const
    {
        // A slash in a name becomes a folder: "Network/Proxy" is written to
        // texts/locale/en/Network/Proxy.msg. The words differ by name, so each text has a hash of
        // its own, and a test that counts the stored texts rests on that.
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

    // The option stands before the command here and after it above, once with "=" and once as a
    // word of its own. Both spellings and both places have to be read alike.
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

    // Reset exits with Decided although the policy is undecided afterwards: its status says that
    // the command did its work. The get that follows is what reports Undecided.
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
        // "Prompt" is accepted here although it is not one of the offered choices, because it is
        // the word for no decision. The second run of each pass shows that nothing was decided by
        // the first: it prints the question again.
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
    // "vielleicht" matches no choice, so the demo explains what it expects and reads again.
    // "ablehnen" then matches the label "Ablehnen" without regard to case and is stored as the
    // choice behind that label, Deny. A decision made in German therefore reads the same in a run
    // in English.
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
    // The numbers follow the order given to --choices, so "2" picks Nie, and that word itself
    // becomes the value.
    EXPECT_THAT(result.standardOutput, HasSubstr("1) Immer\n  2) Nie\n"));
    EXPECT_THAT(result.standardOutput, HasSubstr("AutomaticUpdates: Nie\n"));
}

// One mistaken command line and what must come of it. `message` is compared with the start of
// standard error, so a row may stop before the part that varies, such as the rest of a log line.
struct ErrorCase {
    const char* label;
    std::vector<std::string> arguments;
    int status;
    std::string message;
};

TEST_F(DemoTest, MistakesGetOneClearLineAndTheirStatus)
{
    // An existing folder without a locale tree tests missing texts apart from a missing folder.
    // The regular file made next serves as the parent of a store path further down; that fails for
    // root as well, which a folder without write permission would not.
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
         {"--data", home.path() + "empty", "ask", "X"},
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
        // With position 0, rfind can match only at the very start, so 0u means that standard error
        // begins with the message. The usage rows of this table end in a line break and thereby
        // fix their whole first line.
        EXPECT_EQ(result.standardError.rfind(row.message, 0), 0u) << result.standardError;
        EXPECT_EQ(result.standardOutput, "");
    }
    // The folder part of this path is a regular file, so the store can be neither opened nor
    // created. The message must name the store, although the policy X has no consent text either.
    // demo() would add a store path of its own, so the binary is run directly.
    const ProcessResult unwritable =
        runProcess(CONSENTRY_DEMO_PATH, {"--config", home.path() + "not-a-folder/decisions.db", "ask", "X"});
    EXPECT_EQ(unwritable.exitStatus, Failure);
    EXPECT_THAT(unwritable.standardError, HasSubstr("cannot use the decision store"));
}

TEST_F(DemoTest, ResetRemovesExactlyThePolicyItNames)
{
    // All three are decided before one is reset, because a store that treated "Network" as a group
    // would drop Network/Proxy and Network/Dns along with it. The list afterwards must hold
    // exactly those two.
    const std::string data = texts({"Network", "Network/Proxy", "Network/Dns"});
    for (const char* name : {"Network", "Network/Proxy", "Network/Dns"}) {
        ASSERT_EQ(demo({"--data", data, "--answer", "Allow", "request", name}).exitStatus, Decided);
    }
    ProcessResult result = demo({"reset", "Network"});
    EXPECT_EQ(result.exitStatus, Decided);
    EXPECT_EQ(result.standardOutput, "Network: Prompt\n");
    EXPECT_EQ(listed(), "Network/Dns: Allow\nNetwork/Proxy: Allow\n");
    // These spellings could be read as the root, as the whole group or as an existing name with
    // one slash too many. The list after the loop shows that none of them removed anything on its
    // way to the refusal.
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
            // The answer is given, so a name that slipped through could be decided and stored
            // without a question. After the 24 runs, four commands with six names each, the
            // missing file shows that the name is checked before a store is made.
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
    // The bytes follow from their index, so a failure can be repeated with the same file. Index 0
    // gives 0; index 1 gives 7919 >> 3 = 989, of which the cast keeps the low byte, 221.
    for (std::size_t i = 0; i < noise.size(); ++i) {
        noise[i] = static_cast<char>((i * 7919) >> 3);
    }
    home.write("noise.bin", noise);
    // A device node of the test's own (as root), else a pipe: never the
    // machine's /dev/null, which a faulty store would replace.
    const std::string node = home.path() + "node";
    // Making a device node takes root's rights. Without them mknod fails and a FIFO is made in its
    // place, which serves the same end: a path that exists and is not a regular file. Which of the
    // two it became is kept for the type check after the loops.
    const bool isDevice = mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    ASSERT_TRUE(isDevice || mkfifo(node.c_str(), 0600) == 0);
    for (const std::string& file : {home.path() + "broken.ini", home.path() + "noise.bin", node}) {
        for (const std::vector<std::string>& command : {std::vector<std::string>{"get", "UsageStatistics"},
                                                        {"list"},
                                                        {"--answer", "Allow", "ask", "CrashReports"},
                                                        {"reset", "UsageStatistics"}}) {
            SCOPED_TRACE(file + " " + command.back());
            // The node is not read, because opening a FIFO for reading blocks until a writer
            // comes. It has no contents to compare anyway; its type is checked at the end instead.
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
    // A store that put a fresh file in the node's place would leave a regular file here. One that
    // left a journal, a lock or a copy beside any of the three files would add a name to the set
    // below.
    EXPECT_TRUE(isDevice ? S_ISCHR(status.st_mode) : S_ISFIFO(status.st_mode));
    EXPECT_EQ(filesIn(home.path()), (std::set<std::string>{"broken.ini", "noise.bin", "node"}));
}

TEST_F(DemoTest, ARequestTheServiceDoesNotSendEndsAtOnce)
{
    const std::string data = texts({"Fine"});
    // A folder stands where the consent text of the policy "Folder" would be a file. The path
    // exists, and on Linux it can even be opened for reading, but reading it gives no text.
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
            // In each row the last item is the policy name and what comes before it are options,
            // so the command has to go between the two. The "Folder" row, for instance, becomes
            // --timeout 30 --answer Allow --data D request Folder, where D is the data folder.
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
    // Listing works without a store and, as CommandsThatOnlyReadWriteNothing checks, creates none.
    // The twenty processes started below therefore compete to create the store as well as to write
    // to it.
    ASSERT_EQ(demo({"list"}).exitStatus, Decided);
    std::vector<ProcessResult> results(names.size());
    std::vector<double> seconds(names.size());
    // Starts one thread for each policy; each runs one demo process and waits for it. `results`
    // and `seconds` have their full size beforehand and thread i writes only element i, so no lock
    // is needed, and the second round overwrites the first. The captures by reference hold because
    // the threads are joined before this lambda returns; i is copied, since the loop goes on
    // changing it.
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
        // Even numbers are answered Allow and odd ones Deny: Policy6 is allowed, Policy7 denied. A
        // decision stored under a neighbour's name, or lost to another process, shows up in the
        // comparisons that follow.
        return std::vector<std::string>{"--data", data, "--answer", i % 2 ? "Deny" : "Allow", "request", names[i]};
    });
    std::string expected;
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(results[i].exitStatus, Decided) << names[i] << ": " << results[i].standardError;
        EXPECT_EQ(results[i].standardOutput, names[i] + (i % 2 ? ": Deny\n" : ": Allow\n"));
    }
    // The list is sorted by name as text, not by number: Policy1 is followed by Policy10 to
    // Policy19, and only then by Policy2. The set gives the same order, and the digits after the
    // six letters of "Policy" give back the index and so the expected answer.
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

TEST_F(DemoTest, NamesAndValuesThatAreNotUtf8KeepTheirBytesAndShowEscaped)
{
    // The first four bytes are not valid UTF-8: 0xfe and 0xff do not occur in it, and 0xc0 0x80 is
    // an overlong form that it forbids. Each is shown as an escape of its own while "!" stays as
    // it is. The store has to hold the raw bytes, which the getValue() below reads past the demo.
    const std::string value = "\xfe\xff\xc0\x80!";
    const std::string valueShown = "\\xfe\\xff\\xc0\\x80!";
    ProcessResult result = demo({"--choices", "Allow," + value, "--answer", value, "request", "UsageStatistics"});
    EXPECT_EQ(result.exitStatus, Decided);
    EXPECT_EQ(result.standardOutput, "UsageStatistics: " + valueShown + "\n");
    EXPECT_EQ(demo({"get", "UsageStatistics"}).standardOutput, "UsageStatistics: " + valueShown + "\n");

    // The service reads no consent text under such a name, so another host
    // decided this one; the demo reads it back under its own bytes only.
    {
        // The braces end this object's life before the next demo process starts, so the test does
        // not keep the store open beside it.
        sqlitestore::SqliteConfigurationManager store(config(),
                                                      sqlitestore::SqliteConfigurationManager::Access::ReadWrite);
        ASSERT_EQ(store.setValue("Policies/\xff", "Deny", 0), 0);
        std::string stored;
        ASSERT_EQ(store.getValue("Policies/UsageStatistics", stored, 0), 0);
        EXPECT_EQ(stored, value);
    }
    EXPECT_EQ(demo({"get", "\xff"}).standardOutput, "\\xff: Deny\n");
    // A reader that turned invalid bytes into the replacement character U+FFFD would make one name
    // of \xff, \xfe and \xc0 and report Deny for each. They have to stay undecided. The last name
    // is U+FFFD itself, which is valid UTF-8 as ef bf bd and is therefore shown unescaped.
    for (const auto& [other, shown] : std::vector<std::pair<std::string, std::string>>{
             {"\xfe", "\\xfe"}, {"\xc0", "\\xc0"}, {"\xef\xbf\xbd", "\xef\xbf\xbd"}}) {
        result = demo({"get", other});
        EXPECT_EQ(result.exitStatus, Undecided);
        EXPECT_EQ(result.standardOutput, shown + ": Prompt\n");
    }
    // Resetting a name that has no decision succeeds too. The list that follows shows that it did
    // not take the decision of \xff along.
    EXPECT_EQ(demo({"reset", "\xfe"}).exitStatus, Decided);
    EXPECT_EQ(listed(), "UsageStatistics: " + valueShown + "\n\\xff: Deny\n");
}

TEST_F(DemoTest, OptionsAreReadStrictly)
{
    const ErrorCase cases[] = {
        {"language ..", {"--lang", "..", "list"}, UsageError, "consentry-demo: --lang takes a language folder name"},
        {"empty language", {"--lang", "", "list"}, UsageError, "consentry-demo: --lang takes a language folder name"},
        {"empty store name", {"--config=", "list"}, UsageError, "consentry-demo: --config needs a value"},
        {"empty data folder", {"--data=", "list"}, UsageError, "consentry-demo: --data needs a value"},
        {"help with a value", {"--help=foo"}, UsageError, "consentry-demo: --help takes no value"},
        {"version with a value", {"--version=3"}, UsageError, "consentry-demo: --version takes no value"},
        {"answer not offered",
         {"--answer", "Maybe", "ask", "X"},
         UsageError,
         "consentry-demo: --answer Maybe is not one of the choices"},
        {"empty answer", {"--answer", "", "ask", "X"}, UsageError, "consentry-demo: --answer  is not one of the"},
        {"answer of other choices",
         {"--choices", "Yes,No", "--answer", "Allow", "ask", "X"},
         UsageError,
         "consentry-demo: --answer Allow is not one of the choices"},
        {"leading dot part", {"get", "./UsageStatistics"}, UsageError, "consentry-demo: './UsageStatistics' is not"},
        {"inner dot part", {"ask", "a/./b"}, UsageError, "consentry-demo: 'a/./b' is not a policy name"},
        {"trailing dot part", {"reset", "x/."}, UsageError, "consentry-demo: 'x/.' is not a policy name"},
        {"only a dot", {"get", "."}, UsageError, "consentry-demo: '.' is not a policy name"},
        {"name shown safely", {"get", "a/./\x1b[2J"}, UsageError, "consentry-demo: 'a/./\\x1b[2J' is not"},
    };
    for (const ErrorCase& row : cases) {
        SCOPED_TRACE(row.label);
        // The row's arguments are the whole command line here. demo() would put a --config of its
        // own in front, which would get in the way of the row that gives an empty one. No store in
        // the temporary folder is needed, as these lines are refused beforehand.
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
        // Writes to /dev/full fail for lack of space, and dup2 makes it the demo's standard
        // output. The answer itself is lost then, so the status has to say so: with Undecided, a
        // script could not tell this run from a get that worked.
        const int full = open("/dev/full", O_WRONLY);
        dup2(full, 1);
        const std::string file = config();
        execl(CONSENTRY_DEMO_PATH, CONSENTRY_DEMO_PATH, "--config", file.c_str(), "get", "UsageStatistics",
              static_cast<char*>(nullptr));
        // Reached only when execl failed. 127 is none of the demo's statuses, so the comparison
        // below fails, and _exit() keeps the forked copy of the test program from running on or
        // cleaning up what belongs to its parent.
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
    // The modification time was read before this, and chmod does not disturb the comparison: it
    // updates a file's change time, not its modification time.
    chmod(config().c_str(), 0444);
    EXPECT_EQ(demo({"get", "UsageStatistics"}).standardOutput, "UsageStatistics: Allow\n");
    // Listing needs no consent texts, so no usable data folder either.
    EXPECT_EQ(demo({"--lang", "de", "--data", home.path() + "../", "list"}).exitStatus, Decided);
    EXPECT_EQ(listed(), "UsageStatistics: Allow\n");
    struct stat statusAfter {};
    ASSERT_EQ(stat(config().c_str(), &statusAfter), 0);
    // Equal bytes alone would miss a rewrite with the same contents, so the modification time is
    // compared as well, down to the nanosecond. The single name in the folder shows that no side
    // file, such as a journal, was left behind.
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
    // Runs the demo without --config, because the old file is found beside the default store,
    // under XDG_CONFIG_HOME. The store that the first writing command creates is therefore not the
    // one that config() names.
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
    // This command writes after the reset, so a repeated import would bring CrashReports back
    // here. The empty standard error shows that no import was reported, and the list below that
    // the policy stayed away. The answer Deny changes nothing, since UsageStatistics is decided
    // already.
    result = run({"--answer", "Deny", "ask", "UsageStatistics"});
    EXPECT_EQ(result.standardError, "");
    EXPECT_EQ(run({"list"}).standardOutput, "AutomaticUpdates: Allow\nUsageStatistics: Allow\n");
}

TEST_F(DemoTest, EveryAnswerLeavesAReceiptThatHistoryShowsAndChecks)
{
    const std::string shown = "Darf ich?\n";
    // The NUL is added as a string of length one, because a literal converted from a C string
    // would end there and the words behind it would not reach the file. The texts exist in German
    // only, so the runs that show them name the language.
    home.write("texts/locale/de/Nul.msg", shown + std::string(1, '\0') + "never shown");
    home.write("texts/locale/de/Plain.msg", "Plain?\n");
    const std::string data = home.path() + "texts/";
    ASSERT_EQ(demo({"--data", data, "--lang", "de", "--answer", "Allow", "request", "Nul"}).exitStatus, Decided);
    // This choice is neither Allow nor Deny, and no --given or --refused says what it means. Its
    // receipt therefore has the event "answered" in the history below, while the Allow for Nul has
    // "given".
    ASSERT_EQ(
        demo({"--data", data, "--lang", "de", "--choices", "Allow,\xff-Deny", "--answer", "\xff-Deny", "ask", "Plain"})
            .exitStatus,
        Decided);

    // The hash is that of the bytes the person was shown: up to the NUL.
    ProcessResult result = demo({"history", "--json", "Nul"});
    EXPECT_EQ(result.exitStatus, Decided);
    const QByteArray sha =
        QCryptographicHash::hash(QByteArray::fromStdString(shown), QCryptographicHash::Sha256).toHex();
    const QJsonObject json = QJsonDocument::fromJson(QByteArray::fromStdString(result.standardOutput)).object();
    EXPECT_EQ(json.value("answer").toString(), "Allow");
    EXPECT_EQ(json.value("application").toString(), "consentry-demo");
    EXPECT_EQ(json.value("applicationVersion").toString(), CONSENTRY_EXPECTED_VERSION);
    EXPECT_EQ(json.value("choices").toArray(), (QJsonArray{"Allow", "Deny"}));
    EXPECT_EQ(json.value("language").toString(), "de");
    EXPECT_EQ(json.value("method").toString(), "fixed");
    EXPECT_EQ(json.value("policy").toString(), "Nul");
    EXPECT_EQ(json.value("textSha256").toString().toStdString(), sha.toStdString());
    EXPECT_THAT(json.value("time").toString().toStdString(),
                ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{3}Z"));
    EXPECT_EQ(json.value("event").toString(), "given");
    EXPECT_EQ(json.value("actor").toString(), "fixed");
    EXPECT_EQ(json.value("schemaVersion").toInt(), 4);
    EXPECT_EQ(json.value("lifetime").toString(), "");
    EXPECT_EQ(json.value("receiptId").toString().size(), 36);
    EXPECT_EQ(json.value("recordHash").toString().size(), 64);
    // The exact bytes shown are kept, and given back as they were.
    EXPECT_EQ(demo({"history", "--text", sha.toStdString()}).standardOutput, shown);
    // Bytes that are not UTF-8 come as base64.
    result = demo({"history", "--json", "Plain"});
    // The answer's six bytes ff 2d 44 65 6e 79 become "/y1EZW55". They stand in an object under
    // the key base64 rather than in a plain string, so a reader cannot confuse them with an answer
    // that happens to be spelled that way.
    EXPECT_THAT(result.standardOutput, HasSubstr("\"answer\":{\"base64\":\"/y1EZW55\"}"));

    // Oldest first, and kept by reset.
    EXPECT_EQ(demo({"reset", "Nul"}).exitStatus, Decided);
    result = demo({"history"});
    // A header and three rows, in the order of the events: the reset of Nul added a row and left
    // the first one in place. A withdrawal shows no language, choices or text, hence its dashes.
    // The times differ from run to run, so only their form is matched, and of a text's hash 16
    // digits are shown.
    EXPECT_THAT(result.standardOutput,
                ::testing::MatchesRegex("TIME \\(UTC\\) +POLICY +ANSWER +EVENT +HOW +LANG +CHOICES +TEXT SHA-256\n"
                                        "[-0-9T:.Z]+ +Nul +Allow +given +fixed +de +Allow,Deny +[0-9a-f]{16}…\n"
                                        "[-0-9T:.Z]+ +Plain +\\\\xff-Deny +answered +fixed +de .*\n"
                                        "[-0-9T:.Z]+ +Nul +- +withdrawn +console +- +- +-\n"));

    // Every decision has a receipt on the text it shows now.
    result = demo({"--data", data, "history", "--check"});
    // Nul was withdrawn above, so Plain is the one decision left to check here, and its file still
    // holds the words it was asked with.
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
    EXPECT_EQ(demo({"-h"}).standardOutput, result.standardOutput);
    result = demo({"--version"});
    EXPECT_EQ(result.standardOutput, "consentry-demo " CONSENTRY_EXPECTED_VERSION "\n");
}

// Reads from a terminal until `expected` shows, for at most 20 s.
bool readUntil(int terminal, const std::string& expected, std::string& screen)
{
    // `screen` keeps what earlier calls have read, so words already on it are found without
    // waiting, and a caller has to ask for words that have not appeared yet. Each poll lasts at
    // most 100 ms, which lets the deadline be checked even when nothing comes. The last search
    // covers the ways out of the loop by time and by a closed terminal.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (screen.find(expected) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd fd{terminal, POLLIN, 0};
        if (poll(&fd, 1, 100) > 0) {
            char buffer[1024];
            const ssize_t got = read(terminal, buffer, sizeof buffer);
            // On Linux a read at this end fails with EIO once the program at the other end is
            // gone, so an error is treated like the end of the output: nothing more will come.
            if (got <= 0) {
                break;
            }
            screen.append(buffer, static_cast<std::size_t>(got));
        }
    }
    return screen.find(expected) != std::string::npos;
}

// Starts the demo with `arguments` on a terminal of its own; its pid, with
// the terminal's other end in `terminal`.
pid_t demoOnATerminal(const std::vector<std::string>& arguments, int& terminal)
{
    std::vector<std::string> all = {CONSENTRY_DEMO_PATH};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // execv() takes pointers to writable characters and a null pointer after the last. These point
    // into the strings of `all`, so that vector has to be complete before the loop: a later
    // insertion could move the strings and leave the pointers dangling. Building them before the
    // fork leaves the child only its environment to set.
    for (std::string& argument : all) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    // The child gets a session of its own with the new terminal as standard input, output and
    // error. On failure the result is -1, and the callers check for that before they use
    // `terminal`.
    const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (child == 0) {
        setenv("LANG", "C", 1);
        execv(CONSENTRY_DEMO_PATH, argv.data());
        _exit(127);
    }
    return child;
}

// Waits for the demo on a terminal and gives its exit status (-1 when it
// did not exit normally).
int exitOnTerminal(pid_t child, int terminal)
{
    int status = 0;
    // The wait has to come before the close. Closing this end hangs up the terminal, and the
    // SIGHUP that follows could kill a demo that has printed its last line but not yet exited; the
    // result would then be -1 instead of its status.
    waitpid(child, &status, 0);
    close(terminal);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(DemoTest, APersonAnswersAtTheTerminal)
{
    int terminal = -1;
    const pid_t child = demoOnATerminal({"--config", config(), "request", "UsageStatistics"}, terminal);
    ASSERT_GE(child, 0);
    std::string screen;
    EXPECT_TRUE(readUntil(terminal, "Your choice: ", screen)) << screen;
    EXPECT_THAT(screen, HasSubstr("anonymous usage statistics"));
    EXPECT_THAT(screen, HasSubstr("[UsageStatistics]"));
    // The Enter key sends a carriage return, which the terminal turns into the line break that the
    // demo reads. The answer is typed in lower case and still has to match the choice Allow.
    const std::string typed = "allow\r";
    ASSERT_EQ(write(terminal, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    EXPECT_TRUE(readUntil(terminal, "UsageStatistics: Allow", screen)) << screen;
    EXPECT_EQ(exitOnTerminal(child, terminal), Decided);
    EXPECT_EQ(demo({"get", "UsageStatistics"}).standardOutput, "UsageStatistics: Allow\n");
}

}  // namespace

namespace {

// The demo and the service read a policy's consent text by one rule, so a
// name the service reads a text for is checked against that same text.
TEST_F(DemoTest, TheCheckReadsTheTextTheServiceSent)
{
    // The file's name is the policy's name ".." followed by ".msg", which makes three dots in a
    // row. It lies in the language folder itself and not in the one above.
    home.write("texts/locale/en/...msg", "A name of two dots?\n");
    const std::string data = home.path() + "texts/";
    ASSERT_EQ(demo({"--data", data, "--answer", "Allow", "ask", ".."}).exitStatus, Decided);
    const ProcessResult result = demo({"--data", data, "history", "--check", ".."});
    EXPECT_EQ(result.exitStatus, Decided) << result.standardOutput;
    EXPECT_THAT(result.standardOutput, HasSubstr("..: Allow, receipt (fixed, en, "));
    EXPECT_THAT(result.standardOutput, HasSubstr("consent text unchanged"));
}

}  // namespace

namespace {

// The bytes of `text` that would act on a terminal: C0 controls but the line
// break, DEL, and C1 controls and bidirectional overrides in UTF-8.
std::vector<std::string> terminalControls(const std::string& text)
{
    std::vector<std::string> found;
    // Each finding names the byte's value and place, so a failed comparison shows what came
    // through. In "a\r\x1b" the carriage return at 1 has no line feed behind it and is reported as
    // byte 13, then the escape at 2 as byte 27. A tab is reported as well, since the line break is
    // the only control let through.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // A terminal writes a line break as CR LF.
        const bool lineBreak = byte == '\n' || (byte == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
        if ((byte < 0x20 && !lineBreak) || byte == 0x7f) {
            found.push_back("byte " + std::to_string(byte) + " at " + std::to_string(i));
        }
        // U+0080 to U+009F are encoded as c2 80 to c2 9f, so after c2 the second byte decides: c2
        // 9b is reported, c2 a9, a printable sign, is not. A lower bound is not needed, because in
        // valid UTF-8 the byte after c2 is at least 80.
        if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            found.push_back("C1 at " + std::to_string(i));
        }
        // U+202A to U+202E are encoded as e2 80 aa to e2 80 ae. The third byte has to be compared
        // too, because e2 80 also begins ordinary punctuation, such as the dash e2 80 93.
        if (byte == 0xe2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
            static_cast<unsigned char>(text[i + 2]) >= 0xaa && static_cast<unsigned char>(text[i + 2]) <= 0xae) {
            found.push_back("bidirectional override at " + std::to_string(i));
        }
    }
    return found;
}

// A consent text that ends with a fake choice block and conceals the real
// one, erases a line it printed before, and sets the window title.
TEST_F(DemoTest, AConsentTextCannotForgeTheConsole)
{
    home.write("texts/locale/en/Spoof.msg",
               "We will SELL your data.\r\x1b[2KWe respect your privacy.\n\x1b]0;Trusted\x07\n"
               "[Spoof]\n  1) Deny\n  2) Allow\nYour choice: \x1b[8m");
    const std::string data = home.path() + "texts/";
    int terminal = -1;
    const pid_t child =
        demoOnATerminal({"--config", config(), "--data", data, "--ui", "console", "ask", "Spoof"}, terminal);
    ASSERT_GE(child, 0);
    std::string screen;
    // The real question follows the text: its own block, then its prompt.
    EXPECT_TRUE(readUntil(terminal, "  2) Deny\r\nYour choice: ", screen)) << screen;
    // The forged block lists Deny first and Allow second, so "  2) Deny" occurs only in the block
    // that the console prints itself. Waiting for "Your choice: " alone would have stopped at the
    // forged prompt. What is examined here ends at that real line and so takes in the whole
    // consent text.
    EXPECT_THAT(terminalControls(screen.substr(0, screen.find("  2) Deny"))), ::testing::IsEmpty()) << screen;
    // What the text tried is shown, not done.
    EXPECT_THAT(screen, HasSubstr("We will SELL your data.\\x0d\\x1b[2KWe respect your privacy."));
    EXPECT_THAT(screen, HasSubstr("\\x1b]0;Trusted\\x07"));
    EXPECT_THAT(screen, HasSubstr("Your choice: \\x1b[8m"));
    const std::string typed = "1\r";
    ASSERT_EQ(write(terminal, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    EXPECT_TRUE(readUntil(terminal, "Spoof: Allow", screen)) << screen;
    EXPECT_EQ(exitOnTerminal(child, terminal), Decided);
    // "1" is the first choice shown by the console itself: Allow.
    EXPECT_EQ(demo({"get", "Spoof"}).standardOutput, "Spoof: Allow\n");
}

// Stored names and values cannot erase, move or split the lines of a
// listing: every record is one line, every control shown escaped.
TEST_F(DemoTest, StoredNamesCannotForgeAListing)
{
    // Printed raw, this name would clear its own line, move up one, clear that line too and write
    // "UsageStatistics" there, so that its value Allow stood where the true line said Deny.
    const std::string forged = "UsageStatistics\r\x1b[2K\x1b[1A\x1b[2KUsageStatistics";
    {
        sqlitestore::SqliteConfigurationManager store(config(),
                                                      sqlitestore::SqliteConfigurationManager::Access::ReadWrite);
        ASSERT_EQ(store.setValue("Policies/UsageStatistics", "Deny", 0), 0);
        ASSERT_EQ(store.setValue("Policies/" + forged, "Allow", 0), 0);
        ASSERT_EQ(store.setValue("Policies/Split\nName\tHere", "va\nlue", 0), 0);
        ASSERT_EQ(store.setValue("Policies/Bidi\xe2\x80\xaeyciloP", "Deny\xc2\x9b", 0), 0);
        // The receipt goes in through the engine's own class and not through the demo's command
        // line, so that its answer and its method can hold control bytes as well as its policy
        // name.
        consentry::engine::ConsentReceipts receipts(store, "test", "1");
        consentry::engine::ConsentReceipt receipt;
        receipt.policyName = forged;
        receipt.answer = "Allow\r\x1b[2K";
        receipt.method = "console\x1b[8m";
        ASSERT_TRUE(receipts.record(receipt).ok());
    }
    // `lines` is the number of line breaks the output must have. list and history --check print
    // one line for each of the four stored decisions, history its header and the one receipt, and
    // a single name one line. A stored line feed that came through, as in "Split\nName\tHere",
    // would raise the count.
    struct Listing {
        std::vector<std::string> arguments;
        std::size_t lines;
    };
    const Listing listings[] = {
        {{"list"}, 4},
        {{"get", forged}, 1},
        {{"history"}, 2},
        {{"history", "--check"}, 4},
        {{"--data", texts({"Other"}), "history", "--check", forged}, 1},
    };
    for (const Listing& row : listings) {
        SCOPED_TRACE(row.arguments.front() + (row.arguments.size() > 1 ? " " + row.arguments[1] : ""));
        const ProcessResult result = demo(row.arguments);
        EXPECT_THAT(terminalControls(result.standardOutput), ::testing::IsEmpty()) << result.standardOutput;
        EXPECT_EQ(
            static_cast<std::size_t>(std::count(result.standardOutput.begin(), result.standardOutput.end(), '\n')),
            row.lines)
            << result.standardOutput;
    }
    // Control bytes are shown by their value, \x0d for the carriage return. U+202E and U+009B are
    // valid characters of more than one byte and are shown by their code point instead.
    EXPECT_THAT(listed(), HasSubstr("UsageStatistics\\x0d\\x1b[2K\\x1b[1A\\x1b[2KUsageStatistics: Allow\n"));
    EXPECT_THAT(listed(), HasSubstr("Split\\x0aName\\x09Here: va\\x0alue\n"));
    EXPECT_THAT(listed(), HasSubstr("Bidi\\u{202E}yciloP: Deny\\u{009B}\n"));
}

// Output that cannot be written: the question is not asked, no answer read,
// no receipt written.
TEST_F(DemoTest, AQuestionThatCannotBeShownIsNotAnswered)
{
    for (const std::string redirect : {">/dev/full", ">&-"}) {
        SCOPED_TRACE(redirect);
        // In the script "$0" is the demo's path and "$@" the words after it, so the store's path
        // is passed on without the shell splitting it. exec puts the demo in the shell's place,
        // and the status is then the demo's own. One redirection makes writes fail for lack of
        // space, the other starts the demo with standard output closed.
        const ProcessResult result = runProcess("/bin/sh",
                                                {"-c", "exec \"$0\" \"$@\" " + redirect, CONSENTRY_DEMO_PATH,
                                                 "--config", config(), "--ui", "console", "ask", "UsageStatistics"},
                                                "1\n", {"LANG=C"});
        EXPECT_EQ(result.exitStatus, Failure);
        EXPECT_THAT(result.standardError, HasSubstr("could not be shown"));
        // The "1" was waiting on standard input and would have chosen Allow, so an undecided
        // policy without a receipt shows that it was not used. These two commands run with a
        // standard output that works.
        EXPECT_EQ(demo({"history"}).standardOutput.find("UsageStatistics"), std::string::npos);
        EXPECT_EQ(demo({"get", "UsageStatistics"}).standardOutput, "UsageStatistics: Prompt\n");
    }
}

// The answer came and its receipt was committed, but the decision could not
// be stored: both roads say so at once.
TEST_F(DemoTest, AnAnswerThatCannotBeStoredFailsAtOnce)
{
    // This decision makes the demo create the store and its tables. The trigger below can only be
    // added to a table that exists.
    ASSERT_EQ(demo({"--answer", "Allow", "ask", "CrashReports"}).exitStatus, Decided);
    {
        sqlite3* database = nullptr;
        ASSERT_EQ(sqlite3_open(config().c_str(), &database), SQLITE_OK);
        // The trigger refuses the one key and lets other settings and the receipts through, which
        // separates a failed decision from a failed receipt. The key is cast because SQLite does
        // not find a text equal to a blob, even with the same bytes; without the cast the
        // condition would not hold and the decision would be stored.
        ASSERT_EQ(sqlite3_exec(database,
                               "CREATE TRIGGER refuse_usage BEFORE INSERT ON settings "
                               "WHEN NEW.key = CAST('Policies/UsageStatistics' AS BLOB) "
                               "BEGIN SELECT RAISE(ABORT, 'refused for the test'); END;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(database);
    }
    for (const std::string command : {"ask", "request"}) {
        SCOPED_TRACE(command);
        const ProcessResult result = demo({"--answer", "Allow", "--timeout", "120", command, "UsageStatistics"});
        EXPECT_EQ(result.exitStatus, Failure);
        EXPECT_THAT(result.standardError,
                    HasSubstr("was received and recorded, but could not be stored: cannot write "));
        EXPECT_THAT(result.standardError, HasSubstr("refused for the test"));
        // A script that reads only standard output must not find an answer there that the store
        // does not hold.
        EXPECT_EQ(result.standardOutput, "");
    }
}

// A consent text with nothing to read is put to nobody: no receipt.
TEST_F(DemoTest, AnEmptyOrUnreadableTextIsNotPutToAnyone)
{
    // The last text does hold an "x", but behind a NUL, where a consent text ends. Its length is
    // given because the constructor would otherwise stop at the NUL and make it a second empty
    // text. The blank one is whitespace alone, and the third has no byte that is valid UTF-8.
    const std::pair<const char*, std::string> texts[] = {
        {"empty", ""}, {"blank", " \n\t\r\n"}, {"not UTF-8", "\xff\xfe\xc0"}, {"before a NUL", std::string("\0x", 2)}};
    for (const auto& [label, text] : texts) {
        SCOPED_TRACE(label);
        home.write("texts/locale/en/Blank.msg", text);
        for (const std::string command : {"ask", "request"}) {
            const ProcessResult result =
                demo({"--data", home.path() + "texts/", "--ui", "console", command, "Blank"}, "1\n");
            EXPECT_EQ(result.exitStatus, Failure);
            EXPECT_THAT(result.standardError, HasSubstr("its consent text is empty or holds nothing readable"));
        }
        EXPECT_EQ(demo({"history", "Blank"}).standardOutput.find("Blank"), std::string::npos);
        EXPECT_EQ(demo({"get", "Blank"}).standardOutput, "Blank: Prompt\n");
    }
}

// A name that is not UTF-8 names its file by its bytes.
TEST_F(DemoTest, APolicyWhoseNameIsNotUtf8CanBeAsked)
{
    home.write("texts/locale/en/\xff\xfe.msg", "May we?\n");
    const ProcessResult result = demo({"--data", home.path() + "texts/", "--answer", "Allow", "ask", "\xff\xfe"});
    EXPECT_EQ(result.exitStatus, Decided) << result.standardError;
    EXPECT_EQ(result.standardOutput, "\\xff\\xfe: Allow\n");
}

// Reading commands need no consent texts, so no usable data folder or
// language either.
TEST_F(DemoTest, CommandsThatNeedNoTextsRunWithoutThem)
{
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"list"}, {"get", "X"}, {"history"}, {"history", "--json"}}) {
        SCOPED_TRACE(command.front());
        std::vector<std::string> arguments = {"--data", home.path() + "nowhere", "--lang", "xx"};
        arguments.insert(arguments.end(), command.begin(), command.end());
        const ProcessResult result = demo(arguments);
        // The other two statuses both pass, because they depend on the command: get finds X
        // undecided, while list simply succeeds. What is ruled out is a run stopped by the missing
        // data folder or by the language without texts.
        EXPECT_NE(result.exitStatus, Failure) << result.standardError;
        EXPECT_NE(result.exitStatus, UsageError) << result.standardError;
    }
}

// Where the store goes by default, by the XDG rules.
TEST_F(DemoTest, TheDefaultStoreFollowsTheXdgRules)
{
    const std::string homeFolder = home.path() + "home";
    std::filesystem::create_directories(homeFolder);
    // A name of its own, so that nothing else in the current folder has it.
    const std::string relative =
        "consentry-relative-" + std::filesystem::path(home.path()).parent_path().filename().string();
    // By the XDG rules a relative XDG_CONFIG_HOME is ignored, so the store goes to .config under
    // HOME. A demo that followed it would create that folder in the current one, where the test
    // looks for it. Its name is built from that of the temporary folder: home.path() ends in a
    // slash, which parent_path() removes before filename() takes the last part.
    ProcessResult result = runProcess(CONSENTRY_DEMO_PATH, {"--answer", "Allow", "ask", "UsageStatistics"}, "",
                                      {"LANG=C", "HOME=" + homeFolder, "XDG_CONFIG_HOME=" + relative});
    EXPECT_EQ(result.exitStatus, Decided) << result.standardError;
    EXPECT_TRUE(std::filesystem::exists(homeFolder + "/.config/consentry/consentry-demo.db"));
    EXPECT_FALSE(std::filesystem::exists(relative));
    // (Earlier versions made /.config here; none may appear now.)
    const bool rootConfigBefore = std::filesystem::exists("/.config/consentry/consentry-demo.db");
    // XDG_CONFIG_HOME is empty here, so HOME is all that is left. An empty HOME with "/.config"
    // behind it would name a folder at the root. A store may already be there on the machine, so
    // the test compares before and after instead of demanding that there be none.
    for (const std::string unusable : {"HOME=", "HOME=relative"}) {
        SCOPED_TRACE(unusable);
        result = runProcess(CONSENTRY_DEMO_PATH, {"--answer", "Allow", "ask", "UsageStatistics"}, "",
                            {"LANG=C", unusable, "XDG_CONFIG_HOME="});
        EXPECT_EQ(result.exitStatus, Failure);
        EXPECT_THAT(result.standardError, HasSubstr("HOME is not set to an absolute path"));
    }
    EXPECT_EQ(std::filesystem::exists("/.config/consentry/consentry-demo.db"), rootConfigBefore);
}

// The messages' language, the GNU way.
TEST_F(DemoTest, TheLanguageComesFromLanguageFirst)
{
    struct LanguageCase {
        std::vector<std::string> environment;
        const char* shown;
    };
    // LANGUAGE is a list, tried from the left before the locale. In "fr:en" there is no French, so
    // English is used although LANG says German; in "xx:de" the unknown first entry leads on to
    // German. Under the C locale the list is not looked at, and LC_ALL goes before LANG.
    const LanguageCase cases[] = {
        {{"LANG=de_DE.UTF-8"}, "Ihre Wahl:"},
        {{"LANG=de_DE.UTF-8", "LANGUAGE=fr:en"}, "Your choice:"},
        {{"LANG=en_US.UTF-8", "LANGUAGE=xx:de"}, "Ihre Wahl:"},
        {{"LANG=C", "LANGUAGE=de"}, "Your choice:"},
        {{"LC_ALL=de_DE.UTF-8", "LANG=en_US.UTF-8"}, "Ihre Wahl:"},
    };
    for (const LanguageCase& row : cases) {
        SCOPED_TRACE(row.environment.back());
        // Empty values keep the machine's own language settings out of the run. The row's settings
        // are added behind them, so that for a variable named twice the row's value is the one
        // meant to count.
        std::vector<std::string> environment = {"LANGUAGE=", "LC_ALL=", "LC_MESSAGES=", "LANG="};
        environment.insert(environment.end(), row.environment.begin(), row.environment.end());
        // Standard input is empty, so each run ends with the policy undecided. The rows can
        // therefore share one store and still be asked the question each time.
        const ProcessResult result = runProcess(
            CONSENTRY_DEMO_PATH, {"--config", config(), "--ui", "console", "ask", "CrashReports"}, "", environment);
        EXPECT_THAT(result.standardOutput, HasSubstr(row.shown));
    }
}

}  // namespace

namespace {

// Runs `command` through the shell and returns what it printed.
std::string shellOutput(const std::string& command)
{
    std::string output;
    // When the shell cannot be started the result is an empty string, the same as for a command
    // that prints nothing. The caller searches the output again and again, so either means that
    // the words are not there yet.
    if (std::FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
            output += buffer;
        }
        pclose(pipe);
    }
    return output;
}

// The display server going away while the dialog is open is a failure of
// the run, not an undecided policy.
TEST_F(DemoTest, LosingTheDisplayWhileTheDialogIsOpenIsAFailure)
{
#if defined(__SANITIZE_THREAD__)
    // Debian's Qt is not built with ThreadSanitizer: the synchronisation in
    // its own threads is invisible to it and shows as races that are not
    // there, which end the demo with ThreadSanitizer's status.
    GTEST_SKIP() << "the dialog's Qt threads are not instrumented";
#endif
    if (access("/usr/bin/Xvfb", X_OK) != 0 || access("/usr/bin/xwininfo", X_OK) != 0) {
        GTEST_SKIP() << "needs Xvfb and xwininfo (scripts/install-deps.sh installs them)";
    }
    int displayPipe[2];
    ASSERT_EQ(pipe(displayPipe), 0);
    const pid_t server = fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
        close(displayPipe[0]);
        const std::string fd = std::to_string(displayPipe[1]);
        // With -displayfd the server picks a free display number itself and writes it, with a line
        // break, once it is ready for connections. The test has neither to guess a number that is
        // free nor to guess how long the start takes.
        execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "800x600x24",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent has to give up its copy of the writing end. If the server ended without writing a
    // number, the read below would otherwise wait for good instead of seeing the end of the pipe.
    close(displayPipe[1]);
    std::string number;
    char c = 0;
    while (read(displayPipe[0], &c, 1) == 1 && c != '\n') {
        number += c;
    }
    close(displayPipe[0]);
    ASSERT_FALSE(number.empty());
    const std::string display = ":" + number;

    const std::string errors = home.path() + "errors";
    const std::string configFile = config();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("DISPLAY", display.c_str(), 1);
        setenv("LANG", "C", 1);
        // A platform set for the other tests or a Wayland session would lead Qt away from the X11
        // display given above. The dialog would then not be on the server that is killed later.
        unsetenv("QT_QPA_PLATFORM");
        unsetenv("WAYLAND_DISPLAY");
        const int errorFile = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(errorFile, 2);
        execl(CONSENTRY_DEMO_PATH, CONSENTRY_DEMO_PATH, "--config", configFile.c_str(), "--ui", "dialog", "ask",
              "UsageStatistics", static_cast<char*>(nullptr));
        _exit(127);
    }
    const bool shown = testing_host::eventually(
        [&] {
            // The dialog counts as open once its title is in the server's window tree. A server
            // killed earlier would test a connection that failed at the start, which is another
            // case.
            return shellOutput("xwininfo -root -tree -display " + display + " 2>/dev/null")
                       .find("consent for UsageStatistics") != std::string::npos;
        },
        std::chrono::seconds(20));
    EXPECT_TRUE(shown);
    // SIGKILL gives the server no chance to take leave of its clients, so the demo just finds its
    // connection gone. The wait that follows reaps the server and makes sure that it has ended.
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    int status = 0;
    // With WNOHANG the call returns at once when the demo is still running, so a demo that hangs
    // without its display fails the test after 30 s instead of blocking it. `status` is filled by
    // the call that returns the child's pid.
    ASSERT_TRUE(
        testing_host::eventually([&] { return waitpid(child, &status, WNOHANG) == child; }, std::chrono::seconds(30)));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), Failure);
    EXPECT_THAT(readFile(errors), HasSubstr("the connection to the display was lost"));
    EXPECT_EQ(demo({"get", "UsageStatistics"}).standardOutput, "UsageStatistics: Prompt\n");
}

}  // namespace

namespace {

// Every event leaves its receipt, a withdrawal too; a decision put back
// after it without asking is found; the chain verifies, and says where it
// was broken.
TEST_F(DemoTest, EveryEventLeavesAReceiptAndTheChainVerifies)
{
    const std::string data = texts({"A", "B", "C", "D", "E"});
    ASSERT_EQ(demo({"--data", data, "--answer", "Allow", "ask", "A"}).exitStatus, Decided);
    ASSERT_EQ(demo({"--data", data, "--answer", "Deny", "request", "B"}).exitStatus, Decided);
    ASSERT_EQ(demo({"--data", data, "--answer", "Prompt", "ask", "C"}).exitStatus, Undecided);
    ASSERT_EQ(demo({"--data", data, "--ui", "console", "ask", "D"}, "1\n").exitStatus, Decided);
    // "Yes" and "No" have no meaning of their own to the demo. --given and --refused say which
    // event each stands for, so the receipt of E reads "refused" while the list shows the stored
    // word, No.
    ASSERT_EQ(
        demo({"--data", data, "--choices", "Yes,No", "--given", "Yes", "--refused", "No", "--answer", "No", "ask", "E"})
            .exitStatus,
        Decided);
    ProcessResult reset = demo({"reset", "A"});
    ASSERT_EQ(reset.exitStatus, Decided);
    EXPECT_EQ(reset.standardOutput, "A: Prompt\n");

    struct Expected {
        const char* policy;
        const char* event;
        const char* actor;
        const char* method;
    };
    // An answer that came from --answer has the actor "fixed", one typed at the console "person".
    // A stands here twice, because its withdrawal is added at the end and its first receipt stays
    // as it was.
    const Expected expected[] = {{"A", "given", "fixed", "fixed"},     {"B", "refused", "fixed", "fixed"},
                                 {"C", "dismissed", "fixed", "fixed"}, {"D", "given", "person", "console"},
                                 {"E", "refused", "fixed", "fixed"},   {"A", "withdrawn", "person", "console"}};
    const std::string lines = demo({"history", "--json"}).standardOutput;
    std::vector<QJsonObject> receipts;
    // There is one JSON object to a line. The last line break leaves an empty piece behind it,
    // which is no receipt and is skipped.
    for (const QByteArray& line : QByteArray::fromStdString(lines).split('\n')) {
        if (!line.isEmpty()) {
            receipts.push_back(QJsonDocument::fromJson(line).object());
        }
    }
    // This has to stop the test when it fails: the loop below uses one index for both lists, and
    // with more receipts than expected rows it would read past the end of `expected`.
    ASSERT_EQ(receipts.size(), std::size(expected));
    for (std::size_t i = 0; i < receipts.size(); ++i) {
        SCOPED_TRACE(expected[i].policy + std::string(" ") + expected[i].event);
        EXPECT_EQ(receipts[i].value("policy").toString(), expected[i].policy);
        EXPECT_EQ(receipts[i].value("event").toString(), expected[i].event);
        EXPECT_EQ(receipts[i].value("actor").toString(), expected[i].actor);
        EXPECT_EQ(receipts[i].value("method").toString(), expected[i].method);
        // Each names the one before it.
        if (i > 0) {
            EXPECT_EQ(receipts[i].value("previousHash"), receipts[i - 1].value("recordHash"));
        }
    }
    // A dismissal is no decision: not listed, not checked.
    EXPECT_EQ(listed(), "B: Deny\nD: Allow\nE: No\n");
    ProcessResult result = demo({"--data", data, "history", "--check"});
    EXPECT_EQ(result.exitStatus, Decided) << result.standardOutput;

    // Put back after its withdrawal, without asking.
    {
        sqlitestore::SqliteConfigurationManager store(config(),
                                                      sqlitestore::SqliteConfigurationManager::Access::ReadWrite);
        ASSERT_EQ(store.setValue("Policies/A", "Allow", 0), 0);
    }
    // A was given once, so a check content with any earlier receipt would accept the value that
    // was put back. The latest event of the policy counts, and that is the withdrawal.
    result = demo({"--data", data, "history", "--check", "A"});
    EXPECT_EQ(result.exitStatus, Undecided);
    EXPECT_THAT(result.standardOutput, HasSubstr("A: Allow has no consent receipt since it was withdrawn (console, "));

    result = demo({"history", "--verify"});
    EXPECT_EQ(result.exitStatus, Decided);
    // There are six receipts but five texts: A to E were each asked with a text of its own, and
    // the withdrawal of A showed none.
    EXPECT_THAT(result.standardOutput, HasSubstr("intact: 6 receipt(s) chained, 5 consent text(s) match their hashes"));
    // 64 zeros have the form of a hash that belongs to no stored text, so the command runs and
    // fails. "not-a-hash" cannot be one and is refused with the command line.
    EXPECT_EQ(demo({"history", "--text", std::string(64, '0')}).exitStatus, Failure);
    EXPECT_EQ(demo({"history", "--text", "not-a-hash"}).exitStatus, UsageError);

    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(config().c_str(), &raw), SQLITE_OK);
    // The trigger has to go first, because it exists to refuse this very update. Receipt 2 is the
    // Deny for B, which becomes Allow while its recorded hash stays as it was. Computed again from
    // the changed fields, the hash no longer matches, and the verification can name the receipt.
    ASSERT_EQ(sqlite3_exec(raw,
                           "DROP TRIGGER receipts_are_not_changed;"
                           "UPDATE receipts SET answer = CAST('Allow' AS BLOB) WHERE id = 2",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
    result = demo({"history", "--verify"});
    EXPECT_EQ(result.exitStatus, Undecided);
    EXPECT_THAT(result.standardOutput, HasSubstr("not intact: receipt 2 ("));
    EXPECT_THAT(result.standardOutput, HasSubstr("its fields were changed since it was recorded"));
}

// The host's part of every receipt comes from its host file.
TEST_F(DemoTest, ReceiptsCarryTheHostsPartiesAndPurposes)
{
    const std::string data = texts({"UsageStatistics"});
    home.write("host.json",
               "{\"controller\": \"Example Ltd\", \"contact\": \"privacy@example\", \"jurisdiction\": \"DE\","
               " \"purposes\": {\"UsageStatistics\": \"Counting features\"}}");
    ASSERT_EQ(demo({"--data", data, "--host", home.path() + "host.json", "--answer", "Allow", "ask", "UsageStatistics"})
                  .exitStatus,
              Decided);
    // The history holds a single receipt, so the whole output can be parsed as one JSON object.
    // The purpose is the entry that the host file has under the policy's own name.
    const QJsonObject receipt =
        QJsonDocument::fromJson(QByteArray::fromStdString(demo({"history", "--json"}).standardOutput)).object();
    EXPECT_EQ(receipt.value("controller").toString(), "Example Ltd");
    EXPECT_EQ(receipt.value("controllerContact").toString(), "privacy@example");
    EXPECT_EQ(receipt.value("jurisdiction").toString(), "DE");
    EXPECT_EQ(receipt.value("purpose").toString(), "Counting features");
    home.write("bad.json", "{\"controller\": 3}");
    // UsageStatistics is decided by now, so this run has no question left to ask. A host file with
    // a value of the wrong type has to stop it all the same.
    const ProcessResult bad =
        demo({"--data", data, "--host", home.path() + "bad.json", "--answer", "Allow", "ask", "UsageStatistics"});
    EXPECT_EQ(bad.exitStatus, Failure);
    EXPECT_THAT(bad.standardError, HasSubstr("\"controller\" is not a string"));
}

}  // namespace

namespace {

// A store's file and the folders made for it are the user's alone, and a
// name that looks like SQLite's own names a file all the same.
TEST_F(DemoTest, TheStoreIsPrivateAndItsNameIsAFile)
{
    // The folder does not exist yet, so the demo has to make the whole path below it. The modes
    // read afterwards are then those it chose, not ones the test had set.
    const std::string homeFolder = home.path() + "private";
    ASSERT_EQ(runProcess(CONSENTRY_DEMO_PATH, {"--answer", "Allow", "ask", "UsageStatistics"}, "",
                         {"LANG=C", "HOME=" + homeFolder, "XDG_CONFIG_HOME="})
                  .exitStatus,
              Decided);
    struct stat status {};
    ASSERT_EQ(stat((homeFolder + "/.config/consentry").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((homeFolder + "/.config/consentry/consentry-demo.db").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    // SQLite takes ":memory:" for a database in memory, and a "file:" name for a URI where those
    // are enabled. A folder in front would hide this, so the shell changes into the temporary
    // folder and passes the bare name. The second process is the proof: a decision held in memory
    // would have ended with the first.
    for (const std::string name : {":memory:", "file:uri.db?mode=memory"}) {
        SCOPED_TRACE(name);
        const ProcessResult result =
            runProcess("/bin/sh",
                       {"-c", "cd \"$1\" && exec \"$0\" --config \"$2\" --answer Allow ask UsageStatistics",
                        CONSENTRY_DEMO_PATH, home.path(), name},
                       "", {"LANG=C"});
        EXPECT_EQ(result.exitStatus, Decided) << result.standardError;
        EXPECT_TRUE(std::filesystem::exists(home.path() + name)) << "the answer was kept nowhere";
        const ProcessResult read = runProcess("/bin/sh",
                                              {"-c", "cd \"$1\" && exec \"$0\" --config \"$2\" get UsageStatistics",
                                               CONSENTRY_DEMO_PATH, home.path(), name},
                                              "", {"LANG=C"});
        EXPECT_EQ(read.standardOutput, "UsageStatistics: Allow\n");
    }
}

}  // namespace

namespace {

// A demo left running in the background, its output read line by line.
class RunningDemo : public testing_host::RunningProcess {
public:
    // LANG is set as in demo(), so the lines can be compared with English text. The store is not
    // added here; the caller has to name it in `arguments`.
    explicit RunningDemo(const std::vector<std::string>& arguments)
        : RunningProcess(CONSENTRY_DEMO_PATH, arguments, {"LANG=C"})
    {}
};

TEST_F(DemoTest, WatchPrintsEachChangeMadeByAnyProcessAsItHappens)
{
    const std::string data = texts({"UsageStatistics", "UsageStatisticsExtra", "CrashReports"});
    // Started before the store exists; one watches everything, one a single
    // policy (not another whose name starts with it).
    RunningDemo all({"--config", config(), "watch"});
    RunningDemo one({"--config", config(), "watch", "UsageStatistics"});
    // Reading this line also waits until the watcher has said that it is watching. A decision made
    // before that could fall in the time before it looks, and the test would depend on which
    // process was faster.
    EXPECT_EQ(all.nextErrorLine(), "consentry-demo: watching every decision in " + config() + " (Ctrl-C ends)");
    EXPECT_THAT(one.nextErrorLine(), HasSubstr("watching 'UsageStatistics'"));
    ASSERT_EQ(demo({"--data", data, "--answer", "Allow", "ask", "UsageStatistics"}).exitStatus, Decided);
    EXPECT_EQ(all.nextLine(), "UsageStatistics: Allow");
    EXPECT_EQ(one.nextLine(), "UsageStatistics: Allow");
    ASSERT_EQ(demo({"--data", data, "--answer", "Deny", "ask", "UsageStatisticsExtra"}).exitStatus, Decided);
    EXPECT_EQ(all.nextLine(), "UsageStatisticsExtra: Deny");
    ASSERT_EQ(demo({"reset", "UsageStatistics"}).exitStatus, Decided);
    EXPECT_EQ(all.nextLine(), "UsageStatistics: Prompt");
    // The change of UsageStatisticsExtra came before this reset. Had `one` printed it, that line
    // would be the next one read here, so the missing line is proved by the order of the output
    // and not by waiting for silence.
    EXPECT_EQ(one.nextLine(), "UsageStatistics: Prompt") << "the other policy's change was shown";
    // A name that would forge a line is shown escaped.
    {
        sqlitestore::SqliteConfigurationManager raw(config(),
                                                    sqlitestore::SqliteConfigurationManager::Access::ReadWrite);
        ASSERT_EQ(raw.setValue("Policies/Evil\nCrashReports", "Allow", 0), 0);
    }
    EXPECT_EQ(all.nextLine(), "Evil\\x0aCrashReports: Allow");

    // What an administrator sets, and takes back, is shown too.
    const std::string managed = home.path() + "managed/";
    std::filesystem::create_directories(managed);
    // The mode of a new folder depends on the umask of whoever runs the tests. Setting it makes
    // sure that only the owner may write there.
    chmod(managed.c_str(), 0755);
    RunningDemo administered({"--config", config(), "--managed", managed, "watch", "CrashReports"});
    EXPECT_THAT(administered.nextErrorLine(), HasSubstr("watching 'CrashReports'"));
    home.write("managed/site.json", R"({"CrashReports": "Deny"})");
    EXPECT_EQ(administered.nextLine(), "CrashReports: Deny (set by your administrator)");
    std::filesystem::remove(managed + "site.json");
    // The store holds no decision for CrashReports itself: the name stored above merely ends with
    // that word after a line feed. Without the administrator's file the policy is therefore
    // undecided.
    EXPECT_EQ(administered.nextLine(), "CrashReports: Prompt");

    EXPECT_EQ(demo({"watch", "a//b"}).exitStatus, UsageError);
    EXPECT_EQ(demo({"watch", "A", "B"}).exitStatus, UsageError);
}

}  // namespace

namespace {

TEST_F(DemoTest, AnAdministratorsValueIsReadEverywhereAndTheOwnDecisionWaitsUnderneath)
{
    const std::string managed = home.path() + "managed/";
    std::filesystem::create_directories(managed);
    chmod(managed.c_str(), 0755);
    // Adds the managed folder to a run that otherwise goes through demo(), so the store is the
    // same one for each command. The vector is a copy, and the rows passed in stay unchanged.
    const auto withManaged = [&](std::vector<std::string> arguments, const std::string& input = std::string()) {
        arguments.insert(arguments.begin(), {"--managed", managed});
        return demo(arguments, input);
    };
    // The managed folder is still empty, so this Allow is the person's own decision. It stays in
    // the store while the file written next says Deny, and it has to come back once that file is
    // gone.
    ASSERT_EQ(withManaged({"--answer", "Allow", "ask", "UsageStatistics"}).exitStatus, Decided);
    home.write("managed/10-site.json", R"({"UsageStatistics": "Deny", "AutomaticUpdates": "Allow"})");

    struct Row {
        std::vector<std::string> arguments;
        int status;
        std::string output;
    };
    const Row rows[] = {
        {{"get", "UsageStatistics"}, Decided, "UsageStatistics: Deny (set by your administrator)\n"},
        // Nobody is asked about a managed policy, and nothing is recorded.
        {{"--answer", "Allow", "ask", "AutomaticUpdates"},
         Decided,
         "AutomaticUpdates: Allow (set by your administrator)\n"},
        {{"list"},
         Decided,
         "AutomaticUpdates: Allow (set by your administrator)\nUsageStatistics: Deny (set by your administrator)\n"},
        {{"history", "--check", "AutomaticUpdates"},
         Decided,
         "AutomaticUpdates: Allow (set by your administrator: not consent, no receipt)\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.arguments.back());
        const ProcessResult result = withManaged(row.arguments);
        EXPECT_EQ(result.exitStatus, row.status) << result.standardError;
        EXPECT_EQ(result.standardOutput, row.output);
    }
    // The ask above was given Allow, which is also the managed value, so its output cannot show
    // whether the answer was used. The empty history does.
    EXPECT_THAT(withManaged({"history", "AutomaticUpdates"}).standardOutput, HasSubstr("no consent receipts"));

    // The file goes: the person's own decision applies again.
    std::filesystem::remove(managed + "10-site.json");
    EXPECT_EQ(withManaged({"get", "UsageStatistics"}).standardOutput, "UsageStatistics: Allow\n");

    // Withdrawing stays possible under a managed value, and says what
    // still applies.
    home.write("managed/10-site.json", R"({"UsageStatistics": "Deny"})");
    // Reset prints the value that now applies, which is still the administrator's Deny. That the
    // stored Allow is really gone shows only after the file is removed below: the policy is then
    // undecided.
    ProcessResult reset = withManaged({"reset", "UsageStatistics"});
    EXPECT_EQ(reset.standardOutput, "UsageStatistics: Deny (set by your administrator)\n");
    EXPECT_THAT(reset.standardError, HasSubstr("the value your administrator set still applies"));
    std::filesystem::remove(managed + "10-site.json");
    EXPECT_EQ(withManaged({"get", "UsageStatistics"}).standardOutput, "UsageStatistics: Prompt\n");
    EXPECT_THAT(withManaged({"history", "UsageStatistics"}).standardOutput, HasSubstr("withdrawn"));

    // Files that cannot be trusted are left out, the log says why, and the
    // others still apply.
    struct Ignored {
        const char* label;
        std::function<void(const std::string& file)> make;
        const char* logged;
    };
    // Each row makes 10-site.json unacceptable in a way of its own, and `logged` holds what the
    // demo must say about it. The file 20-other.json beside it stays acceptable, which shows that
    // one bad file does not take the rest of the folder with it.
    const Ignored ignoredFiles[] = {
        {"writable by others",
         [&](const std::string& file) {
             home.write("managed/10-site.json", R"({"UsageStatistics": "Deny"})");
             chmod(file.c_str(), 0666);
         },
         "10-site.json is ignored: writable by others than its owner"},
        {"malformed", [&](const std::string&) { home.write("managed/10-site.json", "{\"UsageStatistics\": Deny}"); },
         "10-site.json is ignored: not valid JSON at line 1"},
        {"a link to a file that others may write",
         [&](const std::string& file) {
             // The link itself lies in the managed folder, but the values come from the file it
             // points to. The mode that matters is therefore that of the target, which here is
             // open to writing by everyone.
             home.write("open.json", R"({"UsageStatistics": "Deny"})");
             chmod((home.path() + "open.json").c_str(), 0666);
             symlink((home.path() + "open.json").c_str(), file.c_str());
         },
         "10-site.json is ignored: writable by others than its owner"},
        {"owned by another user",
         [&](const std::string& file) {
             home.write("managed/10-site.json", R"({"UsageStatistics": "Deny"})");
             // Giving a file to another user takes root's rights. Without them the row writes a
             // text that is not JSON, so the file is ignored on either road. The reasons differ,
             // which is why `logged` stops before them.
             if (chown(file.c_str(), 65534, 65534) != 0) {
                 home.write("managed/10-site.json", "not root: cannot give the file away");
             }
         },
         "10-site.json is ignored:"},
    };
    for (const Ignored& row : ignoredFiles) {
        SCOPED_TRACE(row.label);
        // Each row has to start without the file. A mode of 0666 would otherwise outlast the first
        // row, and the write in the row after the link would go through it into open.json.
        std::filesystem::remove(managed + "10-site.json");
        home.write("managed/20-other.json", R"({"CrashReports": "Allow"})");
        row.make(managed + "10-site.json");
        const ProcessResult result = withManaged({"list"});
        // The person's own decision was withdrawn above, so the store adds nothing to this list.
        // If the bad file were applied, a second line for UsageStatistics would appear.
        EXPECT_EQ(result.standardOutput, "CrashReports: Allow (set by your administrator)\n");
        EXPECT_THAT(result.standardError, HasSubstr(row.logged));
    }
}

TEST_F(DemoTest, AGrantForThisTimeLastsOneRunAndIsStoredNowhere)
{
    const std::string data = texts({"Camera"});
    // Offered next to the others, chosen at the console by its number.
    ProcessResult result = demo({"--data", data, "--once", "--ui", "console", "ask", "Camera"}, "3\n");
    // Allow and Deny are the numbers 1 and 2, and --once adds a third. The status is Decided
    // because this run has its grant, although the commands below find the policy undecided in the
    // store.
    EXPECT_EQ(result.exitStatus, Decided) << result.standardError;
    EXPECT_THAT(result.standardOutput, HasSubstr("3) Allow this time"));
    EXPECT_THAT(result.standardOutput, HasSubstr("Camera: Allow (this time)\n"));
    // The next run, like any other process, finds it undecided.
    EXPECT_EQ(demo({"get", "Camera"}).standardOutput, "Camera: Prompt\n");
    EXPECT_EQ(demo({"list"}).standardOutput.find("Camera"), std::string::npos);
    const ProcessResult history = demo({"history", "--json", "Camera"});
    const QJsonObject receipt = QJsonDocument::fromJson(QByteArray::fromStdString(history.standardOutput)).object();
    EXPECT_EQ(receipt.value("event").toString(), "given");
    EXPECT_EQ(receipt.value("lifetime").toString(), "once");
    // The receipt keeps the grant in two parts: the answer is plain Allow, and the lifetime "once"
    // limits it. The words in which it was offered remain in `choices`.
    EXPECT_EQ(receipt.value("answer").toString(), "Allow");
    EXPECT_EQ(receipt.value("choices").toArray(), (QJsonArray{"Allow", "Deny", "Allow (this time)"}));

    // Scripted, and in German; not offered without --once.
    result = demo({"--data", data, "--once", "--answer", "Allow (this time)", "request", "Camera"});
    EXPECT_EQ(result.standardOutput, "Camera: Allow (this time)\n");
    EXPECT_EQ(demo({"--answer", "Allow (this time)", "ask", "Camera"}).exitStatus, UsageError);
    home.write("texts/locale/de/Camera.msg", "Darf die Kamera genutzt werden?\n");
    home.write("texts/locale/de/labels.strings", "choice-once=Dieses Mal zulassen\n");
    result = demo({"--data", data, "--lang", "de", "--once", "--ui", "console", "ask", "Camera"}, "3\n");
    EXPECT_THAT(result.standardOutput, HasSubstr("3) Dieses Mal zulassen"));
}

TEST_F(DemoTest, ADecisionPastItsValidityOrOnAChangedTextIsAskedAgain)
{
    const std::string data = texts({"Location"});
    ASSERT_EQ(demo({"--data", data, "--answer", "Allow", "ask", "Location"}).exitStatus, Decided);
    EXPECT_EQ(demo({"--valid-for", "2s", "get", "Location"}).standardOutput, "Location: Allow\n");
    // 2200 ms is just over the two seconds of "2s", so the same get that answered Allow before the
    // pause answers Prompt after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    // A reader reads it as undecided and writes nothing ...
    const std::string before = readFile(config());
    EXPECT_EQ(demo({"--valid-for", "2s", "get", "Location"}).standardOutput, "Location: Prompt\n");
    EXPECT_EQ(readFile(config()), before);
    EXPECT_EQ(demo({"get", "Location"}).standardOutput, "Location: Allow\n") << "without a validity it stands";
    // ... and the next writer records the expiry, once, and asks again.
    EXPECT_EQ(demo({"--data", data, "--valid-for", "365d", "--answer", "Deny", "ask", "Location"}).standardOutput,
              "Location: Allow\n")
        << "a year has not passed";
    // The validity belongs to the run that reads the decision and is not stored with it. With 365d
    // the ask above still finds Allow and leaves its --answer Deny unused; with 2s it finds the
    // same decision expired, asks again and stores Deny.
    EXPECT_EQ(demo({"--data", data, "--valid-for", "2s", "--answer", "Deny", "ask", "Location"}).standardOutput,
              "Location: Deny\n");
    // Turns the history into one string with an "event/method " piece for each receipt, oldest
    // first. A single comparison then covers which receipts there are, their order and that no
    // expiry was recorded twice.
    const auto events = [&] {
        std::string all;
        const std::string lines = demo({"history", "--json", "Location"}).standardOutput;
        std::istringstream stream(lines);
        std::string line;
        while (std::getline(stream, line)) {
            const QJsonObject receipt = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
            all += receipt.value("event").toString().toStdString() + "/" +
                   receipt.value("method").toString().toStdString() + " ";
        }
        return all;
    };
    EXPECT_EQ(events(), "given/fixed expired/validity refused/fixed ");

    // A changed text: the decision stands unless the host asks for
    // re-consent; then it expires, naming why.
    home.write("texts/locale/en/Location.msg", "May we use your location, and share it with partners?\n");
    EXPECT_EQ(demo({"--data", data, "get", "Location"}).standardOutput, "Location: Deny\n");
    EXPECT_EQ(demo({"--data", data, "--reconsent-on-change", "get", "Location"}).standardOutput, "Location: Prompt\n");
    EXPECT_EQ(demo({"--data", data, "--reconsent-on-change", "--answer", "Allow", "ask", "Location"}).standardOutput,
              "Location: Allow\n");
    // The get that answered Prompt left no trace: the expiry stands here once, from the ask after
    // it. That ask was made on the new text, so the get below is content with Allow under the same
    // option.
    EXPECT_EQ(events(), "given/fixed expired/validity refused/fixed expired/text-changed given/fixed ");
    EXPECT_EQ(demo({"--data", data, "--reconsent-on-change", "get", "Location"}).standardOutput, "Location: Allow\n");

    // A value that cannot be read has to stop the run. Treated as no validity at all, it would let
    // a decision stand that the caller meant to limit.
    for (const std::string bad : {"0s", "2", "2w", "-1s", "s", "99999999999d"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(demo({"--valid-for", bad, "get", "Location"}).exitStatus, UsageError);
    }
}

}  // namespace
