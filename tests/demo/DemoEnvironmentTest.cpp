// The demo host. Its surroundings: answers that cannot be stored or texts with nothing to read, names
// that are not UTF-8, the store's place and privacy, the language, the display.
#include "DemoFixture.h"
#include "OpenStore.h"

#include <sys/socket.h>
#include <sys/un.h>

namespace demo_tests {
namespace {

// The answer came and its receipt was committed, but the decision could not
// be stored: both roads say so at once.
TEST_F(DemoTest, AnAnswerThatCannotBeStoredFailsAtOnce)
{
    ASSERT_EQ(demo({"--answer", "Allow", "ask", "CrashReports"}).exitStatus, Decided);
    {
        sqlite3* database = nullptr;
        ASSERT_EQ(sqlite3_open(config().c_str(), &database), SQLITE_OK);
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
        EXPECT_EQ(result.standardOutput, "");
    }
}

// A consent text with nothing to read is put to nobody: no receipt.
TEST_F(DemoTest, AnEmptyOrUnreadableTextIsNotPutToAnyone)
{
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

// A labels file or a host file that is a FIFO or holds megabytes hangs
// nothing and is used for nothing: the request fails with the reason, and
// no receipt says the person saw it.
TEST_F(DemoTest, AnOddLabelsOrHostFileIsRefused)
{
    const std::string data = texts({"UsageStatistics"});
    struct Row {
        const char* label;
        std::string file;
        bool fifo;
        std::string refusal;
    };
    const Row rows[] = {
        {"labels from a FIFO", data + "locale/en/labels.strings", true,
         "the labels file " + data + "locale/en/labels.strings is not read: a FIFO, not a regular file"},
        {"labels of 5 MiB", data + "locale/en/labels.strings", false,
         "the labels file " + data + "locale/en/labels.strings is not read: larger than 4 MiB"},
        {"a host file from a FIFO", data + "host.json", true,
         "cannot read the host file " + data + "host.json: a FIFO, not a regular file"},
        {"a host file of 5 MiB", data + "host.json", false,
         "cannot read the host file " + data + "host.json: larger than 4 MiB"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        if (row.fifo) {
            ASSERT_EQ(mkfifo(row.file.c_str(), 0600), 0);
        } else {
            std::ofstream(row.file, std::ios::binary) << "choice.Allow=" << std::string(5u << 20, 'x') << "\n";
        }
        const ProcessResult result = demo({"--data", data, "--ui", "console", "ask", "UsageStatistics"}, "1\n");
        EXPECT_EQ(result.exitStatus, Failure);
        EXPECT_THAT(result.standardError, HasSubstr(row.refusal));
        EXPECT_EQ(demo({"history", "UsageStatistics"}).standardOutput.find("given"), std::string::npos);
        EXPECT_EQ(demo({"get", "UsageStatistics"}).standardOutput, "UsageStatistics: Prompt\n");
        std::filesystem::remove(row.file);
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
    ProcessResult result = runProcess(CONSENTRY_DEMO_PATH, {"--answer", "Allow", "ask", "UsageStatistics"}, "",
                                      {"LANG=C", "HOME=" + homeFolder, "XDG_CONFIG_HOME=" + relative});
    EXPECT_EQ(result.exitStatus, Decided) << result.standardError;
    EXPECT_TRUE(std::filesystem::exists(homeFolder + "/.config/consentry/consentry-demo.db"));
    EXPECT_FALSE(std::filesystem::exists(relative));
    // (Earlier versions made /.config here; none may appear now.)
    const bool rootConfigBefore = std::filesystem::exists("/.config/consentry/consentry-demo.db");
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
    const LanguageCase cases[] = {
        {{"LANG=de_DE.UTF-8"}, "Ihre Wahl:"},
        {{"LANG=de_DE.UTF-8", "LANGUAGE=fr:en"}, "Your choice:"},
        {{"LANG=en_US.UTF-8", "LANGUAGE=xx:de"}, "Ihre Wahl:"},
        {{"LANG=C", "LANGUAGE=de"}, "Your choice:"},
        {{"LC_ALL=de_DE.UTF-8", "LANG=en_US.UTF-8"}, "Ihre Wahl:"},
    };
    for (const LanguageCase& row : cases) {
        SCOPED_TRACE(row.environment.back());
        std::vector<std::string> environment = {"LANGUAGE=", "LC_ALL=", "LC_MESSAGES=", "LANG="};
        environment.insert(environment.end(), row.environment.begin(), row.environment.end());
        const ProcessResult result = runProcess(
            CONSENTRY_DEMO_PATH, {"--config", config(), "--ui", "console", "--user-initiated", "ask", "CrashReports"},
            "", environment);
        EXPECT_THAT(result.standardOutput, HasSubstr(row.shown));
    }
}

// A language with its region or script: the texts of the most particular
// folder there is, then the language's own, as gettext looks for them.
TEST_F(DemoTest, TheLanguageIsChosenWithItsRegionAndScript)
{
    for (const char* folder : {"zh_TW", "zh", "pt_BR", "pt", "sr@latin", "sr"}) {
        home.write(std::string("texts/locale/") + folder + "/P.msg", std::string("text of ") + folder + "\n");
    }
    const std::string data = home.path() + "texts/";
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"LANG=zh_TW.UTF-8"}, "zh_TW"},
        {{"LANG=zh_CN.UTF-8"}, "zh"},
        {{"LANG=pt_BR.UTF-8"}, "pt_BR"},
        {{"LANG=pt_PT.UTF-8"}, "pt"},
        {{"LANG=sr_RS.UTF-8@latin"}, "sr@latin"},
        {{"LANG=sr_RS.UTF-8"}, "sr"},
        {{"LANG=en_US.UTF-8", "LANGUAGE=zh_TW:de"}, "zh_TW"},
        {{"LANG=de_DE.UTF-8", "LANGUAGE=xx:pt_BR"}, "pt_BR"},
    };
    for (const auto& [variables, shown] : cases) {
        SCOPED_TRACE(variables.back());
        std::vector<std::string> environment = {"LANGUAGE=", "LC_ALL=", "LC_MESSAGES=", "LANG="};
        environment.insert(environment.end(), variables.begin(), variables.end());
        const ProcessResult result = runProcess(
            CONSENTRY_DEMO_PATH,
            {"--config", config(), "--data", data, "--ui", "console", "--user-initiated", "ask", "P"}, "", environment);
        EXPECT_THAT(result.standardOutput, HasSubstr(std::string("text of ") + shown + "\n"));
    }
}

// Runs `command` through the shell and returns what it printed.
std::string shellOutput(const std::string& command)
{
    std::string output;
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
// A platform chosen in QT_QPA_PLATFORM whose server does not answer is no
// display: the demo says so and fails, where Qt would abort.
TEST_F(DemoTest, APlatformWithNoServerIsAFailureNotAnAbort)
{
    for (const std::string platform : {"wayland", "xcb", "wayland;xcb", "wayland-egl:option=1"}) {
        SCOPED_TRACE(platform);
        const ProcessResult result =
            runProcess(CONSENTRY_DEMO_PATH, {"--config", config(), "--ui", "dialog", "ask", "UsageStatistics"}, "",
                       {"LANG=C", "QT_QPA_PLATFORM=" + platform, "WAYLAND_DISPLAY=consentry-no-compositor",
                        "XDG_RUNTIME_DIR=" + home.path(), "DISPLAY=:64999"});
        EXPECT_EQ(result.exitStatus, Failure) << result.standardError;
        EXPECT_THAT(result.standardError, HasSubstr("no server answers for QT_QPA_PLATFORM=" + platform));
        EXPECT_THAT(demo({"history"}).standardOutput, HasSubstr("no consent receipts"));
    }
}

// Whether a server listens on the local socket at `path`.
bool acceptsConnections(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        return false;
    }
    path.copy(address.sun_path, path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool accepted = fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return accepted;
}

// Starts the demo asking in its dialog, with `set` in its environment and
// `unset` taken out, its standard error in `errors`; its pid.
pid_t startDialogDemo(const std::string& config, const std::string& errors,
                      const std::vector<std::pair<std::string, std::string>>& set,
                      const std::vector<std::string>& unset)
{
    const pid_t child = fork();
    if (child == 0) {
        for (const auto& [name, value] : set) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        for (const std::string& name : unset) {
            unsetenv(name.c_str());
        }
        const int errorFile = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(errorFile, 2);
        execl(CONSENTRY_DEMO_PATH, CONSENTRY_DEMO_PATH, "--config", config.c_str(), "--ui", "dialog", "ask",
              "UsageStatistics", static_cast<char*>(nullptr));
        _exit(127);
    }
    return child;
}

// The demo whose display went away ends, with status 3 and its own line.
void expectEndedAsDisplayLost(pid_t child, const std::string& errors)
{
    int status = 0;
    if (!testing_host::eventually([&] { return waitpid(child, &status, WNOHANG) == child; },
                                  std::chrono::seconds(30))) {
        // Where each of its threads waits, then gone: left running it would
        // hold the suite's output open until the suite's own time ran out.
        std::string waits;
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(child) + "/task")) {
            waits += " " + task.path().filename().string() + ":" + readFile(task.path().string() + "/wchan");
        }
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the demo did not end when its display went away; its threads waited in" << waits
               << "; it said: " << readFile(errors);
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), Failure);
    EXPECT_THAT(readFile(errors), HasSubstr("consentry-demo: the connection to the display was lost"));
}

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
        execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "800x600x24",
              static_cast<char*>(nullptr));
        _exit(127);
    }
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
    const pid_t child = startDialogDemo(configFile, errors, {{"DISPLAY", display}, {"LANG", "C"}},
                                        {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY"});
    ASSERT_GE(child, 0);
    const bool shown = testing_host::eventually(
        [&] {
            // xwininfo gives a title in the terminal's charset, and fails to
            // give a UTF-8 one at all where the locale is "C" (as a CI's is).
            return shellOutput("LC_ALL=C.UTF-8 xwininfo -root -tree -display " + display + " 2>/dev/null")
                       .find("\"Consent for UsageStatistics \xe2\x80\x94 Consentry demo\"") != std::string::npos;
        },
        // A sanitized Qt starting beside the whole suite can take a while.
        std::chrono::seconds(60));
    EXPECT_TRUE(shown);
    // Ended as a server ends, its clients cut off: it takes its socket and
    // its lock with it, so that the next server given its number (another
    // test's, running beside this one) is the only one that removes them.
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    expectEndedAsDisplayLost(child, errors);
    EXPECT_EQ(demo({"get", "UsageStatistics"}).standardOutput, "UsageStatistics: Prompt\n");
}

// The same on Wayland: the dialog maps under a headless weston, and a
// compositor that dies while it is open ends the demo with its own line and
// status 3 (Qt itself would end it with 1, undecided).
TEST_F(DemoTest, LosingTheCompositorWhileTheDialogIsOpenIsAFailure)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the dialog's Qt threads are not instrumented";
#endif
    if (access("/usr/bin/weston", X_OK) != 0 ||
        !std::filesystem::exists("/usr/lib/x86_64-linux-gnu/qt6/plugins/platforms/libqwayland-generic.so")) {
        GTEST_SKIP() << "needs weston and qt6-wayland (scripts/install-deps.sh installs them)";
    }
    // The runtime folder is the test's own (0700), with the compositor's socket in it.
    const std::string runtime = home.path().substr(0, home.path().size() - 1);
    const std::string socketName = "consentry-test-wayland";
    const pid_t compositor = fork();
    ASSERT_GE(compositor, 0);
    if (compositor == 0) {
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        const int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, 1);
        dup2(quiet, 2);
        execl("/usr/bin/weston", "weston", "--backend=headless-backend.so", "--shell=kiosk-shell.so", "--no-config",
              ("--socket=" + socketName).c_str(), "--idle-time=0", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Listening, not only bound: a client that came between the two would
    // find no compositor, and the demo would rightly say so.
    ASSERT_TRUE(testing_host::eventually([&] { return acceptsConnections(runtime + "/" + socketName); },
                                         std::chrono::seconds(20)));
    const std::string errors = home.path() + "errors";
    const std::string configFile = config();
    // WAYLAND_DEBUG: the client's side of the protocol, to see the window mapped.
    const pid_t child = startDialogDemo(configFile, errors,
                                        {{"XDG_RUNTIME_DIR", runtime},
                                         {"WAYLAND_DISPLAY", socketName},
                                         {"QT_QPA_PLATFORM", "wayland"},
                                         {"WAYLAND_DEBUG", "client"},
                                         {"LANG", "C"}},
                                        {"DISPLAY"});
    ASSERT_GE(child, 0);
    // Mapped: a toplevel made, and a buffer attached to a surface.
    const bool mapped = testing_host::eventually(
        [&] {
            const std::string said = readFile(errors);
            return said.find("xdg_toplevel") != std::string::npos &&
                   said.find(".attach(wl_buffer") != std::string::npos;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(mapped) << readFile(errors).substr(0, 2000);
    kill(compositor, SIGKILL);
    waitpid(compositor, nullptr, 0);
    expectEndedAsDisplayLost(child, errors);
    EXPECT_EQ(demo({"get", "UsageStatistics"}).standardOutput, "UsageStatistics: Prompt\n");
}

// A store's file and the folders made for it are the user's alone, and a
// name that looks like SQLite's own names a file all the same.
TEST_F(DemoTest, TheStoreIsPrivateAndItsNameIsAFile)
{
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

// An XDG_CONFIG_HOME that leads into another user's folder holds nobody's
// decisions for the person: nothing is written there, and what is read
// there comes with a warning.
TEST_F(DemoTest, AStoreInAnotherUsersFolderIsNotTheDemosToWrite)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root can make files of another user";
    }
    const std::string theirs = home.path() + "theirs";
    std::filesystem::create_directories(theirs + "/consentry");
    {
        const auto plantedOpened =
            testing_host::openStore(theirs + "/consentry/consentry-demo.db",
                                    consentry::sqlitestore::SqliteConfigurationManager::Access::ReadWrite);
        consentry::sqlitestore::SqliteConfigurationManager& planted = *plantedOpened;
        ASSERT_EQ(planted.setValue("Policies/UsageStatistics", "Allow", 0), 0);
    }
    for (const std::string& path : {theirs, theirs + "/consentry", theirs + "/consentry/consentry-demo.db"}) {
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    }
    const std::vector<std::string> environment{"LANG=C", "HOME=" + home.path(), "XDG_CONFIG_HOME=" + theirs};
    const std::string before = readFile(theirs + "/consentry/consentry-demo.db");
    ProcessResult result =
        runProcess(CONSENTRY_DEMO_PATH, {"--answer", "Deny", "ask", "UsageStatistics"}, "", environment);
    EXPECT_EQ(result.exitStatus, Failure);
    EXPECT_THAT(result.standardError, HasSubstr("refused: " + theirs + " is owned by user 65534"));
    EXPECT_EQ(readFile(theirs + "/consentry/consentry-demo.db"), before);
    result = runProcess(CONSENTRY_DEMO_PATH, {"get", "UsageStatistics"}, "", environment);
    EXPECT_EQ(result.standardOutput, "UsageStatistics: Allow\n");
    EXPECT_THAT(result.standardError, HasSubstr("warning: the decision store is not yours alone"));
    EXPECT_THAT(result.standardError, HasSubstr("owned by user 65534"));
}

// The keys under which the store's processes of `owner` meet to share
// their commit counts, as the store picks them.
std::vector<key_t> commitCountKeys(uid_t owner)
{
    std::vector<key_t> keys;
    for (unsigned attempt = 0; attempt < 8; ++attempt) {
        keys.push_back(static_cast<key_t>(0x436e0000u + ((owner * 2654435761u + attempt * 40503u) & 0xffffu)));
    }
    return keys;
}

// Makes a zeroed segment under `key` as `user`, as a squatter or a process
// that died before finishing it would leave it.
bool makeSegmentAs(uid_t user, key_t key)
{
    const pid_t child = fork();
    if (child == 0) {
        if (setgid(user) != 0 || setuid(user) != 0) {
            _exit(2);
        }
        _exit(shmget(key, 32 + 8 * 4096, IPC_CREAT | IPC_EXCL | 0600) >= 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void removeSegments(const std::vector<key_t>& keys)
{
    for (const key_t key : keys) {
        const int id = shmget(key, 0, 0);
        if (id >= 0) {
            shmctl(id, IPC_RMID, nullptr);
        }
    }
}

// Another user who takes every key a person's processes could meet under
// slows the person's reads down, and the person is told so, once; a segment
// of the person's own that was never finished is replaced, not waited for.
TEST_F(DemoTest, SquattedSharedMemoryIsToldAndAnUnfinishedSegmentReplaced)
{
    if (geteuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv")) {
        GTEST_SKIP() << "needs root and setpriv, to act as two other users";
    }
    constexpr uid_t person = 65533;
    constexpr uid_t squatter = 65534;
    const std::vector<key_t> keys = commitCountKeys(person);
    removeSegments(keys);
    // Where the person may pass, whatever $TMPDIR is.
    const testing_host::TempDirectory shared(testing_host::TempDirectory::Where::ReachableByOthers);
    const std::string folder = shared.path() + "person/";
    std::filesystem::create_directories(folder);
    ASSERT_EQ(chown(folder.c_str(), person, person), 0);
    const auto run = [&](std::vector<std::string> arguments) {
        std::vector<std::string> all{"--reuid=65533",     "--regid=65533", "--clear-groups",
                                     CONSENTRY_DEMO_PATH, "--config",      folder + "decisions.db"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return runProcess("/usr/bin/setpriv", all, "", {"LANG=C"});
    };
    shared.write("texts/locale/en/UsageStatistics.msg", "May we use UsageStatistics?\n");
    const std::string data = shared.path() + "texts/";
    if (run({"--version"}).exitStatus != Decided) {
        removeSegments(keys);
        GTEST_SKIP() << "another user cannot run the demo here";
    }
    for (const key_t key : keys) {
        ASSERT_TRUE(makeSegmentAs(squatter, key));
    }
    ProcessResult result = run({"--data", data, "--answer", "Allow", "ask", "UsageStatistics"});
    EXPECT_EQ(result.exitStatus, Decided) << result.standardError;
    const std::string told =
        "go to the file every time, not to memory: every key its processes could meet under is "
        "held by another user";
    EXPECT_THAT(result.standardError, HasSubstr(told));
    EXPECT_EQ(result.standardError.find(told), result.standardError.rfind(told)) << "told more than once";
    result = run({"get", "UsageStatistics"});
    EXPECT_EQ(result.standardOutput, "UsageStatistics: Allow\n");
    EXPECT_THAT(result.standardError, HasSubstr(told));

    // The person's own segment, left zeroed: replaced under its key.
    removeSegments(keys);
    ASSERT_TRUE(makeSegmentAs(person, keys[0]));
    const int unfinished = shmget(keys[0], 0, 0);
    result = run({"get", "UsageStatistics"});
    EXPECT_EQ(result.standardOutput, "UsageStatistics: Allow\n");
    EXPECT_EQ(result.standardError, "");
    const int now = shmget(keys[0], 0, 0);
    EXPECT_GE(now, 0);
    EXPECT_NE(now, unfinished);
    if (now >= 0) {
        const auto* magic = static_cast<const std::uint64_t*>(shmat(now, nullptr, SHM_RDONLY));
        ASSERT_NE(magic, reinterpret_cast<const std::uint64_t*>(-1));
        EXPECT_NE(*magic, 0u) << "the new segment was not finished";
        shmdt(magic);
    }
    removeSegments(keys);
}

}  // namespace
}  // namespace demo_tests
