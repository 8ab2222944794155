// The administrator's command as an administrator uses it: validate names
// each file and entry left out with its line, column and rule, and its exit
// status says whether everything counts; report says what is in force for
// the folder and each store, and writes nothing. And the installed JSON
// Schema takes exactly the names and values the reader takes.
#include <sys/stat.h>
#include "OpenStore.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "ProcessRunner.h"
#include "TempDirectory.h"
#include "consentry/engine/PolicyRules.h"
#include "consentry/sqlitestore/SqliteConfigurationManager.h"

namespace {

using ::testing::HasSubstr;
using testing_host::runProcess;
using testing_host::TempDirectory;

// Reads in binary, so that two snapshots of a database compare byte for byte. A file that cannot
// be opened gives an empty string.
std::string fileBytes(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// Gives each test a fresh folder with three managed files, one partly valid, one valid and one cut
// short, and runs the built command on them as a separate process.
class AdminToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Only the owner may write to the folder, whatever mode it was created with. A failure
        // here is fatal in SetUp(), so the test body does not run.
        ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
        // Four entries on four lines, of which only the first is acceptable. The other names each
        // start at column 3, behind two spaces, and each breaks a different rule.
        folder.write("managed/10-site.json",
                     "{\"UsageStatistics\": \"Deny\",\n  \"Bad//Name\": \"Allow\",\n"
                     "  \"CrashReports\": 3,\n  \"AutomaticUpdates\": \"Prompt\"}\n");
        folder.write("managed/20-team.json", "{\"UsageStatistics\": \"Allow\"}\n");
        folder.write("managed/30-broken.json", "{\"A\": \"B\",\n \"C\" ");
    }
    testing_host::ProcessResult admin(const std::vector<std::string>& arguments)
    {
        return runProcess(CONSENTRY_ADMIN_PATH, arguments, "", {"CONSENTRY_JOURNAL=off"});
    }
    // The folder's path already ends in a separator. The result does not, so the expected file
    // names add their own slash.
    std::string managed() const { return folder.path() + "managed"; }
    TempDirectory folder;
};

TEST_F(AdminToolTest, ValidateNamesEachThingLeftOutWithItsPlaceAndRule)
{
    // The files are taken in name order, which makes 20-team.json the later one and its "Allow"
    // the value in force.
    const auto result = admin({"validate", managed()});
    EXPECT_EQ(result.exitStatus, 1);
    const std::string site = managed() + "/10-site.json";
    EXPECT_THAT(result.standardOutput, HasSubstr(site + ":2:3: error: not-a-policy-name: "));
    EXPECT_THAT(result.standardOutput, HasSubstr(site + ":3:3: error: not-a-string: "));
    EXPECT_THAT(result.standardOutput, HasSubstr(site + ":4:3: error: not-a-decision: "));
    EXPECT_THAT(result.standardOutput, HasSubstr(managed() + "/30-broken.json:2:6: error: json-syntax: "));
    // A conflict is a note: both files count, the later one's value applies.
    EXPECT_THAT(result.standardOutput,
                HasSubstr(managed() + "/20-team.json:1:2: note: conflict: 'UsageStatistics' is set by"));
    // In force is UsageStatistics alone. Left out are three entries of the first file and the
    // broken file as a whole: its complete pair "A" does not count either. The conflict is not
    // part of the four.
    EXPECT_THAT(result.standardOutput, HasSubstr("1 policy value(s) in force, 4 thing(s) left out\n"));

    // Mended, everything counts.
    folder.write("managed/10-site.json", "{\"UsageStatistics\": \"Deny\"}\n");
    folder.write("managed/30-broken.json", "{\"A\": \"B\"}\n");
    const auto mended = admin({"validate", managed()});
    // UsageStatistics and A now count. The first two files still disagree about UsageStatistics,
    // so the exit status 0 also shows that a conflict is no error.
    EXPECT_EQ(mended.exitStatus, 0) << mended.standardOutput;
    EXPECT_THAT(mended.standardOutput, HasSubstr("2 policy value(s) in force, 0 thing(s) left out"));

    // A file others can write does not count, whatever it holds.
    ASSERT_EQ(chmod((managed() + "/30-broken.json").c_str(), 0666), 0);
    const auto open = admin({"validate", managed()});
    EXPECT_EQ(open.exitStatus, 1);
    // The message has no line or column, because it concerns the file's mode and not a place in
    // its text.
    EXPECT_THAT(open.standardOutput, HasSubstr(managed() + "/30-broken.json: error: untrusted: "));
}

TEST_F(AdminToolTest, ReportSaysWhatIsInForceAndWritesNothing)
{
    const std::string storePath = folder.path() + "person.db";
    {
        // The inner block closes the store before its bytes are read below, so that nothing this
        // process still has to write can alter the file after the snapshot.
        const auto storeOpened =
            testing_host::openStore(storePath, consentry::sqlitestore::SqliteConfigurationManager::Access::ReadWrite);
        consentry::sqlitestore::SqliteConfigurationManager& store = *storeOpened;
        ASSERT_EQ(store.setValue("Policies/UsageStatistics", "Deny", 0), 0);
        ASSERT_EQ(store.setValue("Policies/CrashReports", "Allow", 0), 0);
        ASSERT_EQ(store.setValue("Policies/Dismissed", "Prompt", 0), 0);
    }
    // Taken before the command runs and compared afterwards; any change to the database file by
    // the report would show.
    const std::string before = fileBytes(storePath);
    // The store holds nothing wrong, but the managed folder still has its broken entries, and
    // those alone give exit status 1.
    const auto result = admin({"report", "--json", "--managed", managed(), storePath});
    EXPECT_EQ(result.exitStatus, 1) << "the managed folder has errors";
    const QJsonObject report = QJsonDocument::fromJson(QByteArray::fromStdString(result.standardOutput)).object();
    const QJsonObject folderReport = report["managed"].toObject();
    EXPECT_EQ(folderReport["values"].toArray().size(), 1);
    EXPECT_EQ(folderReport["values"][0]["policy"].toString(), "UsageStatistics");
    EXPECT_EQ(folderReport["values"][0]["value"].toString(), "Allow");
    EXPECT_EQ(folderReport["values"][0]["file"].toString().toStdString(), managed() + "/20-team.json");
    EXPECT_EQ(folderReport["conflicts"].toArray().size(), 1);
    // The same four things that validate leaves out: three entries and one file.
    EXPECT_EQ(folderReport["errors"].toArray().size(), 4);
    for (const QJsonValue& error : folderReport["errors"].toArray()) {
        if (error["rule"].toString() == "not-a-policy-name") {
            // The position must agree with the 2:3 that validate prints for this entry.
            EXPECT_EQ(error["line"].toInt(), 2);
            EXPECT_EQ(error["column"].toInt(), 3);
        }
    }

    const QJsonArray decisions = report["stores"][0]["decisions"].toArray();
    // Three values were stored and two are listed. The check is fatal because the lines below
    // index both entries.
    ASSERT_EQ(decisions.size(), 2) << "a stored Prompt is no decision";
    // Decisions come sorted by name, not in the order they were stored. The folder's CrashReports
    // is the number 3 and was left out, so the person's own value stands.
    EXPECT_EQ(decisions[0]["policy"].toString(), "CrashReports");
    EXPECT_EQ(decisions[0]["level"].toString(), "person");
    EXPECT_EQ(decisions[0]["source"].toString().toStdString(), storePath);
    EXPECT_EQ(decisions[1]["policy"].toString(), "UsageStatistics");
    EXPECT_EQ(decisions[1]["level"].toString(), "administrator");
    EXPECT_EQ(decisions[1]["value"].toString(), "Allow");
    // The administrator's value applies, and the person's stored one is still shown as what it
    // overrides.
    EXPECT_EQ(decisions[1]["overrides"].toString(), "Deny");
    EXPECT_EQ(fileBytes(storePath), before) << "report only reads";

    // Bytes that are not text keep every byte, as every JSON output does.
    {
        const auto storeOpened =
            testing_host::openStore(storePath, consentry::sqlitestore::SqliteConfigurationManager::Access::ReadWrite);
        consentry::sqlitestore::SqliteConfigurationManager& store = *storeOpened;
        // The explicit length counts 9 bytes of "Policies/", 3 of "Odd" and the byte 0xff, which
        // no UTF-8 text can contain.
        ASSERT_EQ(store.setValue(std::string("Policies/Odd\xff", 13), "Deny", 0), 0);
    }
    const auto odd = admin({"report", "--json", "--managed", managed(), storePath});
    const QJsonArray oddDecisions = QJsonDocument::fromJson(QByteArray::fromStdString(odd.standardOutput))
                                        .object()["stores"][0]["decisions"]
                                        .toArray();
    bool found = false;
    for (const QJsonValue& decision : oddDecisions) {
        // A name that is text arrives as a JSON string. One that is not arrives as an object with
        // a base64 member, which must decode to the same four bytes.
        if (decision["policy"].isObject()) {
            found = QByteArray::fromBase64(decision["policy"]["base64"].toString().toLatin1()).toStdString() ==
                    std::string("Odd\xff", 4);
        }
    }
    EXPECT_TRUE(found) << odd.standardOutput;

    // A store that is not there is an error of its own, and made by nobody.
    const auto missing = admin({"report", "--json", "--managed", managed(), folder.path() + "none.db"});
    EXPECT_EQ(missing.exitStatus, 1);
    // A stream opened for reading does not create its file, so a failure here means the report did
    // not create the database while looking for it.
    EXPECT_FALSE(std::ifstream(folder.path() + "none.db").good());

    // A file that is no store is that store's error, the others reported.
    std::ofstream(folder.path() + "notes.txt") << "not a database\n";
    // The file that is no store is named first, so the report has to carry on past its error to
    // reach the good one.
    const auto notAStore = admin({"report", "--json", "--managed", managed(), folder.path() + "notes.txt", storePath});
    EXPECT_EQ(notAStore.exitStatus, 1) << notAStore.standardError;
    const QJsonArray stores =
        QJsonDocument::fromJson(QByteArray::fromStdString(notAStore.standardOutput)).object()["stores"].toArray();
    // Stores are listed in the order of the arguments, and a failed one keeps its place with an
    // error list of its own.
    ASSERT_EQ(stores.size(), 2) << notAStore.standardOutput;
    EXPECT_THAT(stores[0]["errors"][0].toString().toStdString(), HasSubstr("not a database"));
    EXPECT_FALSE(stores[1]["decisions"].toArray().isEmpty());
}

TEST_F(AdminToolTest, ReportMergesTheAdministratorsValuesIntoEachStoreInNameOrder)
{
    // A and Z enclose all of the store's names and M occurs in both sources, so the merge is
    // exercised before, within and after the person's values.
    folder.write("managed/10-site.json", "{\"A\": \"Deny\", \"M\": \"Allow\", \"Z\": \"Deny\"}\n");
    // The fixture's other two files would add a conflict and a syntax error; without them exit
    // status 0 can be expected.
    std::filesystem::remove(managed() + "/20-team.json");
    std::filesystem::remove(managed() + "/30-broken.json");
    const std::string storePath = folder.path() + "person.db";
    {
        const auto storeOpened =
            testing_host::openStore(storePath, consentry::sqlitestore::SqliteConfigurationManager::Access::ReadWrite);
        consentry::sqlitestore::SqliteConfigurationManager& store = *storeOpened;
        for (const auto& [policy, value] :
             {std::pair<const char*, const char*>{"B", "Allow"}, {"M", "Deny"}, {"N", "Prompt"}, {"Y", "Deny"}}) {
            ASSERT_EQ(store.setValue(std::string("Policies/") + policy, value, 0), 0);
        }
    }
    for (const bool json : {true, false}) {
        // The same store is given twice. Both must list the same decisions, which fails if merging
        // the first one uses up or changes the administrator's values.
        std::vector<std::string> arguments{"report", "--managed", managed(), storePath, storePath};
        if (json) {
            // Inserted at index 1, directly behind the command's name, so that --managed keeps its
            // value next to it.
            arguments.insert(arguments.begin() + 1, "--json");
        }
        const auto result = admin(arguments);
        EXPECT_EQ(result.exitStatus, 0) << result.standardOutput;
        if (!json) {
            // The text form puts each value's level and source in brackets. Comparing one
            // continuous stretch checks the order of A, B and M as well as their content.
            EXPECT_THAT(result.standardOutput, HasSubstr("store " + storePath + "\n  A = Deny  (administrator, " +
                                                         managed() + "/10-site.json)\n  B = Allow  (person, " +
                                                         storePath + ")\n  M = Allow  (administrator, "));
            continue;
        }
        QJsonParseError error{};
        const QJsonObject report =
            QJsonDocument::fromJson(QByteArray::fromStdString(result.standardOutput), &error).object();
        // Checked separately, because a failed parse yields an empty object and would otherwise
        // only show up as missing stores.
        ASSERT_EQ(error.error, QJsonParseError::NoError) << result.standardOutput;
        ASSERT_EQ(report["stores"].toArray().size(), 2);
        for (const QJsonValue& store : report["stores"].toArray()) {
            std::vector<std::string> listed;
            for (const QJsonValue& decision : store["decisions"].toArray()) {
                // Each decision becomes one string, and "/over" is added only when the key exists,
                // so an override reported where there is none also breaks the comparison.
                listed.push_back(decision["policy"].toString().toStdString() + "=" +
                                 decision["value"].toString().toStdString() + "/" +
                                 decision["level"].toString().toStdString() +
                                 (decision.toObject().contains("overrides")
                                      ? "/over " + decision["overrides"].toString().toStdString()
                                      : std::string()));
            }
            // N is absent because its stored value is Prompt. M shows the administrator's Allow
            // over the person's Deny, while B and Y have no managed value and stay the person's.
            EXPECT_EQ(listed, (std::vector<std::string>{"A=Deny/administrator", "B=Allow/person",
                                                        "M=Allow/administrator/over Deny", "Y=Deny/person",
                                                        "Z=Deny/administrator"}));
            EXPECT_TRUE(store["errors"].toArray().isEmpty());
        }
    }
}

TEST_F(AdminToolTest, MistakesInTheCommandLineAreUsageErrors)
{
    // In turn: no command, an unknown one, validate without a folder and with two, an unknown
    // option, and an option that lacks its value.
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {}, {"frob"}, {"validate"}, {"validate", "a", "b"}, {"report", "--frob"}, {"report", "--managed"}}) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        const auto result = admin(arguments);
        // Status 2 keeps a wrong call apart from status 1, which the other tests expect when the
        // files or stores have errors.
        EXPECT_EQ(result.exitStatus, 2);
        EXPECT_THAT(result.standardError, HasSubstr("usage: consentry-admin"));
    }
}

TEST(ManagedPoliciesSchema, TakesTheNamesAndValuesTheReaderTakes)
{
    const QJsonObject schema =
        QJsonDocument::fromJson(
            QByteArray::fromStdString(fileBytes(CONSENTRY_SOURCE_DIR "/engine/rules/managed-policies.schema.json")))
            .object();
    // A schema file that is missing or does not parse ends up as an empty object, and is caught
    // here before its members are used.
    ASSERT_FALSE(schema.isEmpty());
    EXPECT_EQ(schema["type"].toString(), "object");
    // In ECMAScript's own dialect too, over characters (its \u escapes name
    // UTF-16 units, which a wide string on this platform holds as code points).
    const std::wregex name(schema["propertyNames"]["pattern"].toString().toStdWString(), std::regex::ECMAScript);
    // The names with a newline matter because "." in an ECMAScript pattern does not match one, so
    // a pattern built on it could part from the reader there.
    for (const std::string candidate :
         {"UsageStatistics", "Network/Proxy", "a.b/c..d", "...",  "",     "/x",     "x/",      "a//x", ".",    "./x",
          "a/./x",           "a/.",           "a/../x",   "../x", "a/..", "a\n//x", "a\n/./x", "a\n/", "a\nb", "a\n"}) {
        SCOPED_TRACE(candidate);
        // No expected results are listed: the reader's own isPolicyName() decides each case, and
        // the pattern must give the same answer for the entire name.
        EXPECT_EQ(std::regex_match(QString::fromStdString(candidate).toStdWString(), name),
                  consentry::engine::isPolicyName(candidate));
    }
    // This subschema applies to the value of each property not declared by name, so these three
    // rules have to match what the reader accepts: a string, not empty, and not "Prompt".
    const QJsonObject value = schema["additionalProperties"].toObject();
    EXPECT_EQ(value["type"].toString(), "string");
    EXPECT_EQ(value["minLength"].toInt(), 1);
    EXPECT_EQ(value["not"]["const"].toString(), "Prompt");
}

}  // namespace
