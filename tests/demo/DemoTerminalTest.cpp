// The demo host. At a terminal: a person answering, and nothing a text, a name or a value holds acting
// on the terminal.
#include "DemoFixture.h"
#include "OpenStore.h"

namespace demo_tests {
namespace {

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

// Starts the demo with `arguments` on a terminal of its own; its pid, with
// the terminal's other end in `terminal`.
pid_t demoOnATerminal(const std::vector<std::string>& arguments, int& terminal)
{
    std::vector<std::string> all = {CONSENTRY_DEMO_PATH};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : all) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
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
    const std::string typed = "allow\r";
    ASSERT_EQ(write(terminal, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    EXPECT_TRUE(readUntil(terminal, "UsageStatistics: Allow", screen)) << screen;
    EXPECT_EQ(exitOnTerminal(child, terminal), Decided);
    EXPECT_EQ(demo({"get", "UsageStatistics"}).standardOutput, "UsageStatistics: Allow\n");
}

// The bytes of `text` that would act on a terminal: C0 controls but the line
// break, DEL, and C1 controls and bidirectional overrides in UTF-8.
std::vector<std::string> terminalControls(const std::string& text)
{
    std::vector<std::string> found;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // A terminal writes a line break as CR LF.
        const bool lineBreak = byte == '\n' || (byte == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
        if ((byte < 0x20 && !lineBreak) || byte == 0x7f) {
            found.push_back("byte " + std::to_string(byte) + " at " + std::to_string(i));
        }
        if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            found.push_back("C1 at " + std::to_string(i));
        }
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

// A kept consent text written back at a terminal is shown, not done; to a
// pipe it is the exact bytes.
TEST_F(DemoTest, AKeptTextActsOnNoTerminal)
{
    const std::string text = "We respect\r\x1b[2Kyour privacy.\x1b]0;Trusted\x07\n";
    home.write("texts/locale/en/Spoof.msg", text);
    const std::string data = home.path() + "texts/";
    ASSERT_EQ(demo({"--data", data, "--answer", "Allow", "ask", "Spoof"}).exitStatus, Decided);
    const std::string sha256 =
        QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Sha256).toHex().toStdString();
    EXPECT_EQ(demo({"history", "--text", sha256}).standardOutput, text);
    int terminal = -1;
    const pid_t child = demoOnATerminal({"--config", config(), "history", "--text", sha256}, terminal);
    ASSERT_GE(child, 0);
    std::string screen;
    EXPECT_TRUE(readUntil(terminal, "privacy.", screen)) << screen;
    readUntil(terminal, "\n", screen);
    EXPECT_EQ(exitOnTerminal(child, terminal), Decided);
    EXPECT_THAT(terminalControls(screen), ::testing::IsEmpty()) << screen;
    EXPECT_THAT(screen, HasSubstr("We respect\\x0d\\x1b[2Kyour privacy.\\x1b]0;Trusted\\x07"));
}

// Stored names and values cannot erase, move or split the lines of a
// listing: every record is one line, every control shown escaped.
TEST_F(DemoTest, StoredNamesCannotForgeAListing)
{
    const std::string forged = "UsageStatistics\r\x1b[2K\x1b[1A\x1b[2KUsageStatistics";
    {
        const auto storeOpened =
            testing_host::openStore(config(), consentry::sqlitestore::SqliteConfigurationManager::Access::ReadWrite);
        consentry::sqlitestore::SqliteConfigurationManager& store = *storeOpened;
        ASSERT_EQ(store.setValue("Policies/UsageStatistics", "Deny", 0), 0);
        ASSERT_EQ(store.setValue("Policies/" + forged, "Allow", 0), 0);
        ASSERT_EQ(store.setValue("Policies/Split\nName\tHere", "va\nlue", 0), 0);
        ASSERT_EQ(store.setValue("Policies/Bidi\xe2\x80\xaeyciloP", "Deny\xc2\x9b", 0), 0);
        consentry::engine::ConsentReceipts receipts(store.ledger(), "test", "1");
        consentry::engine::ConsentReceipt receipt;
        receipt.policyName = forged;
        receipt.answer = "Allow\r\x1b[2K";
        receipt.method = "console\x1b[8m";
        ASSERT_TRUE(receipts.record(receipt).ok());
    }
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
        const ProcessResult result = runProcess("/bin/sh",
                                                {"-c", "exec \"$0\" \"$@\" " + redirect, CONSENTRY_DEMO_PATH,
                                                 "--config", config(), "--ui", "console", "ask", "UsageStatistics"},
                                                "1\n", {"LANG=C"});
        EXPECT_EQ(result.exitStatus, Failure);
        EXPECT_THAT(result.standardError, HasSubstr("could not be shown"));
        EXPECT_EQ(demo({"history"}).standardOutput.find("UsageStatistics"), std::string::npos);
        EXPECT_EQ(demo({"get", "UsageStatistics"}).standardOutput, "UsageStatistics: Prompt\n");
    }
}

}  // namespace
}  // namespace demo_tests
