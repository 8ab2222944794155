// The person's one place: `consentry` over the stores that hosts list in the
// per-user registry, through the real binaries.
#include <sys/stat.h>
#include "OpenStore.h"

#include <set>
#include <sstream>

#include <sqlite3.h>

#include <QJsonDocument>
#include <QJsonObject>

#include "DemoFixture.h"
#include "consentry/engine/ApplicationRegistry.h"
#include "consentry/sqlitestore/SqliteConfigurationManager.h"

namespace demo_tests {
namespace {

// Two applications on one account: each demo run is a host that lists its
// store in the account's registry (XDG_CONFIG_HOME of this test alone).
class PersonCommandTest : public DemoTest {
protected:
    // Every process the tests start gets this same environment, so the hosts and the command meet
    // in one registry and one set of stores under this test's home. A run without it would look
    // elsewhere and find none of them.
    std::vector<std::string> environment() const { return {"LANG=C", "XDG_CONFIG_HOME=" + home.path() + "config"}; }
    // Takes the arguments by value because it puts its own in front, ahead of the subcommand. For
    // "mail" with {"--answer", "Deny", "ask", "UsageStatistics"}, the demo gets --app mail --data
    // <texts> --answer Deny ask UsageStatistics. No --config is passed: the store is then the one
    // that storeOf() names.
    ProcessResult host(const std::string& application, std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(),
                         {"--app", application, "--data", texts({"UsageStatistics", "CrashReports"})});
        return runProcess(CONSENTRY_DEMO_PATH, arguments, std::string(), environment());
    }
    // Gets no store path and no texts: what it knows of the applications comes through the
    // registry that earlier host() runs filled, so a test must run a host first.
    ProcessResult consentry(const std::vector<std::string>& arguments)
    {
        return runProcess(CONSENTRY_COMMAND_PATH, arguments, std::string(), environment());
    }
    // Must agree with the path a host picks for itself under environment(), since the tests
    // compare it with printed paths and also delete and open the file through it.
    std::string storeOf(const std::string& application) const
    {
        return home.path() + "config/consentry/" + application + ".db";
    }
    // The file's change counter: SQLite moves it once per transaction.
    unsigned changeCounter(const std::string& application) const
    {
        // SQLite keeps this counter as four big-endian bytes at offset 24 of the file header, so
        // 00 00 01 02 reads as 258. Each byte goes through unsigned char first: a plain char of
        // 0x80 or more may be negative, and widening it would set the higher bits too. The store
        // must already exist, as substr throws on a file shorter than 24 bytes.
        const std::string header = readFile(storeOf(application)).substr(24, 4);
        return (unsigned(static_cast<unsigned char>(header[0])) << 24) |
               (unsigned(static_cast<unsigned char>(header[1])) << 16) |
               (unsigned(static_cast<unsigned char>(header[2])) << 8) | unsigned(static_cast<unsigned char>(header[3]));
    }
};

TEST_F(PersonCommandTest, TwoApplicationsAreListedWithEveryDecision)
{
    // Decided is the exit status for a Deny as much as for an Allow. It says that an answer was
    // kept, not which one.
    ASSERT_EQ(host("photo-editor", {"--answer", "Allow", "ask", "UsageStatistics"}).exitStatus, Decided);
    ASSERT_EQ(host("photo-editor", {"--answer", "Deny", "ask", "CrashReports"}).exitStatus, Decided);
    ASSERT_EQ(host("mail", {"--answer", "Deny", "ask", "UsageStatistics"}).exitStatus, Decided);
    // Dismissed: no decision, and not listed as one.
    ASSERT_EQ(host("mail", {"--answer", "Prompt", "ask", "CrashReports"}).exitStatus, Undecided);

    ProcessResult apps = consentry({"apps"});
    ASSERT_EQ(apps.exitStatus, 0) << apps.standardError;
    // Applications come sorted by id, so mail is first although it registered last. Its count is 1
    // because the dismissed question adds nothing.
    EXPECT_EQ(apps.standardOutput, "mail: 1 decision(s), in " + storeOf("mail") + "\nphoto-editor: 2 decision(s), in " +
                                       storeOf("photo-editor") + "\n");
    const ProcessResult listed = consentry({"list"});
    // MatchesRegex has to match the whole output, so a fourth line, such as one for the dismissed
    // CrashReports of mail, would fail here. Policies are sorted within an application, whatever
    // the order of asking.
    EXPECT_THAT(listed.standardOutput,
                ::testing::MatchesRegex("mail UsageStatistics: Deny \\(yours, 20[0-9-]+T[0-9:]+Z\\)\n"
                                        "photo-editor CrashReports: Deny \\(yours, [0-9TZ:-]+\\)\n"
                                        "photo-editor UsageStatistics: Allow \\(yours, [0-9TZ:-]+\\)\n"));
    // For scripts: a line each, with the fields named.
    const ProcessResult json = consentry({"--json", "list", "photo-editor"});
    ASSERT_EQ(json.exitStatus, 0);
    std::istringstream lines(json.standardOutput);
    std::string line;
    std::vector<QJsonObject> objects;
    while (std::getline(lines, line)) {
        // Each line is parsed alone. One that is not a JSON object gives an empty object, whose
        // fields read as empty strings and fail the checks below.
        objects.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(line)).object());
    }
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[0].value("application").toString(), "photo-editor");
    EXPECT_EQ(objects[0].value("policy").toString(), "CrashReports");
    EXPECT_EQ(objects[0].value("value").toString(), "Deny");
    EXPECT_EQ(objects[0].value("source").toString(), "person");
    EXPECT_FALSE(objects[0].value("decidedAt").toString().isEmpty());
    const ProcessResult appsJson = consentry({"--json", "apps"});
    EXPECT_THAT(appsJson.standardOutput, HasSubstr("\"decisions\":2,\"id\":\"photo-editor\""));

    // A store that is gone leaves the list with the next registration.
    std::filesystem::remove(storeOf("mail"));
    // The command leaves out an application whose store is missing before any host has rewritten
    // the registry. The host run that follows is what drops the entry from the file itself.
    EXPECT_THAT(consentry({"apps"}).standardOutput, Not(HasSubstr("mail")));
    ASSERT_EQ(host("photo-editor", {"--answer", "Allow", "ask", "UsageStatistics"}).exitStatus, Decided);
    EXPECT_THAT(readFile(home.path() + "config/consentry/applications.json"), Not(HasSubstr("\"mail\"")));

    // Status 1 is for a well-formed request that cannot be met, 2 for a command line that is
    // itself wrong. Even --texts, which history accepts, is refused with list.
    const struct {
        std::vector<std::string> arguments;
        int status;
        const char* error;
    } refused[] = {
        {{"withdraw", "nobody", "UsageStatistics"}, 1, "no application 'nobody' is listed"},
        {{"withdraw", "photo-editor", "Location"}, 1, "keeps no decision of yours on Location"},
        {{"list", "a", "b"}, 2, "usage:"},
        {{"--texts", "list"}, 2, "usage:"},
        {{"--frob", "apps"}, 2, "unknown option --frob"},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.arguments.front());
        const ProcessResult result = consentry(row.arguments);
        EXPECT_EQ(result.exitStatus, row.status);
        EXPECT_THAT(result.standardError, HasSubstr(row.error));
    }
}

TEST_F(PersonCommandTest, ADecisionIsListedAsItsApplicationReadsIt)
{
    // photo-editor keeps decisions for a day, and stores that with them.
    for (const auto& [answer, policy] :
         {std::pair<const char*, const char*>{"Allow", "UsageStatistics"}, {"Deny", "CrashReports"}}) {
        ASSERT_EQ(host("photo-editor", {"--valid-for", "1d", "--answer", answer, "ask", policy}).exitStatus, Decided);
    }
    const auto sql = [&](const std::string& statement) {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(storeOf("photo-editor").c_str(), &raw), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(raw, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << statement;
        sqlite3_close(raw);
    };
    // One of them given two days ago: listed as expired, as the application
    // reads it, and not counted as a decision in force.
    sql("UPDATE settings SET set_at = set_at - 2 * 86400000 WHERE key = CAST('Policies/UsageStatistics' AS BLOB)");
    EXPECT_THAT(consentry({"list"}).standardOutput,
                ::testing::MatchesRegex("photo-editor CrashReports: Deny \\(yours, [0-9TZ:-]+\\)\n"
                                        "photo-editor UsageStatistics: Allow \\(yours, [0-9TZ:-]+, expired "
                                        "\\(validity\\): the application asks again\\)\n"));
    EXPECT_THAT(consentry({"--json", "list"}).standardOutput, HasSubstr(R"("expired":"validity")"));
    EXPECT_EQ(consentry({"apps"}).standardOutput, "photo-editor: 1 decision(s), in " + storeOf("photo-editor") + "\n");
    EXPECT_EQ(host("photo-editor", {"--valid-for", "1d", "get", "UsageStatistics"}).standardOutput,
              "UsageStatistics: Prompt\n")
        << "the application reads it as expired too";

    // A store that keeps no settings of its application's (an older host's)
    // is listed as stored: nothing here can tell it expired.
    sql("DELETE FROM settings WHERE key = CAST('Host/PolicySettings' AS BLOB)");
    EXPECT_THAT(consentry({"list"}).standardOutput,
                ::testing::MatchesRegex("photo-editor CrashReports: Deny \\(yours, [0-9TZ:-]+, as stored\\)\n"
                                        "photo-editor UsageStatistics: Allow \\(yours, [0-9TZ:-]+, as stored\\)\n"));
    EXPECT_THAT(consentry({"--json", "list"}).standardOutput, HasSubstr(R"("asStored":true)"));
}

TEST_F(PersonCommandTest, BytesThatAreNotTextKeepEveryByteInJson)
{
    // Two names that differ only in a byte that is not UTF-8, and a value
    // that is not either, written as any program may write the store.
    ASSERT_EQ(host("photo-editor", {"--answer", "Allow", "ask", "UsageStatistics"}).exitStatus, Decided);
    const std::string oddName = std::string("Stats\xff", 6);
    const std::string otherName = std::string("Stats\xfe", 6);
    const std::string oddValue = std::string("Allow\xc3", 6);
    {
        const auto storeOpened = testing_host::openStore(
            storeOf("photo-editor"), consentry::sqlitestore::SqliteConfigurationManager::Access::ReadWrite);
        consentry::sqlitestore::SqliteConfigurationManager& store = *storeOpened;
        ASSERT_EQ(store.setValue("Policies/" + oddName, oddValue, 0), 0);
        ASSERT_EQ(store.setValue("Policies/" + otherName, "Deny", 0), 0);
    }
    const ProcessResult json = consentry({"--json", "list", "photo-editor"});
    ASSERT_EQ(json.exitStatus, 0) << json.standardError;
    std::istringstream lines(json.standardOutput);
    std::set<std::string> policies;
    std::set<std::string> values;
    for (std::string line; std::getline(lines, line);) {
        const QJsonObject object = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
        const auto bytes = [](const QJsonValue& value) {
            return value.isString() ? value.toString().toStdString()
                                    : QByteArray::fromBase64(value["base64"].toString().toLatin1()).toStdString();
        };
        policies.insert(bytes(object["policy"]));
        values.insert(bytes(object["value"]));
    }
    EXPECT_EQ(policies, (std::set<std::string>{oddName, otherName, "UsageStatistics"}));
    EXPECT_EQ(values, (std::set<std::string>{oddValue, "Deny", "Allow"}));
}

TEST_F(PersonCommandTest, AWithdrawalIsHeardByTheRunningHostAndLeavesItsReceipt)
{
    ASSERT_EQ(host("photo-editor", {"--answer", "Allow", "ask", "UsageStatistics"}).exitStatus, Decided);
    testing_host::RunningProcess running(CONSENTRY_DEMO_PATH, {"--app", "photo-editor", "watch"}, environment());
    // Wait for this line before withdrawing. A withdrawal made while the host is still starting
    // could come before it watches, and the change would never be printed.
    ASSERT_THAT(running.nextErrorLine(), HasSubstr("watching every decision"));
    const ProcessResult withdrawn = consentry({"withdraw", "photo-editor", "UsageStatistics"});
    ASSERT_EQ(withdrawn.exitStatus, 0) << withdrawn.standardError;
    EXPECT_EQ(withdrawn.standardOutput, "photo-editor UsageStatistics: withdrawn\n");
    // A withdrawn policy reads as Prompt again, the same value as one never answered, and not as
    // Deny.
    EXPECT_EQ(running.nextLine(1), "UsageStatistics: Prompt") << "not heard within a second";

    const ProcessResult history = consentry({"history", "photo-editor", "UsageStatistics"});
    EXPECT_THAT(history.standardOutput, HasSubstr(" UsageStatistics withdrawn (consentry)\n"));
    // The host's own history shows the same receipt, in its chain.
    EXPECT_THAT(host("photo-editor", {"history", "--json", "UsageStatistics"}).standardOutput,
                HasSubstr("\"event\":\"withdrawn\""));
    // The withdrawal receipt was added by another process than the one that recorded the answer,
    // and the chain must still verify across both.
    EXPECT_EQ(host("photo-editor", {"history", "--verify"}).exitStatus, Decided);
    // With the text the person saw, on request.
    EXPECT_THAT(consentry({"history", "photo-editor", "--texts"}).standardOutput,
                HasSubstr("\n    May we use UsageStatistics?\n"));
}

TEST_F(PersonCommandTest, ThePersonSeesWhatEachApplicationDidUnderTheirConsent)
{
    ASSERT_EQ(host("photo-editor", {"--answer", "Allow", "ask", "UsageStatistics"}).exitStatus, Decided);
    ASSERT_EQ(host("photo-editor",
                   {"use", "UsageStatistics", "--to", "https://stats.example/v1", "--tag", "weekly", "--bytes", "2048"})
                  .exitStatus,
              Decided);
    ASSERT_EQ(consentry({"withdraw", "photo-editor", "UsageStatistics"}).exitStatus, 0);
    // The same use that was recorded a moment ago is now refused with status 4, because the
    // consent it rested on is withdrawn.
    EXPECT_EQ(host("photo-editor", {"use", "UsageStatistics", "--to", "https://stats.example/v1"}).exitStatus, 4);
    const ProcessResult uses = consentry({"uses", "photo-editor"});
    ASSERT_EQ(uses.exitStatus, 0) << uses.standardError;
    // The pattern covers the whole output, so it also proves that the refused use left no line of
    // its own.
    EXPECT_THAT(uses.standardOutput, ::testing::MatchesRegex("20[0-9T:.-]+Z UsageStatistics: 2048 byte\\(s\\) to "
                                                             "https://stats.example/v1 \\(weekly\\), under consent "
                                                             "[0-9a-f-]+\n"));
    // With --json an empty result prints nothing, so a script reading line by line gets no
    // records. The sentence for people appears only without it.
    EXPECT_EQ(consentry({"--json", "uses", "photo-editor", "CrashReports"}).standardOutput, "");
    EXPECT_EQ(consentry({"uses", "photo-editor", "CrashReports"}).standardOutput, "(no uses recorded)\n");
}

TEST_F(PersonCommandTest, ResetWithdrawsEveryDecisionASliceATransaction)
{
    ASSERT_EQ(host("photo-editor", {"--answer", "Allow", "ask", "UsageStatistics"}).exitStatus, Decided);
    {
        // 600 decisions: three slices (256, 256 and 88), each a transaction
        // short enough that the application's reads go on between them.
        const auto storeOpened = testing_host::openStore(
            storeOf("photo-editor"), consentry::sqlitestore::SqliteConfigurationManager::Access::ReadWrite);
        consentry::sqlitestore::SqliteConfigurationManager& store = *storeOpened;
        std::vector<std::pair<std::string, std::string>> values;
        for (int i = 1; i < 600; ++i) {
            values.emplace_back("Policies/P" + std::to_string(i), i % 2 ? "Allow" : "Deny");
        }
        ASSERT_TRUE(store.writeValues(values).ok());
    }
    const unsigned before = changeCounter("photo-editor");
    const ProcessResult reset = consentry({"reset", "photo-editor"});
    ASSERT_EQ(reset.exitStatus, 0) << reset.standardError;
    EXPECT_EQ(std::count(reset.standardOutput.begin(), reset.standardOutput.end(), '\n'), 600);
    EXPECT_EQ(changeCounter("photo-editor"), before + 3) << "a transaction a slice";
    EXPECT_EQ(consentry({"list", "photo-editor"}).standardOutput, "(no decisions)\n");
    const std::string history = host("photo-editor", {"history", "--json"}).standardOutput;
    std::size_t withdrawals = 0;
    for (std::size_t at = history.find("\"event\":\"withdrawn\""); at != std::string::npos;
         at = history.find("\"event\":\"withdrawn\"", at + 1)) {
        ++withdrawals;
    }
    EXPECT_EQ(withdrawals, 600u) << "one withdrawal, with its receipt, a decision";
    EXPECT_EQ(host("photo-editor", {"history", "--verify"}).exitStatus, Decided);
    EXPECT_EQ(consentry({"reset", "photo-editor"}).exitStatus, 1) << "nothing left to withdraw";
}

TEST_F(PersonCommandTest, TheListIsThePersonsOwnAndNoWriterLosesAnothersEntry)
{
    // Hosts starting at once: each entry survives the others' writes.
    std::vector<std::unique_ptr<testing_host::RunningProcess>> hosts;
    for (int i = 0; i < 8; ++i) {
        hosts.push_back(std::make_unique<testing_host::RunningProcess>(
            CONSENTRY_DEMO_PATH,
            std::vector<std::string>{"--app", "app" + std::to_string(i), "--answer", "Allow", "--data",
                                     texts({"UsageStatistics"}), "ask", "UsageStatistics"},
            environment()));
    }
    for (auto& running : hosts) {
        EXPECT_EQ(running->nextLine(), "UsageStatistics: Allow");
    }
    // Each lists itself on a thread of its own, waiting its turn for the
    // list's lock, and ends once it has.
    for (auto& running : hosts) {
        EXPECT_EQ(running->nextLine(30), "");
    }
    hosts.clear();
    std::vector<consentry::engine::RegisteredApplication> listed;
    ASSERT_TRUE(
        consentry::engine::ApplicationRegistry(home.path() + "config/consentry/applications.json").read(listed).ok());
    EXPECT_EQ(listed.size(), 8u);

    // A list that is not one is neither read nor written over; the hosts
    // still run, and say why they are not listed.
    const std::string list = home.path() + "config/consentry/applications.json";
    home.write("config/consentry/applications.json", "{\"version\": 1, \"applications\": [");
    chmod(list.c_str(), 0600);
    ProcessResult result = consentry({"apps"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_THAT(result.standardError, HasSubstr("is not valid JSON"));
    result = host("app0", {"--answer", "Deny", "ask", "CrashReports"});
    EXPECT_EQ(result.exitStatus, Decided);
    EXPECT_THAT(result.standardError, HasSubstr("app0 is not listed with its store"));
    EXPECT_EQ(readFile(list), "{\"version\": 1, \"applications\": [");

    // One that others may change could send a withdrawal anywhere.
    std::filesystem::remove(list);
    ASSERT_EQ(host("app0", {"--answer", "Deny", "ask", "CrashReports"}).exitStatus, Decided);
    chmod(list.c_str(), 0622);
    result = consentry({"list"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_THAT(result.standardError, HasSubstr("is not yours"));
    EXPECT_THAT(result.standardError, HasSubstr("writable by group or others"));
}

// The list's odd states, each said for what it is and at once: another
// store under an id already listed is refused, the first kept; a FIFO in
// the list's place hangs nobody; a lock that cannot be made is not waited for.
TEST_F(PersonCommandTest, TheListRefusesWhatWouldHideAStoreAndHangsNobody)
{
    ASSERT_EQ(host("mail", {"--answer", "Allow", "ask", "UsageStatistics"}).exitStatus, Decided);
    const std::string list = home.path() + "config/consentry/applications.json";
    const std::string before = readFile(list);
    const std::string other = home.path() + "other-mail.db";
    ProcessResult result = runProcess(CONSENTRY_DEMO_PATH,
                                      {"--app", "mail", "--config", other, "--data", texts({"UsageStatistics"}),
                                       "--answer", "Deny", "ask", "UsageStatistics"},
                                      std::string(), environment());
    EXPECT_EQ(result.exitStatus, Decided) << result.standardError;
    EXPECT_THAT(result.standardError, HasSubstr("with another store, " + storeOf("mail") + ", which is still there"));
    EXPECT_EQ(readFile(list), before);
    EXPECT_THAT(consentry({"list"}).standardOutput, HasSubstr("UsageStatistics"));

    // A lock that is a folder: refused at once, by what it is.
    std::filesystem::create_directories(list + ".lock/x");
    result = host("photos", {"--answer", "Allow", "ask", "UsageStatistics"});
    EXPECT_EQ(result.exitStatus, Decided);
    EXPECT_THAT(result.standardError, HasSubstr("cannot be locked"));
    EXPECT_THAT(result.standardError, ::testing::Not(HasSubstr("locked by another process")));
    std::filesystem::remove_all(list + ".lock");

    // A FIFO in the list's place.
    std::filesystem::remove(list);
    ASSERT_EQ(mkfifo(list.c_str(), 0600), 0);
    result = consentry({"list"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_THAT(result.standardError, HasSubstr("a FIFO"));
    result = host("mail", {"--answer", "Allow", "ask", "CrashReports"});
    EXPECT_EQ(result.exitStatus, Decided);
    EXPECT_THAT(result.standardError, HasSubstr("a FIFO"));
}

}  // namespace
}  // namespace demo_tests
