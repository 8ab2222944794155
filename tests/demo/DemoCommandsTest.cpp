// The demo host. Its commands: asking, storing, resetting, listing, the mistakes a person makes and the
// files it will not touch.
#include "DemoFixture.h"
#include "OpenStore.h"

namespace demo_tests {
namespace {

// Runs the demo as child processes and judges it by exit status, its two output streams and what
// lies on disk afterwards. A process hands nothing to the next in memory, so the steps of a test
// build on one another through the store file: what ask or request stores is what get and list
// show later and what reset removes. demo() works on the store at config(); tests that need
// another store path, an environment of their own or a bare command line call runProcess. Refused
// command lines are kept in tables of rows.
TEST_F(DemoTest, DecisionsAreAskedStoredAndSurviveARestart)
{
    ProcessResult result = demo({"get", "UsageStatistics"});
    EXPECT_EQ(result.exitStatus, Undecided);
    EXPECT_EQ(result.standardOutput, "UsageStatistics: Prompt\n");

    result = demo({"ask", "UsageStatistics", "--answer", "Allow"});
    EXPECT_EQ(result.exitStatus, Decided);
    EXPECT_EQ(result.standardOutput, "UsageStatistics: Allow\n");
    EXPECT_EQ(result.standardError, "");

    // The option stands before the command here and is joined to its value by "=", where the call
    // above has it last and apart. The status says that there is a decision, not which: Deny gives
    // Decided as Allow does.
    result = demo({"--answer=Deny", "request", "CrashReports"});
    EXPECT_EQ(result.exitStatus, Decided);
    EXPECT_EQ(result.standardOutput, "CrashReports: Deny\n");

    // Each command is a new process: the decisions come from the file.
    result = demo({"get", "UsageStatistics"});
    EXPECT_EQ(result.exitStatus, Decided);
    EXPECT_EQ(result.standardOutput, "UsageStatistics: Allow\n");
    // The list is ordered by name, not by time: CrashReports was decided second and comes first.
    result = demo({"list"});
    EXPECT_EQ(result.exitStatus, Decided);
    EXPECT_EQ(result.standardOutput, "CrashReports: Deny\nUsageStatistics: Allow\n");

    // A decided policy is not asked about again.
    result = demo({"ask", "UsageStatistics", "--answer", "Deny"});
    EXPECT_EQ(result.standardOutput, "UsageStatistics: Allow\n");

    result = demo({"reset", "UsageStatistics"});
    // For reset the status means that the command succeeded, although the policy is undecided from
    // here on.
    EXPECT_EQ(result.exitStatus, Decided);
    result = demo({"get", "UsageStatistics"});
    EXPECT_EQ(result.exitStatus, Undecided);
    EXPECT_EQ(result.standardOutput, "UsageStatistics: Prompt\n");
}

TEST_F(DemoTest, AnUndecidedAnswerLeavesThePolicyUndecided)
{
    // Both commands work on the same policy, and no run stores a decision, so it is still open for
    // the next. That makes four runs in all, and the last one comes after three that decided
    // nothing.
    for (const std::string command : {"ask", "request"}) {
        SCOPED_TRACE(command);
        ProcessResult result = demo({command, "AutomaticUpdates", "--answer", "Prompt"});
        EXPECT_EQ(result.exitStatus, Undecided);
        EXPECT_EQ(result.standardOutput, "AutomaticUpdates: Prompt\n");
        // End of input answers "Prompt" too. (The person's own request:
        // after three dismissals, no other is asked.)
        result = demo({"--user-initiated", command, "AutomaticUpdates"});
        EXPECT_EQ(result.exitStatus, Undecided);
        EXPECT_THAT(result.standardOutput, HasSubstr("Install updates automatically?"));
        EXPECT_THAT(result.standardOutput, HasSubstr("AutomaticUpdates: Prompt\n"));
    }
}

TEST_F(DemoTest, ChoicesAreReadFromStandardInputInTheConfiguredLanguage)
{
    // The prompt and the labels are German; the value stored is the choice.
    ProcessResult result = demo({"--lang", "de", "ask", "CrashReports"}, "vielleicht\nablehnen\n");
    // "vielleicht" is neither a number nor a label, so it brings the hint and the next line is
    // read. "ablehnen" matches the label "Ablehnen" in spite of its small letter and stands for
    // the choice Deny.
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

// A command line and the way it is refused. The message need only be the beginning of standard
// error, so a row can stop where the rest of the line does not matter.
struct ErrorCase {
    const char* label;
    std::vector<std::string> arguments;
    int status;
    std::string message;
};

TEST_F(DemoTest, MistakesGetOneClearLineAndTheirStatus)
{
    // The folder has to exist, so that the row using it fails for the missing texts and not for a
    // missing folder.
    std::filesystem::create_directories(home.path() + "empty");
    // A plain file in the place of a folder: no store can be made beneath it, not even by root,
    // whom permission bits would not stop.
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
        // Searching backwards from position 0 can only match at position 0, so this asks whether
        // standard error starts with the message. On a mismatch the streamed text shows what was
        // said instead.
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
    // "Network" is a policy and also the beginning of two other names. A reset that worked by
    // prefix would take all three decisions away.
    const std::string data = texts({"Network", "Network/Proxy", "Network/Dns"});
    for (const char* name : {"Network", "Network/Proxy", "Network/Dns"}) {
        ASSERT_EQ(demo({"--data", data, "--answer", "Allow", "request", name}).exitStatus, Decided);
    }
    ProcessResult result = demo({"reset", "Network"});
    EXPECT_EQ(result.exitStatus, Decided);
    EXPECT_EQ(result.standardOutput, "Network: Prompt\n");
    EXPECT_EQ(listed(), "Network/Dns: Allow\nNetwork/Proxy: Allow\n");
    // Trimmed or tidied up, these names would reach a stored decision or the whole group. They
    // have to be refused as written, and the second listing shows that none of them removed
    // anything.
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
            // The answer is given so that ask and request would decide at once if one of these
            // names were accepted, and so fail the checks below instead of waiting for input.
            const ProcessResult result = demo({"--answer", "Allow", command, name});
            EXPECT_EQ(result.exitStatus, UsageError);
            EXPECT_EQ(result.standardOutput, "");
        }
    }
    // This holds only while no command before it in this test is accepted, since one successful
    // answer would create the store.
    EXPECT_FALSE(std::filesystem::exists(config())) << "a refused command created the store";
}

TEST_F(DemoTest, AFileThatIsNotTheStoreIsReportedAndLeftAsItWas)
{
    // The first entry is well formed and names the very policy that is asked for below. A reader
    // that took what it understood and skipped the rest would print Allow, but the whole file has
    // to be refused.
    home.write("broken.ini", "[Policies]\nUsageStatistics=Allow\na line without an equals sign\n");
    std::string noise(2048, '\0');
    for (std::size_t i = 0; i < noise.size(); ++i) {
        // A fixed pattern instead of random bytes, so that a failure can be repeated. For example,
        // i = 1 gives 7919 >> 3 = 989, of which the low byte 0xdd is kept.
        noise[i] = static_cast<char>((i * 7919) >> 3);
    }
    home.write("noise.bin", noise);
    // A device node of the test's own (as root), else a pipe: never the
    // machine's /dev/null, which a faulty store would replace.
    const std::string node = home.path() + "node";
    // Character device 1, 3 is the null device on Linux, and making one takes privileges. When
    // mknod fails it leaves nothing at the path, so mkfifo can use the same name.
    const bool isDevice = mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    ASSERT_TRUE(isDevice || mkfifo(node.c_str(), 0600) == 0);
    for (const std::string& file : {home.path() + "broken.ini", home.path() + "noise.bin", node}) {
        // The first command is spelled out as a vector because a nested brace list has no type of
        // its own; the others take theirs from it.
        for (const std::vector<std::string>& command : {std::vector<std::string>{"get", "UsageStatistics"},
                                                        {"list"},
                                                        {"--answer", "Allow", "ask", "CrashReports"},
                                                        {"reset", "UsageStatistics"}}) {
            SCOPED_TRACE(file + " " + command.back());
            // The node is not read: opening a pipe for reading waits until somebody writes to it,
            // which would hang the test.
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
    // Looks at the kind of the node after all the commands have run. A store that put a regular
    // file in its place would be found here, although the path still exists.
    struct stat status {};
    ASSERT_EQ(stat(node.c_str(), &status), 0);
    EXPECT_TRUE(isDevice ? S_ISCHR(status.st_mode) : S_ISFIFO(status.st_mode));
    // The whole folder is compared, so a journal, a key or a temporary file left behind by one of
    // the twelve runs fails the test as well.
    EXPECT_EQ(filesIn(home.path()), (std::set<std::string>{"broken.ini", "noise.bin", "node"}));
}

TEST_F(DemoTest, ARequestTheServiceDoesNotSendEndsAtOnce)
{
    const std::string data = texts({"Fine"});
    // A folder with the name of a consent text: it is found under the right path but cannot be
    // read as a text.
    std::filesystem::create_directories(data + "locale/en/Folder.msg");
    // The last of the arguments is the policy name and those before it are options; the loop below
    // relies on this to put the command between them.
    struct Row {
        const char* label;
        std::vector<std::string> arguments;
        int status;
    };
    const Row rows[] = {
        {"a name that climbs out", {"../en/UsageStatistics"}, UsageError},
        {"a name that climbs back in", {"--data", data, "sub/../Fine"}, UsageError},
        {"a text that is a folder", {"--data", data, "Folder"}, Failure},
        {"no text at all", {"--data", data, "NoSuchPolicy"}, Failure},
        {"a language with a path", {"--lang", "en/../de", "UsageStatistics"}, UsageError},
    };
    for (const Row& row : rows) {
        for (const char* command : {"request", "ask"}) {
            SCOPED_TRACE(std::string(row.label) + ", " + command);
            // With the answer supplied, a request that was sent after all would end as Decided and
            // not with the status of its row.
            std::vector<std::string> arguments{"--timeout", "30", "--answer", "Allow"};
            // The second row with "request" becomes: --timeout 30 --answer Allow --data, the data
            // folder, request, sub/../Fine.
            arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end() - 1);
            arguments.push_back(command);
            arguments.push_back(row.arguments.back());
            const ProcessResult result = demo(arguments);
            EXPECT_EQ(result.exitStatus, row.status) << result.standardError;
            EXPECT_EQ(result.standardOutput, "");
            // Only names and languages that are well formed get as far as a reason about the
            // request itself; the others are mistakes of the command line. The expected text ends
            // with the name, without its closing quote.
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
    // Listing creates no store, so the twenty processes also compete to create it, not just to
    // write to it.
    ASSERT_EQ(demo({"list"}).exitStatus, Decided);
    // Sized before the threads start: each thread writes only the element of its own index, so no
    // lock is needed as long as neither vector is resized meanwhile.
    std::vector<ProcessResult> results(names.size());
    std::vector<double> seconds(names.size());
    const auto runAll = [&](const std::function<std::vector<std::string>(std::size_t)>& argumentsFor) {
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < names.size(); ++i) {
            // The index is copied because the loop goes on changing it. The rest is captured by
            // reference, which is sound because the threads are joined before runAll returns.
            threads.emplace_back([&, i] {
                const auto start = std::chrono::steady_clock::now();
                results[i] = demo(argumentsFor(i));
                seconds[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        // The time is printed and not checked, so a slow machine does not fail the test.
        std::cout << "slowest of " << names.size()
                  << " processes: " << *std::max_element(seconds.begin(), seconds.end()) << " s\n";
    };
    // Even numbers are allowed and odd ones denied, so Policy4 gets Allow and Policy7 gets Deny. A
    // decision that was lost or stored under another name shows up in the comparison.
    runAll([&](std::size_t i) {
        return std::vector<std::string>{"--data", data, "--answer", i % 2 ? "Deny" : "Allow", "request", names[i]};
    });
    std::string expected;
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(results[i].exitStatus, Decided) << names[i] << ": " << results[i].standardError;
        EXPECT_EQ(results[i].standardOutput, names[i] + (i % 2 ? ": Deny\n" : ": Allow\n"));
    }
    // The list is ordered as text: Policy1, Policy10 to Policy19, then Policy2. The set gives the
    // same order, which counting from 0 to 19 would not.
    std::set<std::string> sorted(names.begin(), names.end());
    for (const std::string& name : sorted) {
        // "Policy" has six letters, so "Policy13" leaves "13", an odd number, and the expected
        // line ends in Deny.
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
    // None of the first four bytes can stand in valid UTF-8 in this order. The exclamation mark is
    // plain ASCII and has to come through unescaped beside them.
    const std::string value = "\xfe\xff\xc0\x80!";
    const std::string valueShown = "\\xfe\\xff\\xc0\\x80!";
    // The value is listed among the choices as well, because an answer that is not one of them is
    // refused.
    ProcessResult result = demo({"--choices", "Allow," + value, "--answer", value, "request", "UsageStatistics"});
    EXPECT_EQ(result.exitStatus, Decided);
    EXPECT_EQ(result.standardOutput, "UsageStatistics: " + valueShown + "\n");
    EXPECT_EQ(demo({"get", "UsageStatistics"}).standardOutput, "UsageStatistics: " + valueShown + "\n");

    // The service reads no consent text under such a name, so another host
    // decided this one; the demo reads it back under its own bytes only.
    {
        const auto storeOpened =
            testing_host::openStore(config(), consentry::sqlitestore::SqliteConfigurationManager::Access::ReadWrite);
        consentry::sqlitestore::SqliteConfigurationManager& store = *storeOpened;
        ASSERT_EQ(store.setValue("Policies/\xff", "Deny", 0), 0);
        std::string stored;
        // Read past the demo, the value still has its raw bytes: the escaping belongs to the
        // output and not to the store.
        ASSERT_EQ(store.getValue("Policies/UsageStatistics", stored, 0), 0);
        EXPECT_EQ(stored, value);
    }
    EXPECT_EQ(demo({"get", "\xff"}).standardOutput, "\\xff: Deny\n");
    // A reader that turned invalid bytes into the replacement character would take these names for
    // the one decided above. The third name is that character itself, which is valid UTF-8 and so
    // is shown as it is.
    for (const auto& [other, shown] : std::vector<std::pair<std::string, std::string>>{
             {"\xfe", "\\xfe"}, {"\xc0", "\\xc0"}, {"\xef\xbf\xbd", "\xef\xbf\xbd"}}) {
        result = demo({"get", other});
        EXPECT_EQ(result.exitStatus, Undecided);
        EXPECT_EQ(result.standardOutput, shown + ": Prompt\n");
    }
    // Resetting a name without a decision succeeds, and the listing shows that its neighbour \xff
    // was not mistaken for it.
    EXPECT_EQ(demo({"reset", "\xfe"}).exitStatus, Decided);
    EXPECT_EQ(listed(), "UsageStatistics: " + valueShown + "\n\\xff: Deny\n");
}

TEST_F(DemoTest, OptionsAreReadStrictly)
{
    // In the row with the empty answer the message has two spaces, with the empty value between
    // them. In the last row the escape byte is shown as the characters \x1b, so that a name cannot
    // control the terminal that prints it.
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
        // On Linux every write to /dev/full fails as if the disk were full. As descriptor 1 it
        // becomes the standard output of the program started below.
        const int full = open("/dev/full", O_WRONLY);
        dup2(full, 1);
        const std::string file = config();
        execl(CONSENTRY_DEMO_PATH, CONSENTRY_DEMO_PATH, "--config", file.c_str(), "get", "UsageStatistics",
              static_cast<char*>(nullptr));
        // Reached only if the program could not be started. _exit leaves the test framework's
        // state, copied by fork, alone, and 127 cannot be taken for the expected status.
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // The exit status means something only after a normal exit, so a demo killed by a signal fails
    // here.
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
    // Taken before the chmod, which is harmless: changing the mode does not touch the modification
    // time that is compared later.
    struct stat statusBefore {};
    ASSERT_EQ(stat(config().c_str(), &statusBefore), 0);
    // Stops an ordinary user's process from opening the store for writing. Root is not held back
    // by the mode, which is why the bytes and the time are compared too.
    chmod(config().c_str(), 0444);
    EXPECT_EQ(demo({"get", "UsageStatistics"}).standardOutput, "UsageStatistics: Allow\n");
    // Listing needs no consent texts, so no usable data folder either.
    EXPECT_EQ(demo({"--lang", "de", "--data", home.path() + "../", "list"}).exitStatus, Decided);
    EXPECT_EQ(listed(), "UsageStatistics: Allow\n");
    struct stat statusAfter {};
    ASSERT_EQ(stat(config().c_str(), &statusAfter), 0);
    EXPECT_EQ(readFile(config()), before);
    // Equal bytes alone would not reveal a store rewritten with the same content; the modification
    // time, down to the nanosecond, does.
    EXPECT_EQ(statusAfter.st_mtim.tv_sec, statusBefore.st_mtim.tv_sec);
    EXPECT_EQ(statusAfter.st_mtim.tv_nsec, statusBefore.st_mtim.tv_nsec);
    // The writer made the log's key beside the store; the readers nothing.
    EXPECT_EQ(filesIn(home.path()), (std::set<std::string>{"decisions.db", "decisions.db.log-key"}));
}

TEST_F(DemoTest, DecisionsOfTheOldIniFileAreImportedOnceAndTheFileKept)
{
    // What no decision of today could hold is left out, and said.
    const std::string ini =
        "[Policies]\nUsageStatistics=Allow\nCrashReports=Deny\nEmpty=\nUndecided=Prompt\n"
        "Net//Proxy=Allow\nUp/../Out=Deny\n";
    // Six entries, of which two can be imported. The other four are an empty value, a Prompt and
    // two names that are not policy names.
    home.write("config/consentry/consentry-demo.ini", ini);
    // No --config is passed in this test: XDG_CONFIG_HOME leads the demo to its default place,
    // where the old file lies.
    const std::vector<std::string> environment{"LANG=C", "XDG_CONFIG_HOME=" + home.path() + "config"};
    const auto run = [&](std::vector<std::string> arguments) {
        return runProcess(CONSENTRY_DEMO_PATH, arguments, "", environment);
    };
    // A reader shows the old decisions and creates nothing.
    ProcessResult result = run({"get", "UsageStatistics"});
    EXPECT_EQ(result.standardOutput, "UsageStatistics: Allow\n");
    // Only the old file is there, so the Allow shown above was read from it directly.
    EXPECT_EQ(filesIn(home.path() + "config/consentry"), std::set<std::string>{"consentry-demo.ini"});
    EXPECT_EQ(run({"get", "Undecided"}).standardOutput, "Undecided: Prompt\n");

    // The first command that writes creates the store and imports them.
    result = run({"--answer", "Allow", "ask", "AutomaticUpdates"});
    EXPECT_EQ(result.exitStatus, Decided);
    EXPECT_THAT(result.standardError,
                HasSubstr("imported 2 decision(s) from " + home.path() + "config/consentry/consentry-demo.ini"));
    for (const char* skipped : {"'Empty' (an empty value)", "'Undecided' (\"Prompt\" decides nothing)",
                                "'Net//Proxy' (not a policy name)", "'Up/../Out' (not a policy name)"}) {
        EXPECT_THAT(result.standardError, HasSubstr(skipped));
    }
    EXPECT_EQ(run({"list"}).standardOutput, "AutomaticUpdates: Allow\nCrashReports: Deny\nUsageStatistics: Allow\n");
    EXPECT_EQ(readFile(home.path() + "config/consentry/consentry-demo.ini"), ini);

    // Once only: a reset is not undone by the old file.
    run({"reset", "CrashReports"});
    result = run({"--answer", "Deny", "ask", "UsageStatistics"});
    // Neither an import nor a skipped entry is reported this time. UsageStatistics keeps Allow in
    // the list because a stored decision goes before the new answer.
    EXPECT_EQ(result.standardError, "");
    EXPECT_EQ(run({"list"}).standardOutput, "AutomaticUpdates: Allow\nUsageStatistics: Allow\n");
}

TEST_F(DemoTest, HelpAndVersion)
{
    ProcessResult result = demo({"--help"});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_THAT(result.standardOutput, HasSubstr("Exit status: 0 decided"));
    EXPECT_EQ(demo({"-h"}).standardOutput, result.standardOutput);
    result = demo({"--version"});
    // The version macro has to expand to a string literal, since it is joined to its neighbours
    // when the test is compiled.
    EXPECT_EQ(result.standardOutput, "consentry-demo " CONSENTRY_EXPECTED_VERSION "\n");
}

}  // namespace
}  // namespace demo_tests
