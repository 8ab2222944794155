// The demo host. What changes a policy besides the person: watching, an administrator's files, grants for
// this time, validity and re-consent.
#include "DemoFixture.h"
#include "OpenStore.h"

namespace demo_tests {
namespace {

// A demo left running in the background, its output read line by line.
class RunningDemo : public testing_host::RunningProcess {
public:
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
    EXPECT_EQ(all.nextErrorLine(), "consentry-demo: watching every decision in " + config() + " (Ctrl-C ends)");
    EXPECT_THAT(one.nextErrorLine(), HasSubstr("watching 'UsageStatistics'"));
    ASSERT_EQ(demo({"--data", data, "--answer", "Allow", "ask", "UsageStatistics"}).exitStatus, Decided);
    EXPECT_EQ(all.nextLine(), "UsageStatistics: Allow");
    EXPECT_EQ(one.nextLine(), "UsageStatistics: Allow");
    ASSERT_EQ(demo({"--data", data, "--answer", "Deny", "ask", "UsageStatisticsExtra"}).exitStatus, Decided);
    EXPECT_EQ(all.nextLine(), "UsageStatisticsExtra: Deny");
    ASSERT_EQ(demo({"reset", "UsageStatistics"}).exitStatus, Decided);
    EXPECT_EQ(all.nextLine(), "UsageStatistics: Prompt");
    EXPECT_EQ(one.nextLine(), "UsageStatistics: Prompt") << "the other policy's change was shown";
    // A name that would forge a line is shown escaped.
    {
        const auto rawOpened =
            testing_host::openStore(config(), consentry::sqlitestore::SqliteConfigurationManager::Access::ReadWrite);
        consentry::sqlitestore::SqliteConfigurationManager& raw = *rawOpened;
        ASSERT_EQ(raw.setValue("Policies/Evil\nCrashReports", "Allow", 0), 0);
    }
    EXPECT_EQ(all.nextLine(), "Evil\\x0aCrashReports: Allow");

    // What an administrator sets, and takes back, is shown too.
    const std::string managed = home.path() + "managed/";
    std::filesystem::create_directories(managed);
    chmod(managed.c_str(), 0755);
    RunningDemo administered({"--config", config(), "--managed", managed, "watch", "CrashReports"});
    EXPECT_THAT(administered.nextErrorLine(), HasSubstr("watching 'CrashReports'"));
    home.write("managed/site.json", R"({"CrashReports": "Deny"})");
    EXPECT_EQ(administered.nextLine(), "CrashReports: Deny (set by your administrator)");
    std::filesystem::remove(managed + "site.json");
    EXPECT_EQ(administered.nextLine(), "CrashReports: Prompt");

    EXPECT_EQ(demo({"watch", "a//b"}).exitStatus, UsageError);
    EXPECT_EQ(demo({"watch", "A", "B"}).exitStatus, UsageError);
}

TEST_F(DemoTest, AnAdministratorsValueIsReadEverywhereAndTheOwnDecisionWaitsUnderneath)
{
    const std::string managed = home.path() + "managed/";
    std::filesystem::create_directories(managed);
    chmod(managed.c_str(), 0755);
    const auto withManaged = [&](std::vector<std::string> arguments, const std::string& input = std::string()) {
        arguments.insert(arguments.begin(), {"--managed", managed});
        return demo(arguments, input);
    };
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
    EXPECT_THAT(withManaged({"history", "AutomaticUpdates"}).standardOutput, HasSubstr("no consent receipts"));

    // The file goes: the person's own decision applies again.
    std::filesystem::remove(managed + "10-site.json");
    EXPECT_EQ(withManaged({"get", "UsageStatistics"}).standardOutput, "UsageStatistics: Allow\n");

    // Withdrawing stays possible under a managed value, and says what
    // still applies.
    home.write("managed/10-site.json", R"({"UsageStatistics": "Deny"})");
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
    const Ignored ignoredFiles[] = {
        {"writable by others",
         [&](const std::string& file) {
             home.write("managed/10-site.json", R"({"UsageStatistics": "Deny"})");
             chmod(file.c_str(), 0666);
         },
         "10-site.json is ignored: writable by group or others"},
        {"malformed", [&](const std::string&) { home.write("managed/10-site.json", "{\"UsageStatistics\": Deny}"); },
         "10-site.json is ignored: not valid JSON at line 1"},
        {"a link to a file that others may write",
         [&](const std::string& file) {
             home.write("open.json", R"({"UsageStatistics": "Deny"})");
             chmod((home.path() + "open.json").c_str(), 0666);
             symlink((home.path() + "open.json").c_str(), file.c_str());
         },
         "10-site.json is ignored: writable by group or others"},
        {"owned by another user",
         [&](const std::string& file) {
             home.write("managed/10-site.json", R"({"UsageStatistics": "Deny"})");
             if (chown(file.c_str(), 65534, 65534) != 0) {
                 home.write("managed/10-site.json", "not root: cannot give the file away");
             }
         },
         "10-site.json is ignored:"},
    };
    for (const Ignored& row : ignoredFiles) {
        SCOPED_TRACE(row.label);
        std::filesystem::remove(managed + "10-site.json");
        home.write("managed/20-other.json", R"({"CrashReports": "Allow"})");
        row.make(managed + "10-site.json");
        const ProcessResult result = withManaged({"list"});
        EXPECT_EQ(result.standardOutput, "CrashReports: Allow (set by your administrator)\n");
        EXPECT_THAT(result.standardError, HasSubstr(row.logged));
    }
}

TEST_F(DemoTest, AGrantForThisTimeLastsOneRunAndIsStoredNowhere)
{
    const std::string data = texts({"Camera"});
    // Offered next to the others, chosen at the console by its number.
    ProcessResult result = demo({"--data", data, "--once", "--ui", "console", "ask", "Camera"}, "3\n");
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
    EXPECT_EQ(receipt.value("answer").toString(), "Allow");
    EXPECT_EQ(receipt.value("choices").toArray(), (QJsonArray{"Allow", "Deny", "Allow (this time)"}));

    // Scripted, and in German; not offered without --once.
    result = demo({"--data", data, "--once", "--answer", "Allow (this time)", "request", "Camera"});
    EXPECT_EQ(result.standardOutput, "Camera: Allow (this time)\n");
    EXPECT_EQ(demo({"--answer", "Allow (this time)", "ask", "Camera"}).exitStatus, UsageError);
    home.write("texts/locale/de/Camera.msg", "Darf die Kamera genutzt werden?\n");
    // The host labels its choices; the SDK's own texts come from its German
    // translation.
    home.write("texts/locale/de/labels.strings", "choice.Allow=Zulassen\nchoice.Deny=Ablehnen\n");
    result = demo({"--data", data, "--lang", "de", "--once", "--ui", "console", "ask", "Camera"}, "3\n");
    EXPECT_THAT(result.standardOutput, HasSubstr("1) Zulassen\n  2) Ablehnen\n  3) Dieses Mal zulassen\nIhre Wahl:"));
    EXPECT_EQ(result.standardError.find("English"), std::string::npos) << result.standardError;
}

TEST_F(DemoTest, LabelsMissingAKeyFallBackToEnglishAsAWholeAndSaySoOnce)
{
    const std::string data = texts({"Camera", "Microphone"});
    home.write("texts/locale/de/Camera.msg", "Darf die Kamera genutzt werden?\n");
    home.write("texts/locale/de/Microphone.msg", "Darf das Mikrofon genutzt werden?\n");
    // Deny has no German label: not one German word among the labels, or
    // the question would read half in one language and half in another.
    home.write("texts/locale/de/labels.strings", "choice.Allow=Zulassen\n");
    ProcessResult result = demo({"--data", data, "--lang", "de", "--ui", "console", "ask", "Camera"}, "2\n");
    EXPECT_EQ(result.exitStatus, Decided) << result.standardError;
    EXPECT_THAT(result.standardOutput, HasSubstr("Darf die Kamera genutzt werden?"));
    EXPECT_THAT(result.standardOutput, HasSubstr("1) Allow\n  2) Deny\nYour choice:"));
    EXPECT_EQ(result.standardOutput.find("Zulassen"), std::string::npos);
    EXPECT_THAT(result.standardError, HasSubstr("lack choice.Deny"));
    // Said once per process, however many questions it asks.
    result = demo({"--data", data, "--lang", "de", "--ui", "console", "ask", "Camera", "Microphone"}, "1\n1\n");
    const std::string& said = result.standardError;
    EXPECT_EQ(said.find("lack choice.Deny"), said.rfind("lack choice.Deny")) << said;
}

// A language the SDK has no translation for, with the host's labels of its
// choices: the choices stay the host's, and only the SDK's own texts that
// nobody translated are English, each alone.
TEST_F(DemoTest, AnSdkTextNobodyTranslatedIsEnglishAloneAndTheChoicesStay)
{
    const std::string data = texts({"Camera"});
    home.write(
        "texts/locale/ar/Camera.msg",
        "\u0647\u0644 \u0646\u0633\u062a\u062e\u062f\u0645 \u0627\u0644\u0643\u0627\u0645\u064a\u0631\u0627\u061f\n");
    home.write("texts/locale/ar/labels.strings",
               "choice.Allow=\u0627\u0644\u0633\u0645\u0627\u062d\n"
               "choice.Deny=\u0627\u0644\u0631\u0641\u0636\n");
    const ProcessResult result = demo({"--data", data, "--lang", "ar", "--ui", "console", "ask", "Camera"}, "2\n");
    EXPECT_EQ(result.exitStatus, Decided) << result.standardError;
    EXPECT_THAT(result.standardOutput,
                HasSubstr("1) \u0627\u0644\u0633\u0645\u0627\u062d\n  2) \u0627\u0644\u0631\u0641\u0636\n"
                          "Your choice:"));
    EXPECT_THAT(result.standardError, HasSubstr("lack choice-prompt"));
    EXPECT_THAT(result.standardError, HasSubstr("those are shown in English"));
    EXPECT_EQ(demo({"get", "Camera"}).standardOutput, "Camera: Deny\n");
}

TEST_F(DemoTest, ADecisionPastItsValidityOrOnAChangedTextIsAskedAgain)
{
    const std::string data = texts({"Location"});
    ASSERT_EQ(demo({"--data", data, "--answer", "Allow", "ask", "Location"}).exitStatus, Decided);
    EXPECT_EQ(demo({"--valid-for", "2s", "get", "Location"}).standardOutput, "Location: Allow\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    // A reader reads it as undecided and writes nothing ...
    const std::string before = readFile(config());
    EXPECT_EQ(demo({"--valid-for", "2s", "get", "Location"}).standardOutput, "Location: Prompt\n");
    EXPECT_EQ(demo({"--valid-for", "2s", "list"}).standardOutput, "(no decisions stored in " + config() + ")\n");
    EXPECT_EQ(readFile(config()), before);
    EXPECT_EQ(demo({"get", "Location"}).standardOutput, "Location: Allow\n") << "without a validity it stands";
    // ... and the next writer records the expiry, once, and asks again.
    EXPECT_EQ(demo({"--data", data, "--valid-for", "365d", "--answer", "Deny", "ask", "Location"}).standardOutput,
              "Location: Allow\n")
        << "a year has not passed";
    EXPECT_EQ(demo({"--data", data, "--valid-for", "2s", "--answer", "Deny", "ask", "Location"}).standardOutput,
              "Location: Deny\n");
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
    EXPECT_EQ(events(), "given/fixed expired/validity refused/fixed expired/text-changed given/fixed ");
    EXPECT_EQ(demo({"--data", data, "--reconsent-on-change", "get", "Location"}).standardOutput, "Location: Allow\n");

    for (const std::string bad : {"0s", "2", "2w", "-1s", "s", "99999999999d"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(demo({"--valid-for", bad, "get", "Location"}).exitStatus, UsageError);
    }
}

TEST_F(DemoTest, AfterThreeDismissalsAPolicyIsNotAskedUntilThePersonAsks)
{
    const std::string data = texts({"Location"});
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(demo({"--data", data, "--answer", "Prompt", "ask", "Location"}).standardOutput, "Location: Prompt\n");
    }
    // The fourth request is answered "Prompt" without a question (the
    // scripted answer would have said Allow), counted, and no receipt.
    ProcessResult result = demo({"--data", data, "--answer", "Allow", "ask", "Location"});
    EXPECT_EQ(result.standardOutput, "Location: Prompt\n");
    EXPECT_THAT(result.standardError, HasSubstr("'Location' was not asked: dismissed too often of late"));
    result = demo({"history", "Location"});
    EXPECT_EQ(std::count(result.standardOutput.begin(), result.standardOutput.end(), '\n'), 5)
        << "a header, three dismissals and the count";
    EXPECT_THAT(result.standardOutput,
                HasSubstr("1 later request(s) for Location were not asked: it had been dismissed too often\n"));
    // The person's own request is asked, and decides.
    EXPECT_EQ(demo({"--data", data, "--user-initiated", "--answer", "Allow", "ask", "Location"}).standardOutput,
              "Location: Allow\n");
    EXPECT_THAT(demo({"history", "Location"}).standardOutput, HasSubstr(" given "));
}

TEST_F(DemoTest, AStandingPreferenceOnlyRefusesAndThePersonsOwnRequestOverridesIt)
{
    const std::string data = texts({"UsageStatistics", "CrashReports", "Location", "AutomaticUpdates"});
    home.write("texts/host.json", R"({"categories": {"UsageStatistics": "telemetry", "CrashReports": "crash-reports",
                                                     "AutomaticUpdates": "updates"}})");
    const std::string config = home.path() + "config/";
    const auto run = [&](std::vector<std::string> arguments, const std::string& doNotTrack) {
        arguments.insert(arguments.begin(), {"--config", this->config(), "--data", data});
        std::vector<std::string> environment{"LANG=C", "XDG_CONFIG_HOME=" + config};
        if (!doNotTrack.empty()) {
            environment.push_back("DO_NOT_TRACK=" + doNotTrack);
        }
        return runProcess(CONSENTRY_DEMO_PATH, arguments, std::string(), environment);
    };
    // DO_NOT_TRACK refuses a telemetry policy without asking (the scripted
    // answer said Allow), once, with a receipt the preference made.
    ProcessResult result = run({"--answer", "Allow", "ask", "UsageStatistics"}, "1");
    EXPECT_EQ(result.standardOutput, "UsageStatistics: Deny (your standing preference)\n");
    const std::string receipt = run({"history", "--json", "UsageStatistics"}, "").standardOutput;
    EXPECT_THAT(receipt, HasSubstr("\"actor\":\"standing-preference\""));
    EXPECT_THAT(receipt, HasSubstr("\"event\":\"refused\""));
    EXPECT_EQ(run({"get", "UsageStatistics"}, "").standardOutput, "UsageStatistics: Deny (your standing preference)\n");
    // DO_NOT_TRACK=0, an uncategorised policy, and updates: all asked.
    EXPECT_EQ(run({"--answer", "Allow", "ask", "CrashReports"}, "0").standardOutput, "CrashReports: Allow\n");
    EXPECT_EQ(run({"--answer", "Allow", "ask", "Location"}, "1").standardOutput, "Location: Allow\n");
    EXPECT_EQ(run({"--answer", "Allow", "ask", "AutomaticUpdates"}, "1").standardOutput, "AutomaticUpdates: Allow\n");
    // The person's own request asks them, and their answer stands.
    EXPECT_EQ(run({"--user-initiated", "--answer", "Allow", "ask", "UsageStatistics"}, "1").standardOutput,
              "UsageStatistics: Allow\n");
    EXPECT_EQ(run({"get", "UsageStatistics"}, "1").standardOutput, "UsageStatistics: Allow\n");

    // A standing file refuses by category, never grants, and must be the
    // person's own.
    ASSERT_EQ(run({"reset", "CrashReports"}, "").exitStatus, Decided);
    ASSERT_EQ(run({"reset", "AutomaticUpdates"}, "").exitStatus, Decided);
    home.write("config/consentry/standing.json", R"({"crash-reports": "Deny", "updates": "Allow"})");
    const std::string standing = config + "consentry/standing.json";
    chmod(standing.c_str(), 0600);
    EXPECT_EQ(run({"--answer", "Allow", "ask", "CrashReports"}, "").standardOutput,
              "CrashReports: Deny (your standing preference)\n");
    result = run({"--answer", "Prompt", "ask", "AutomaticUpdates"}, "");
    EXPECT_EQ(result.standardOutput, "AutomaticUpdates: Prompt\n") << "an Allow granted";
    EXPECT_THAT(result.standardError, HasSubstr("a standing preference only refuses"));
    ASSERT_EQ(run({"reset", "CrashReports"}, "").exitStatus, Decided);
    chmod(standing.c_str(), 0666);
    result = run({"--answer", "Allow", "ask", "CrashReports"}, "");
    EXPECT_EQ(result.standardOutput, "CrashReports: Allow\n");
    EXPECT_THAT(result.standardError, HasSubstr("writable by group or others"));

    // A category the host file cannot give.
    home.write("texts/host.json", R"({"categories": {"UsageStatistics": "everything"}})");
    result = run({"get", "UsageStatistics"}, "");
    EXPECT_EQ(result.exitStatus, Failure);
    EXPECT_THAT(result.standardError, HasSubstr("is not one of telemetry, crash-reports"));
}

TEST_F(DemoTest, ARequestTheHostCallsThePersonsOwnSaysSoAndAHostThatCallsMostSoIsNamed)
{
    const std::string data = texts({"UsageStatistics", "CrashReports"});
    home.write("texts/host.json", R"({"categories": {"UsageStatistics": "telemetry"}})");
    const auto run = [&](std::vector<std::string> arguments, const std::string& input) {
        arguments.insert(arguments.begin(), {"--config", this->config(), "--data", data, "--ui", "console"});
        return runProcess(CONSENTRY_DEMO_PATH, arguments, input,
                          {"LANG=C", "DO_NOT_TRACK=1", "XDG_CONFIG_HOME=" + home.path() + "config/"});
    };
    // Past DO_NOT_TRACK, answered by the person at the terminal: the
    // receipt's method says the host called the request theirs.
    ASSERT_THAT(run({"--user-initiated", "ask", "UsageStatistics"}, "1\n").standardOutput,
                EndsWith("Your choice: UsageStatistics: Allow\n"));
    std::string receipts = run({"history", "--json", "UsageStatistics"}, "").standardOutput;
    EXPECT_THAT(receipts, HasSubstr(R"("actor":"person")"));
    EXPECT_THAT(receipts, HasSubstr(R"("method":"console+user-initiated")"));
    // A request of its own is recorded as before.
    ASSERT_THAT(run({"ask", "CrashReports"}, "2\n").standardOutput, EndsWith("Your choice: CrashReports: Deny\n"));
    EXPECT_THAT(run({"history", "--json", "CrashReports"}, "").standardOutput, HasSubstr(R"("method":"console")"));
    ProcessResult check = run({"history", "--check"}, "");
    EXPECT_THAT(check.standardOutput, Not(HasSubstr("your own"))) << "too few requests to judge";

    // Three more claimed: 4 of the 5 answers, and history --check says so.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(run({"reset", "UsageStatistics"}, "").exitStatus, Decided);
        ASSERT_THAT(run({"--user-initiated", "ask", "UsageStatistics"}, "2\n").standardOutput,
                    EndsWith("Your choice: UsageStatistics: Deny\n"));
    }
    check = run({"history", "--check"}, "");
    EXPECT_THAT(check.standardOutput, HasSubstr("the application called 4 of the 5 requests you answered your own"));
    EXPECT_EQ(check.exitStatus, Undecided);
    // Claimed or not, the answers made the decisions: the check of them is
    // as it was.
    EXPECT_THAT(check.standardOutput, HasSubstr("UsageStatistics: Deny"));
}

// An administrator's value that comes while the person is being asked
// keeps the answer from applying; the chain says so after the answer's
// receipt, so that no export hands on a consent that never applied.
TEST_F(DemoTest, AnAnswerOvertakenByAnAdministratorIsRecordedAsNotApplied)
{
    const std::string data = texts({"UsageStatistics"});
    const std::string managed = home.path() + "managed/";
    std::filesystem::create_directories(managed);
    chmod(managed.c_str(), 0755);
    RunningDemo asking(
        {"--config", config(), "--managed", managed, "--data", data, "--ui", "console", "ask", "UsageStatistics"});
    RunningDemo watching({"--config", config(), "--managed", managed, "watch", "UsageStatistics"});
    ASSERT_THAT(watching.nextErrorLine(), HasSubstr("watching 'UsageStatistics'"));
    std::string line;
    for (int lines = 0; lines < 20 && line.find("2) Deny") == std::string::npos; ++lines) {
        line = asking.nextLine(20);
    }
    ASSERT_THAT(line, HasSubstr("2) Deny")) << "the question was not shown";
    home.write("managed/10-site.json", R"({"UsageStatistics": "Deny"})");
    // Seen by another process's watcher; the asking one, watching the same
    // way, is given ample time to see it too (on a loaded machine).
    EXPECT_EQ(watching.nextLine(), "UsageStatistics: Deny (set by your administrator)");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_TRUE(asking.writeLine("1"));
    std::string said;
    for (int lines = 0; lines < 20 && said.find("could not be stored") == std::string::npos; ++lines) {
        said += asking.nextErrorLine(20) + "\n";
    }
    EXPECT_THAT(said, HasSubstr("set by your administrator"));
    const std::string history = demo({"history", "UsageStatistics"}).standardOutput;
    EXPECT_THAT(history, HasSubstr("given"));
    EXPECT_THAT(history, HasSubstr("not-applied"));
    EXPECT_LT(history.find("given"), history.find("not-applied"));
    // Once the administrator's value goes, nothing is in force, and the
    // check does not take the given receipt for a consent.
    std::filesystem::remove(managed + "10-site.json");
    const ProcessResult check = demo({"--data", data, "history", "--check"});
    EXPECT_EQ(check.standardOutput, "(no decisions stored)\n");
    EXPECT_EQ(demo({"get", "UsageStatistics"}).standardOutput, "UsageStatistics: Prompt\n");
}

// A consent kept with no decision behind it (a store written by another
// program, or an older version) is named by the check.
TEST_F(DemoTest, TheCheckNamesAConsentThatNeverTookEffect)
{
    const std::string data = texts({"UsageStatistics"});
    ASSERT_EQ(demo({"--data", data, "--answer", "Allow", "ask", "UsageStatistics"}).exitStatus, Decided);
    {
        const auto rawOpened =
            testing_host::openStore(config(), consentry::sqlitestore::SqliteConfigurationManager::Access::ReadWrite);
        consentry::sqlitestore::SqliteConfigurationManager& raw = *rawOpened;
        ASSERT_TRUE(raw.removeValue("Policies/UsageStatistics").ok());
    }
    const ProcessResult check = demo({"--data", data, "history", "--check"});
    EXPECT_EQ(check.exitStatus, Undecided);
    EXPECT_THAT(check.standardOutput, HasSubstr("UsageStatistics: consent given (Allow (fixed, en, "));
    EXPECT_THAT(check.standardOutput, HasSubstr("but no decision is stored: it never took effect"));
}

// A person whose store lies in a folder they cannot write (root writes
// anywhere, so the person here is another user): an administrator's value
// is answered all the same, as it needs no write, and the check says which
// line is the person's own decision, held underneath.
TEST_F(DemoTest, AManagedValueIsAnsweredWhereNothingCanBeWritten)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to run the demo as a user for whom a folder is read-only";
    }
    if (!std::filesystem::exists("/usr/bin/setpriv")) {
        GTEST_SKIP() << "no setpriv (util-linux) to run the demo as another user";
    }
    // Where nobody may pass, whatever $TMPDIR is.
    const testing_host::TempDirectory shared(testing_host::TempDirectory::Where::ReachableByOthers);
    const std::vector<std::string> asNobody{"--reuid=65534", "--regid=65534", "--clear-groups", CONSENTRY_DEMO_PATH};
    const ProcessResult probe = runProcess("/usr/bin/setpriv", {asNobody.begin(), asNobody.end()}, "", {"LANG=C"});
    if (probe.exitStatus != UsageError) {
        GTEST_SKIP() << "another user cannot run the demo here: " << probe.standardError;
    }
    shared.write("texts/locale/en/UsageStatistics.msg", "May we use UsageStatistics?\n");
    const std::string data = shared.path() + "texts/";
    const std::string managed = shared.path() + "managed/";
    const std::string theirs = shared.path() + "theirs/";
    std::filesystem::create_directories(managed);
    std::filesystem::create_directories(theirs);
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    const auto run = [&](std::vector<std::string> arguments) {
        std::vector<std::string> all = asNobody;
        all.insert(all.end(), {"--config", theirs + "decisions.db", "--managed", managed, "--data", data});
        all.insert(all.end(), arguments.begin(), arguments.end());
        return runProcess("/usr/bin/setpriv", all, "", {"LANG=C"});
    };
    ProcessResult result = run({"--answer", "Allow", "ask", "UsageStatistics"});
    ASSERT_EQ(result.exitStatus, Decided) << result.standardError;
    ASSERT_EQ(chmod(theirs.c_str(), 0555), 0);
    shared.write("managed/10-site.json", R"({"UsageStatistics": "Deny"})");
    result = run({"--answer", "Allow", "ask", "UsageStatistics"});
    EXPECT_EQ(result.exitStatus, Decided) << result.standardError;
    EXPECT_EQ(result.standardOutput, "UsageStatistics: Deny (set by your administrator)\n");
    result = run({"history", "--check"});
    EXPECT_EQ(
        result.standardOutput.find("UsageStatistics: Deny (set by your administrator: not consent, no receipt)\n"), 0u)
        << result.standardOutput;
    EXPECT_THAT(result.standardOutput, HasSubstr("UsageStatistics: Allow, receipt (fixed, en, "));
    EXPECT_THAT(result.standardOutput,
                HasSubstr("\n  (your own decision, held under your administrator's value: it applies again once that "
                          "goes)\n"));
    ASSERT_EQ(chmod(theirs.c_str(), 0755), 0);
}

// The demo under a clock `shift` away from this one ("+3650d").
ProcessResult demoAtShiftedClock(const std::string& shift, std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), {"-f", shift, CONSENTRY_DEMO_PATH});
    // The clock is moved by a preloaded library, which AddressSanitizer
    // would otherwise refuse to follow.
    const char* const asan = std::getenv("ASAN_OPTIONS");
    return runProcess("/usr/bin/faketime", arguments, "",
                      {"LANG=C", std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"});
}

// A clock that runs ahead (a machine that boots before NTP) must not make a
// decision valid for as long as the clock is then behind: under a validity,
// a decision dated in the future is asked again. Receipts whose times go
// backwards keep their chain, and the check says so.
TEST_F(DemoTest, ADecisionDatedInTheFutureIsNotValidForEver)
{
    if (!std::filesystem::exists("/usr/bin/faketime")) {
        GTEST_SKIP() << "no faketime to run the demo under another clock";
    }
    const std::string data = texts({"UsageStatistics"});
    const ProcessResult ahead = demoAtShiftedClock(
        "+3650d", {"--config", config(), "--data", data, "--answer", "Allow", "ask", "UsageStatistics"});
    ASSERT_EQ(ahead.exitStatus, Decided) << ahead.standardError;
    ASSERT_THAT(demo({"history"}).standardOutput, HasSubstr("2036-"));
    EXPECT_EQ(demo({"get", "UsageStatistics"}).standardOutput, "UsageStatistics: Allow\n");
    EXPECT_EQ(demo({"--valid-for", "365d", "get", "UsageStatistics"}).standardOutput, "UsageStatistics: Prompt\n");
    const ProcessResult again =
        demo({"--data", data, "--valid-for", "365d", "--answer", "Deny", "ask", "UsageStatistics"});
    EXPECT_EQ(again.standardOutput, "UsageStatistics: Deny\n");
    const std::string history = demo({"history", "UsageStatistics"}).standardOutput;
    EXPECT_THAT(history, HasSubstr("expired  future-dated"));
    const ProcessResult verified = demo({"history", "--verify"});
    EXPECT_EQ(verified.exitStatus, Decided);
    EXPECT_THAT(verified.standardOutput, HasSubstr("intact: 3 receipt(s) chained"));
    EXPECT_THAT(verified.standardOutput, HasSubstr(", in the future\n"));
    EXPECT_THAT(verified.standardOutput, HasSubstr("before the receipt chained before it (2036-"));
}

}  // namespace
}  // namespace demo_tests
