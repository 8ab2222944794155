// The demo host. The receipts: every answer and event leaves one, the chain verifies, and the check reads
// the text the service sent.
#include "DemoFixture.h"
#include "OpenStore.h"

namespace demo_tests {
namespace {

// The fields the receipt encoding covers, in order, as the store and
// receipts guide lists them: the lines of the block after its marker.
std::vector<std::string> documentedFields()
{
    std::ifstream guide(CONSENTRY_SOURCE_DIR "/docs/store-and-receipts.md");
    std::string line;
    while (std::getline(guide, line) && line != "<!-- receipt-fields -->") {
    }
    std::getline(guide, line);  // the fence
    std::vector<std::string> fields;
    while (std::getline(guide, line) && line.rfind("```", 0) != 0) {
        fields.push_back(line.substr(0, line.find(' ')));
    }
    return fields;
}

// A field of `--json` as the bytes it stands for.
QByteArray bytesOf(const QJsonValue& value)
{
    if (value.isObject()) {
        return QByteArray::fromBase64(value.toObject().value("base64").toString().toLatin1());
    }
    if (value.isDouble()) {
        return QByteArray::number(value.toInt());
    }
    if (value.isArray()) {
        QByteArray joined;
        const QJsonArray items = value.toArray();
        for (qsizetype i = 0; i < items.size(); ++i) {
            joined += (i == 0 ? QByteArray() : QByteArray(1, '\0')) + bytesOf(items[i]);
        }
        return joined;
    }
    return value.toString().toUtf8();
}

// An auditor with nothing but the guide and `history --json` recomputes
// every receipt's hash and the chain.
TEST_F(DemoTest, EveryStoredHashFollowsFromTheDocumentedEncoding)
{
    const std::vector<std::string> fields = documentedFields();
    ASSERT_EQ(fields.size(), 20u);
    ASSERT_EQ(fields.back(), "labelsSha256");
    const std::string data = texts({"Plain"});
    home.write("texts/locale/en/Odd.msg", "Odd?\n");
    ASSERT_EQ(demo({"--data", data, "--answer", "Allow", "ask", "Plain"}).exitStatus, Decided);
    ASSERT_EQ(demo({"--data", data, "--choices", "Yes,\xff-No", "--answer", "\xff-No", "ask", "Odd"}).exitStatus,
              Decided);
    ASSERT_EQ(demo({"reset", "Plain"}).exitStatus, Decided);
    ASSERT_EQ(demo({"--data", data, "--once", "--answer", "Allow (this time)", "ask", "Plain"}).exitStatus, Decided);

    const ProcessResult history = demo({"history", "--json"});
    ASSERT_EQ(history.exitStatus, Decided);
    std::istringstream lines(history.standardOutput);
    std::string line;
    QByteArray previous(64, '0');
    int receipts = 0;
    while (std::getline(lines, line)) {
        SCOPED_TRACE(line);
        const QJsonObject receipt = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
        QByteArray record = "consentry-receipt\n";
        for (const std::string& field : fields) {
            if ((field == "lifetime" && receipt.value("schemaVersion").toInt() < 4) ||
                (field == "labelsSha256" && receipt.value("schemaVersion").toInt() < 5)) {
                continue;
            }
            ASSERT_TRUE(receipt.contains(QString::fromStdString(field))) << field;
            const QByteArray bytes = bytesOf(receipt.value(QString::fromStdString(field)));
            record += QByteArray::number(bytes.size()) + ":" + bytes + "\n";
        }
        EXPECT_EQ(receipt.value("previousHash").toString().toLatin1(), previous);
        const QByteArray hash = QCryptographicHash::hash(record, QCryptographicHash::Sha256).toHex();
        EXPECT_EQ(receipt.value("recordHash").toString().toLatin1(), hash);
        previous = hash;
        ++receipts;
    }
    EXPECT_EQ(receipts, 4);
}

TEST_F(DemoTest, EachJsonLineIsWhatQtWritesForTheSameValues)
{
    // Bytes no host would send, kept by the store as they came: each line
    // must read back to them, and be written exactly as Qt's compact form
    // writes what it reads.
    const std::vector<std::string> odd = {"plain",
                                          "quote\" back\\slash /",
                                          "\x01\x1f\b\f\n\r\t controls",
                                          "\x7f DEL",
                                          "\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80 wide",
                                          "\xe2\x80\xa8 line separator",
                                          "\xef\xbb\xbf byte order mark",
                                          "inner \xef\xbb\xbf byte order mark",
                                          std::string("a\0b", 3),
                                          "\xff not UTF-8",
                                          "\xc0\xaf overlong",
                                          "\xed\xa0\x80 surrogate",
                                          ""};
    {
        const auto storeOpened =
            testing_host::openStore(config(), consentry::sqlitestore::SqliteConfigurationManager::Access::ReadWrite);
        consentry::sqlitestore::SqliteConfigurationManager& store = *storeOpened;
        for (const std::string& bytes : odd) {
            consentry::engine::ConsentReceipt receipt;
            receipt.policyName = bytes;
            receipt.answer = bytes;
            receipt.application = bytes;
            receipt.controller = bytes;
            receipt.choices = {bytes, "Deny"};
            receipt.method = bytes;
            receipt.event = "given";
            ASSERT_TRUE(store.ledger().appendReceipt(receipt, nullptr, nullptr).ok());
        }
    }
    const ProcessResult result = demo({"history", "--json"});
    ASSERT_EQ(result.exitStatus, Decided) << result.standardError;
    std::istringstream lines(result.standardOutput);
    std::string line;
    std::size_t count = 0;
    while (std::getline(lines, line)) {
        SCOPED_TRACE(line);
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
        ASSERT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
        EXPECT_EQ(document.toJson(QJsonDocument::Compact).toStdString(), line);
        const QJsonObject receipt = document.object();
        const std::string& bytes = odd.at(count++);
        // What the store writes itself too: a store changed around the SDK
        // is shown as it is.
        for (const char* field : {"policy", "answer", "application", "controller", "method"}) {
            EXPECT_EQ(bytesOf(receipt.value(field)).toStdString(), bytes) << field;
        }
        EXPECT_EQ(bytesOf(receipt.value("choices")).toStdString(), bytes + std::string(1, '\0') + "Deny");
    }
    EXPECT_EQ(count, odd.size());
}

TEST_F(DemoTest, EveryAnswerLeavesAReceiptThatHistoryShowsAndChecks)
{
    const std::string shown = "Darf ich?\n";
    home.write("texts/locale/de/Nul.msg", shown + std::string(1, '\0') + "never shown");
    home.write("texts/locale/de/Plain.msg", "Plain?\n");
    const std::string data = home.path() + "texts/";
    ASSERT_EQ(demo({"--data", data, "--lang", "de", "--answer", "Allow", "request", "Nul"}).exitStatus, Decided);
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
    EXPECT_EQ(json.value("schemaVersion").toInt(), 5);
    EXPECT_EQ(json.value("lifetime").toString(), "");
    EXPECT_EQ(json.value("receiptId").toString().size(), 36);
    EXPECT_EQ(json.value("recordHash").toString().size(), 64);
    // The exact bytes shown are kept, and given back as they were.
    EXPECT_EQ(demo({"history", "--text", sha.toStdString()}).standardOutput, shown);
    // Bytes that are not UTF-8 come as base64.
    result = demo({"history", "--json", "Plain"});
    EXPECT_THAT(result.standardOutput, HasSubstr("\"answer\":{\"base64\":\"/y1EZW55\"}"));

    // Oldest first, and kept by reset.
    EXPECT_EQ(demo({"reset", "Nul"}).exitStatus, Decided);
    result = demo({"history"});
    EXPECT_THAT(result.standardOutput,
                ::testing::MatchesRegex(
                    "TIME \\(UTC\\) +POLICY +ANSWER +EVENT +HOW +LANG +CHOICES +TEXT SHA-256 +LABELS SHA-256\n"
                    "[-0-9T:.Z]+ +Nul +Allow +given +fixed +de +Allow,Deny +[0-9a-f]{16}… +[0-9a-f]{16}…\n"
                    "[-0-9T:.Z]+ +Plain +\\\\xff-Deny +answered +fixed +de .*\n"
                    "[-0-9T:.Z]+ +Nul +- +withdrawn +console +- +- +- +-\n"));

    // Every decision has a receipt on the text it shows now.
    result = demo({"--data", data, "history", "--check"});
    EXPECT_EQ(result.exitStatus, Decided) << result.standardOutput;

    // A changed text, and a decision made elsewhere, are both found.
    home.write("texts/locale/de/Plain.msg", "Plain, with new terms?\n");
    {
        const auto storeOpened =
            testing_host::openStore(config(), consentry::sqlitestore::SqliteConfigurationManager::Access::ReadWrite);
        consentry::sqlitestore::SqliteConfigurationManager& store = *storeOpened;
        ASSERT_EQ(store.setValue("Policies/Elsewhere", "Allow", 0), 0);
    }
    result = demo({"--data", data, "history", "--check"});
    EXPECT_EQ(result.exitStatus, Undecided);
    EXPECT_THAT(result.standardOutput, HasSubstr("Elsewhere: Allow has no consent receipt\n"));
    EXPECT_THAT(result.standardOutput,
                HasSubstr("Plain: \\xff-Deny was answered on a consent text that has changed since (fixed, de, "));
}

// What the buttons said is part of what was shown: a labels file that swaps
// the choices' labels makes the person press the line that reads "Deny" to
// answer Allow, and the receipt keeps those labels, so that it says so and
// the check sees when they change.
TEST_F(DemoTest, TheReceiptKeepsTheLabelsTheChoicesWereShownWith)
{
    const std::string data = texts({"UsageStatistics"});
    const std::string swapped = "choice.Allow=Deny\nchoice.Deny=Allow\n";
    home.write("texts/locale/en/labels.strings", swapped);
    ProcessResult result = demo({"--data", data, "--ui", "console", "ask", "UsageStatistics"}, "1\n");
    ASSERT_EQ(result.exitStatus, Decided) << result.standardError;
    EXPECT_THAT(result.standardOutput, HasSubstr("1) Deny"));
    result = demo({"history", "--json", "UsageStatistics"});
    const QJsonObject json = QJsonDocument::fromJson(QByteArray::fromStdString(result.standardOutput)).object();
    EXPECT_EQ(json.value("answer").toString(), "Allow");
    const std::string labelsSha256 = json.value("labelsSha256").toString().toStdString();
    ASSERT_EQ(labelsSha256.size(), 64u);
    const std::string labels = demo({"history", "--text", labelsSha256}).standardOutput;
    EXPECT_EQ(labels.rfind(swapped, 0), 0u) << labels;
    EXPECT_EQ(
        QCryptographicHash::hash(QByteArray::fromStdString(labels), QCryptographicHash::Sha256).toHex().toStdString(),
        labelsSha256);
    result = demo({"--data", data, "history", "--check"});
    EXPECT_EQ(result.exitStatus, Decided) << result.standardOutput;
    EXPECT_THAT(result.standardOutput, HasSubstr("consent text unchanged"));
    // The labels are put right: the decision was given on others.
    home.write("texts/locale/en/labels.strings", "choice.Allow=Allow\nchoice.Deny=Deny\n");
    result = demo({"--data", data, "history", "--check"});
    EXPECT_EQ(result.exitStatus, Undecided);
    EXPECT_THAT(result.standardOutput,
                HasSubstr("UsageStatistics: Allow was answered on choices whose labels read differently now"));
    EXPECT_THAT(demo({"history", "--verify"}).standardOutput, HasSubstr("intact: 1 receipt(s) chained"));
}

// The demo and the service read a policy's consent text by one rule, so a
// name the service reads a text for is checked against that same text.
TEST_F(DemoTest, TheCheckReadsTheTextTheServiceSent)
{
    home.write("texts/locale/en/....msg", "A name of three dots?\n");
    const std::string data = home.path() + "texts/";
    ASSERT_EQ(demo({"--data", data, "--answer", "Allow", "ask", "..."}).exitStatus, Decided);
    const ProcessResult result = demo({"--data", data, "history", "--check", "..."});
    EXPECT_EQ(result.exitStatus, Decided) << result.standardOutput;
    EXPECT_THAT(result.standardOutput, HasSubstr("...: Allow, receipt (fixed, en, "));
    EXPECT_THAT(result.standardOutput, HasSubstr("consent text unchanged"));
}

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
    const Expected expected[] = {{"A", "given", "fixed", "fixed"},     {"B", "refused", "fixed", "fixed"},
                                 {"C", "dismissed", "fixed", "fixed"}, {"D", "given", "person", "console"},
                                 {"E", "refused", "fixed", "fixed"},   {"A", "withdrawn", "person", "console"}};
    const std::string lines = demo({"history", "--json"}).standardOutput;
    std::vector<QJsonObject> receipts;
    for (const QByteArray& line : QByteArray::fromStdString(lines).split('\n')) {
        if (!line.isEmpty()) {
            receipts.push_back(QJsonDocument::fromJson(line).object());
        }
    }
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
        const auto storeOpened =
            testing_host::openStore(config(), consentry::sqlitestore::SqliteConfigurationManager::Access::ReadWrite);
        consentry::sqlitestore::SqliteConfigurationManager& store = *storeOpened;
        ASSERT_EQ(store.setValue("Policies/A", "Allow", 0), 0);
    }
    result = demo({"--data", data, "history", "--check", "A"});
    EXPECT_EQ(result.exitStatus, Undecided);
    EXPECT_THAT(result.standardOutput, HasSubstr("A: Allow has no consent receipt since it was withdrawn (console, "));

    result = demo({"history", "--verify"});
    EXPECT_EQ(result.exitStatus, Decided);
    EXPECT_THAT(
        result.standardOutput,
        HasSubstr("intact: 6 receipt(s) chained, 7 kept text(s) (consent texts and labels) match their hashes"));
    EXPECT_EQ(demo({"history", "--text", std::string(64, '0')}).exitStatus, Failure);
    EXPECT_EQ(demo({"history", "--text", "not-a-hash"}).exitStatus, UsageError);

    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(config().c_str(), &raw), SQLITE_OK);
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

// Runs `sql` on the store, going around it as a careless editor would,
// without the triggers that keep receipts and texts from being removed.
void goAround(const std::string& file, const std::string& sql)
{
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    char* error = nullptr;
    const int result = sqlite3_exec(
        raw,
        ("DROP TRIGGER IF EXISTS receipts_are_not_removed; DROP TRIGGER IF EXISTS texts_are_not_removed;" + sql)
            .c_str(),
        nullptr, nullptr, &error);
    EXPECT_EQ(result, SQLITE_OK) << (error != nullptr ? error : "");
    sqlite3_free(error);
    sqlite3_close(raw);
}

// A head kept elsewhere catches what the chain alone cannot: the newest
// receipts cut with their decisions, or a chain rebuilt; and --verify reads
// the clues a careless cut leaves (the ledger's numbers, a text no receipt
// names).
TEST_F(DemoTest, AHeadKeptElsewhereCatchesACutAtTheEnd)
{
    const std::string data = texts({"A", "B", "C"});
    ASSERT_EQ(demo({"--data", data, "--answer", "Allow", "ask", "A"}).exitStatus, Decided);
    ProcessResult result = demo({"history", "--head"});
    ASSERT_EQ(result.exitStatus, Decided);
    const std::string kept = result.standardOutput.substr(0, 64);
    EXPECT_EQ(result.standardOutput, kept + " 1\n");
    const QJsonObject first =
        QJsonDocument::fromJson(QByteArray::fromStdString(demo({"history", "--json"}).standardOutput)).object();
    EXPECT_EQ(first.value("recordHash").toString().toStdString(), kept);

    // Receipts after the head kept: it is still in the chain.
    ASSERT_EQ(demo({"--data", data, "--answer", "Deny", "ask", "B"}).exitStatus, Decided);
    ASSERT_EQ(demo({"--data", data, "--answer", "Allow", "ask", "C"}).exitStatus, Decided);
    result = demo({"history", "--verify", "--head", kept});
    EXPECT_EQ(result.exitStatus, Decided) << result.standardOutput;
    EXPECT_THAT(result.standardOutput, HasSubstr("the chain holds the head " + kept + " (record 1 of 3)"));
    const std::string later = demo({"history", "--head"}).standardOutput.substr(0, 64);
    EXPECT_EQ(demo({"history", "--verify", "--head", later}).exitStatus, Decided);

    // The newest receipt cut with its decision: the chain links hold, but
    // the tree still has its leaf.
    goAround(config(),
             "DELETE FROM receipts WHERE id = (SELECT max(id) FROM receipts);"
             "DELETE FROM settings WHERE CAST(key AS TEXT) = 'Policies/C';");
    result = demo({"history", "--verify"});
    EXPECT_EQ(result.exitStatus, Undecided);
    EXPECT_THAT(result.standardOutput,
                HasSubstr("the tree holds 3 leaves and the store 2 record(s): the newest records were removed"));
    // The tree cut as well: the ledger numbered one more, and its text is
    // named by no receipt.
    goAround(config(), "UPDATE tree SET size = 2, last_number = 2;");
    result = demo({"history", "--verify"});
    EXPECT_EQ(result.exitStatus, Undecided);
    EXPECT_THAT(result.standardOutput, HasSubstr("is named by no receipt: the receipts that showed it were removed"));
    EXPECT_EQ(demo({"--data", data, "history", "--check"}).exitStatus, Decided);
    // Its text gone too: the ledger's numbers still tell.
    goAround(config(),
             "DELETE FROM texts WHERE sha256 NOT IN (SELECT text_sha256 FROM receipts)"
             " AND sha256 NOT IN (SELECT labels_sha256 FROM receipts);");
    result = demo({"history", "--verify"});
    EXPECT_EQ(result.exitStatus, Undecided);
    EXPECT_THAT(result.standardOutput,
                HasSubstr("the newest 1 record(s) were removed: the ledger numbered records up to 3, and the "
                          "newest it holds is number 2"));
    // Its numbers put right as well: only the head kept elsewhere tells.
    goAround(config(), "UPDATE sqlite_sequence SET seq = 2 WHERE name = 'receipts';");
    EXPECT_EQ(demo({"history", "--verify"}).exitStatus, Decided);
    EXPECT_EQ(demo({"history", "--verify", "--head", kept}).exitStatus, Decided);
    result = demo({"history", "--verify", "--head", later});
    EXPECT_EQ(result.exitStatus, Undecided);
    EXPECT_THAT(result.standardOutput, HasSubstr("not intact: the chain holds no record with the head " + later +
                                                 ": the records up to it were removed, or the chain was rebuilt"));
    EXPECT_THAT(result.standardOutput, HasSubstr("after 2 record(s)"));

    // A chain rebuilt from nothing holds none of the heads kept before.
    for (const char* part : {"", "-wal", "-shm"}) {
        std::remove((config() + part).c_str());
    }
    ASSERT_EQ(demo({"--data", data, "--answer", "Allow", "ask", "A"}).exitStatus, Decided);
    EXPECT_EQ(demo({"history", "--verify"}).exitStatus, Decided);
    EXPECT_EQ(demo({"history", "--verify", "--head", kept}).exitStatus, Undecided);
}

// The exports, one JSON object per line: Kantara receipts of the consents
// given only, DPV records of every receipt, each policy's alone on request.
TEST_F(DemoTest, TheExportsGiveOneRecordPerLine)
{
    const std::string data = texts({"A", "B"});
    // A host that names no parties: a Kantara receipt of its consent would
    // have none to name, and is not written; the export says so.
    ASSERT_EQ(demo({"--data", data, "--answer", "Allow", "ask", "B"}).exitStatus, Decided);
    const ProcessResult bare = demo({"history", "--export", "kantara"});
    EXPECT_EQ(bare.exitStatus, Undecided);
    EXPECT_EQ(bare.standardOutput, "");
    EXPECT_THAT(bare.standardError, HasSubstr("1 given consent(s) not exported"));
    EXPECT_THAT(bare.standardError, HasSubstr("controller, controllerContact, jurisdiction"));
    ASSERT_EQ(demo({"reset", "B"}).exitStatus, Decided);
    home.write("texts/host.json",
               R"({"controller": "Example Ltd", "contact": "privacy@example.org", "jurisdiction": "DE",
        "processing": {"controllerAddress": "1 Main St", "policies": {"*": {"personalData": ["pd:IPAddress"],
            "storage": {"duration": "P6M"}, "recipients": ["Example Ltd"]}}}})");
    ASSERT_EQ(demo({"--data", data, "--answer", "Allow", "ask", "A"}).exitStatus, Decided);
    ASSERT_EQ(demo({"--data", data, "--answer", "Deny", "ask", "B"}).exitStatus, Decided);
    ASSERT_EQ(demo({"reset", "A"}).exitStatus, Decided);
    // The first two receipts were made before the host named its parties:
    // their records are written without them, and the export says so.
    const auto lines = [&](const std::vector<std::string>& arguments, int status = Decided) {
        std::vector<QJsonObject> records;
        const ProcessResult result = demo(arguments);
        EXPECT_EQ(result.exitStatus, status) << result.standardError;
        if (status == Undecided) {
            EXPECT_THAT(result.standardError, HasSubstr("(controller, controller contact, jurisdiction)"));
        }
        for (const QByteArray& line : QByteArray::fromStdString(result.standardOutput).split('\n')) {
            if (!line.isEmpty()) {
                QJsonParseError error{};
                records.push_back(QJsonDocument::fromJson(line, &error).object());
                EXPECT_EQ(error.error, QJsonParseError::NoError) << line.toStdString();
            }
        }
        return records;
    };
    const std::vector<QJsonObject> kantara = lines({"history", "--export", "kantara", "A"});
    ASSERT_EQ(kantara.size(), 1u);
    EXPECT_EQ(kantara[0].value("version").toString(), "KI-CR-v1.1.0");
    EXPECT_EQ(kantara[0]["services"][0]["purposes"][0]["purposeCategory"][0].toString(), "A");
    // The host's facts of its processing come from its host file.
    const std::vector<QJsonObject> dpv = lines({"--data", data, "history", "--export", "dpv"}, Undecided);
    ASSERT_EQ(dpv.size(), 5u);
    EXPECT_EQ(dpv[2]["dpv:hasConsentStatus"]["@type"].toString(), "dpv:ConsentGiven");
    EXPECT_EQ(dpv[3]["dpv:hasConsentStatus"]["@type"].toString(), "dpv:ConsentRefused");
    EXPECT_EQ(dpv[4]["dpv:hasConsentStatus"]["@type"].toString(), "dpv:ConsentWithdrawn");
    EXPECT_EQ(lines({"--data", data, "history", "--export", "dpv", "B"}, Undecided).size(), 3u);
    EXPECT_EQ(lines({"--data", data, "history", "--export", "dpv", "A"}).size(), 2u);
    EXPECT_EQ(demo({"history", "--export", "xml"}).exitStatus, UsageError);
    EXPECT_EQ(demo({"history", "--export", "dpv", "--json"}).exitStatus, UsageError);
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
    const QJsonObject receipt =
        QJsonDocument::fromJson(QByteArray::fromStdString(demo({"history", "--json"}).standardOutput)).object();
    EXPECT_EQ(receipt.value("controller").toString(), "Example Ltd");
    EXPECT_EQ(receipt.value("controllerContact").toString(), "privacy@example");
    EXPECT_EQ(receipt.value("jurisdiction").toString(), "DE");
    EXPECT_EQ(receipt.value("purpose").toString(), "Counting features");
    home.write("bad.json", "{\"controller\": 3}");
    const ProcessResult bad =
        demo({"--data", data, "--host", home.path() + "bad.json", "--answer", "Allow", "ask", "UsageStatistics"});
    EXPECT_EQ(bad.exitStatus, Failure);
    EXPECT_THAT(bad.standardError, HasSubstr("\"controller\" is not a string"));
}

}  // namespace
}  // namespace demo_tests

namespace demo_tests {
namespace {

// The fields a use's encoding covers, in order, as the guide lists them
// after `marker`.
std::vector<std::string> documentedUseFields(const std::string& marker)
{
    std::ifstream guide(CONSENTRY_SOURCE_DIR "/docs/store-and-receipts.md");
    std::string line;
    while (std::getline(guide, line) && line != marker) {
    }
    std::getline(guide, line);  // the fence
    std::vector<std::string> fields;
    while (std::getline(guide, line) && line.rfind("```", 0) != 0) {
        fields.push_back(line);
    }
    return fields;
}

enum { NotAllowed = 4 };

// The person's side of the uses: the host records only what a consent
// allows, each record names it, and an auditor recomputes every hash from
// the guide and `history --uses --json`.
TEST_F(DemoTest, AUseIsRecordedOnlyUnderAConsentAndEachHashFollowsFromTheGuide)
{
    const std::string data = texts({"Stats"});
    const ProcessResult early = demo({"use", "Stats", "--to", "https://stats.example/v1", "--bytes", "10"});
    EXPECT_EQ(early.exitStatus, NotAllowed);
    EXPECT_THAT(early.standardError, HasSubstr("nothing was recorded"));
    EXPECT_THAT(demo({"history", "--uses"}).standardOutput, HasSubstr("(no uses recorded in"));

    ASSERT_EQ(demo({"--data", data, "--answer", "Allow", "ask", "Stats"}).exitStatus, Decided);
    std::vector<consentry::engine::ConsentReceipt> receipts;
    {
        const auto storeOpened =
            testing_host::openStore(config(), consentry::sqlitestore::SqliteConfigurationManager::Access::ReadOnly);
        consentry::sqlitestore::SqliteConfigurationManager& store = *storeOpened;
        ASSERT_TRUE(store.ledger().readReceipts("Stats", receipts).ok());
    }
    ASSERT_EQ(receipts.size(), 1u);
    const ProcessResult sent =
        demo({"use", "Stats", "--to", "https://stats.example/v1", "--tag", "weekly", "--bytes", "120"});
    ASSERT_EQ(sent.exitStatus, Decided) << sent.standardError;
    EXPECT_THAT(sent.standardOutput,
                HasSubstr("120 byte(s) to https://stats.example/v1 under consent " + receipts.front().receiptId));
    const std::string payload("{\"week\": 52}\0\x1b[31mred\n", 22);
    home.write("payload.bin", payload);
    const std::string oddDestination = "file:///tmp/\x1b]0;title\x07\xff";
    ASSERT_EQ(demo({"use", "Stats", "--to", oddDestination, "--payload", home.path() + "payload.bin"}).exitStatus,
              Decided);

    const ProcessResult json = demo({"history", "--uses", "--json"});
    ASSERT_EQ(json.exitStatus, Decided);
    std::istringstream lines(json.standardOutput);
    std::string line;
    std::vector<QJsonObject> uses;
    while (std::getline(lines, line)) {
        uses.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(line)).object());
    }
    ASSERT_EQ(uses.size(), 2u);
    const std::vector<std::string> fields = documentedUseFields("<!-- use-fields -->");
    const std::vector<std::string> contentFields = documentedUseFields("<!-- use-content-fields -->");
    ASSERT_EQ(fields.size(), 4u);
    ASSERT_EQ(contentFields.size(), 7u);
    const auto encoded = [](const QByteArray& bytes) {
        return std::to_string(bytes.size()) + ":" + bytes.toStdString() + "\n";
    };
    std::string previous = receipts.front().recordHash;
    for (const QJsonObject& use : uses) {
        EXPECT_EQ(use.value("type").toString(), "use");
        EXPECT_EQ(use.value("basis").toString(), "consent");
        EXPECT_EQ(use.value("receiptId").toString().toStdString(), receipts.front().receiptId);
        EXPECT_EQ(use.value("previousHash").toString().toStdString(), previous);
        std::string content = "consentry-use-content\n";
        for (const std::string& field : contentFields) {
            content += encoded(bytesOf(use.value(QString::fromStdString(field))));
        }
        std::string record = "consentry-use\n";
        for (const std::string& field : fields) {
            record += field == "contentSha256"
                          ? encoded(QByteArray::fromStdString(consentry::engine::ConsentReceipt::sha256Hex(content)))
                          : encoded(bytesOf(use.value(QString::fromStdString(field))));
        }
        EXPECT_EQ(consentry::engine::ConsentReceipt::sha256Hex(record),
                  use.value("recordHash").toString().toStdString());
        previous = use.value("recordHash").toString().toStdString();
    }
    EXPECT_EQ(uses[0].value("tag").toString(), "weekly");
    EXPECT_EQ(uses[0].value("bytes").toInt(), 120);
    EXPECT_EQ(uses[0].value("payloadSha256").toString(), "");
    EXPECT_EQ(bytesOf(uses[1].value("destination")).toStdString(), oddDestination);
    EXPECT_EQ(uses[1].value("bytes").toInt(), static_cast<int>(payload.size()));
    const std::string payloadSha256 = uses[1].value("payloadSha256").toString().toStdString();
    EXPECT_EQ(payloadSha256, consentry::engine::ConsentReceipt::sha256Hex(payload));
    // Exactly what went, to a file or a pipe.
    const ProcessResult kept = demo({"history", "--uses", "--text", payloadSha256});
    ASSERT_EQ(kept.exitStatus, Decided);
    EXPECT_EQ(kept.standardOutput, payload);
    // Shown to a person, nothing a record holds acts on the terminal.
    const ProcessResult table = demo({"history", "--uses", "Stats"});
    EXPECT_THAT(table.standardOutput, HasSubstr("weekly"));
    EXPECT_THAT(table.standardOutput, Not(HasSubstr("\x1b")));
    EXPECT_THAT(demo({"history", "--verify"}).standardOutput, HasSubstr("1 receipt(s) and 2 use record(s) chained"));

    // Withdrawn, nothing more is recorded.
    ASSERT_EQ(demo({"reset", "Stats"}).exitStatus, Decided);
    EXPECT_EQ(demo({"use", "Stats", "--to", "https://stats.example/v1"}).exitStatus, NotAllowed);
    EXPECT_EQ(demo({"history", "--uses", "--json"}).standardOutput, json.standardOutput);
}

TEST_F(DemoTest, TheUseOptionsGoWithUseAndHistoryUses)
{
    const std::vector<std::vector<std::string>> wrong = {
        {"use", "Stats"},
        {"get", "Stats", "--to", "x"},
        {"use", "Stats", "--to", "x", "--bytes", "1", "--payload", "f"},
        {"use", "Stats", "--to", "x", "--bytes", "-1"},
        {"history", "--uses", "--check"},
        {"history", "--uses", "--export", "dpv"},
        {"list", "--uses"},
    };
    for (const auto& arguments : wrong) {
        SCOPED_TRACE(arguments[0] + " " + arguments[1]);
        EXPECT_EQ(demo(arguments).exitStatus, UsageError);
    }
    EXPECT_FALSE(std::filesystem::exists(config()));
}

}  // namespace
}  // namespace demo_tests
