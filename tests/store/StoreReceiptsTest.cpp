// The SQLite store. The receipt ledger: appended and never changed, posted only once committed, a
// tampered chain named where it breaks, older stores brought up keeping every receipt.
#include "ForwardingLedger.h"
#include "OpenStore.h"
#include "StoreFixture.h"

namespace store_tests {
namespace {

// Three receipts go in through one object, two for a name that is not valid UTF-8 and one for
// another, and are read back by name, all together and newest first. A second connection then
// tries to change them behind the store's back.
TEST_F(SqliteStoreTest, ReceiptsAreAppendedAndNeverChanged)
{
    const auto storeOpened = testing_host::openStore(database(), Access::ReadWrite);
    SqliteConfigurationManager& store = *storeOpened;
    consentry::engine::ConsentReceipts receipts(store.ledger(), "test-app", "9.9");
    consentry::engine::ConsentReceipt receipt;
    // The byte 0xff cannot occur in UTF-8, so the name survives only if it is kept and compared as
    // bytes. It is also "Policies" with one byte more, which the lookup of the shorter name below
    // relies on.
    receipt.policyName = "Policies\xff";
    receipt.language = "de";
    receipt.textSha256 = consentry::engine::ConsentReceipt::sha256Hex("text");
    // The empty last choice must come back as a choice of its own: a list joined and split
    // carelessly would return two entries instead of three.
    receipt.choices = {"Allow", "Deny", ""};
    receipt.answer = "Allow";
    receipt.method = "console";
    ASSERT_TRUE(receipts.record(receipt).ok());
    // Only the answer differs from the first receipt, so a store that replaced a policy's earlier
    // receipt would leave one entry in the history instead of two.
    receipt.answer = "Deny";
    ASSERT_TRUE(receipts.record(receipt).ok());
    receipt.policyName = "Other";
    ASSERT_TRUE(receipts.record(receipt).ok());

    std::vector<consentry::engine::ConsentReceipt> found;
    ASSERT_TRUE(receipts.history("Policies\xff", found).ok());
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].answer, "Allow");
    EXPECT_EQ(found[1].answer, "Deny");
    EXPECT_EQ(found[0].choices, receipt.choices);
    // The receipt never set its application or version: record() took both from the
    // ConsentReceipts it was called on, and the time checked below was filled in as well.
    EXPECT_EQ(found[0].application, "test-app");
    EXPECT_EQ(found[0].applicationVersion, "9.9");
    // The digest of "text" is written out rather than computed, so a change in sha256Hex itself
    // would show here.
    EXPECT_EQ(found[0].textSha256, "982d9e3eb996f559e633f4d194def3761d909f5a3b647d1a851fead67c32c9d1");
    EXPECT_THAT(found[0].time,
                ::testing::MatchesRegex(
                    "20[0-9][0-9]-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9][0-9][0-9]Z"));
    // An empty name asks for the receipts of every policy: the two of "Policies\xff" and the one
    // of "Other" make three.
    ASSERT_TRUE(receipts.history("", found).ok());
    EXPECT_EQ(found.size(), 3u);
    // The newest of a policy, read through its index, is the history's last.
    std::vector<consentry::engine::ConsentReceipt> newest;
    ASSERT_TRUE(receipts.newest("Policies\xff", 1, newest).ok());
    ASSERT_EQ(newest.size(), 1u);
    EXPECT_EQ(newest[0].answer, "Deny");
    ASSERT_TRUE(receipts.newest("Policies", 1, newest).ok());
    EXPECT_TRUE(newest.empty()) << "a name the index holds a longer one of";

    // The database itself refuses to rewrite history, whoever asks.
    sqlite3* raw = nullptr;
    // A plain SQLite connection passes by the store's classes, so what refuses the two statements
    // below has to be in the database file. SQLite's triggers run for each row touched, so they
    // need the three receipts to be there.
    ASSERT_EQ(sqlite3_open(database().c_str(), &raw), SQLITE_OK);
    EXPECT_NE(sqlite3_exec(raw, "UPDATE receipts SET answer = 'Allow'", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_NE(sqlite3_exec(raw, "DELETE FROM receipts", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
    ASSERT_TRUE(receipts.history("", found).ok());
    EXPECT_EQ(found.size(), 3u);
    // Removing a decision leaves its receipts.
    ASSERT_EQ(store.setValue("Policies/Other", "Deny", 0), 0);
    // The decision's key carries the prefix "Policies/", while the receipt is filed under the bare
    // name "Other". Removing the first must not reach the second.
    ASSERT_TRUE(store.removeValue("Policies/Other").ok());
    ASSERT_TRUE(receipts.history("Other", found).ok());
    EXPECT_EQ(found.size(), 1u);
}

using consentry::engine::ConsentReceipt;

// Both ledgers look at the same six receipts, so newest() has to give one answer whichever way it
// finds them. The expected lists also pin down the order: the newest receipts are chosen, but
// returned oldest first.
TEST_F(SqliteStoreTest, TheNewestReceiptsAreTheSameThroughTheIndexAndByWalking)
{
    const auto storeOpened = testing_host::openStore(database(), Access::ReadWrite);
    SqliteConfigurationManager& store = *storeOpened;
    testing_host::ForwardingLedger plain(store);  // a ledger with no index: walked
    consentry::engine::ConsentReceipts indexed(store.ledger(), "test-app", "1");
    consentry::engine::ConsentReceipts walked(plain, "test-app", "1");
    for (const char* answer : {"Allow", "Deny", "Allow"}) {
        for (const char* policy : {"A", "B"}) {
            ConsentReceipt receipt;
            receipt.policyName = policy;
            // The answer carries its policy's name, so a receipt picked from the wrong policy is
            // seen in the answers alone. The six are, in order, AllowA, AllowB, DenyA, DenyB,
            // AllowA, AllowB.
            receipt.answer = std::string(answer) + policy;
            receipt.method = "console";
            ASSERT_TRUE(indexed.record(receipt).ok());
        }
    }
    const auto answers = [](const std::vector<ConsentReceipt>& receipts) {
        std::vector<std::string> found;
        for (const ConsentReceipt& receipt : receipts) {
            found.push_back(receipt.answer);
        }
        return found;
    };
    // From that order, the last two of B are DenyB and AllowB, and the last three of all policies
    // are DenyB, AllowA and AllowB. Asking A for ten gives the three there are; an unknown policy
    // or a count of zero gives an empty list and still succeeds.
    const struct {
        const char* policy;
        std::size_t most;
        std::vector<std::string> expected;
    } cases[] = {
        {"A", 1, {"AllowA"}}, {"B", 2, {"DenyB", "AllowB"}},          {"A", 10, {"AllowA", "DenyA", "AllowA"}},
        {"C", 3, {}},         {"", 3, {"DenyB", "AllowA", "AllowB"}}, {"A", 0, {}},
    };
    for (const auto& each : cases) {
        std::vector<ConsentReceipt> throughIndex;
        std::vector<ConsentReceipt> byWalking;
        ASSERT_TRUE(indexed.newest(each.policy, each.most, throughIndex).ok());
        ASSERT_TRUE(walked.newest(each.policy, each.most, byWalking).ok());
        EXPECT_EQ(answers(throughIndex), each.expected) << each.policy << " " << each.most;
        EXPECT_EQ(answers(byWalking), each.expected) << each.policy << " " << each.most;
    }
}

// The file is built by hand with the settings table alone. Opening it read-only has to work
// without the receipt tables; opening it for writing has to add them, keep the decision and raise
// the version number.
TEST_F(SqliteStoreTest, AStoreOfTheFirstSchemaIsBroughtUpWhenOpenedForWriting)
{
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(database().c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TABLE settings (key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL) WITHOUT ROWID;"
                           "INSERT INTO settings VALUES (CAST('Policies/P' AS BLOB), CAST('Allow' AS BLOB));"
                           "PRAGMA application_id = 1131311993; PRAGMA user_version = 1;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
    {
        // A reader leaves it as it is, and finds no receipts.
        const auto readerOpened = testing_host::openStore(database(), Access::ReadOnly);
        SqliteConfigurationManager& reader = *readerOpened;
        std::vector<consentry::engine::ConsentReceipt> found;
        // The history of a store without a receipts table is a success with nothing in it, not an
        // error.
        EXPECT_TRUE(consentry::engine::ConsentReceipts(reader.ledger(), "a", "1").history("", found).ok());
        EXPECT_TRUE(found.empty());
    }
    const auto storeOpened = testing_host::openStore(database(), Access::ReadWrite);
    SqliteConfigurationManager& store = *storeOpened;
    // Bringing an existing file up to date does not count as creating it.
    EXPECT_FALSE(store.createdDatabase());
    std::string value;
    ASSERT_EQ(store.getValue("Policies/P", value, 0), 0);
    EXPECT_EQ(value, "Allow");
    consentry::engine::ConsentReceipts receipts(store.ledger(), "a", "1");
    // Even a receipt with every field left at its default is accepted; that it can be written
    // shows the upgrade has made the tables.
    EXPECT_TRUE(receipts.record(consentry::engine::ConsentReceipt{}).ok());
    ASSERT_EQ(sqlite3_open(database().c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* version = nullptr;
    sqlite3_prepare_v2(raw, "PRAGMA user_version", -1, &version, nullptr);
    ASSERT_EQ(sqlite3_step(version), SQLITE_ROW);
    // Read through a separate connection, so that the number is what the file holds and not what
    // the store object believes.
    EXPECT_EQ(sqlite3_column_int(version, 0), SqliteConfigurationManager::schemaVersion);
    sqlite3_finalize(version);
    sqlite3_close(raw);
}

// Records what is posted to the asker's address.
class Asker : public consentry::SubscribedSink {
public:
    explicit Asker(MessageDispatcher& pool) : subscription(*this, "target://Test/Asker", &pool) {}
    void onMessage(boost::shared_ptr<LocalMessage> message) override
    {
        // Messages are delivered through the pool, while the test reads the answers on its own
        // thread; both take this mutex before they touch the list.
        std::lock_guard<std::mutex> lock(mutex);
        answers.push_back(boost::dynamic_pointer_cast<PolicyEntityPayload>(message->getPayload())->getPolicyValue());
        arrived.notify_all();
    }
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> answers;

private:
    // Declared last on purpose: members are built in order and destroyed in reverse, so the
    // subscription begins after the mutex, condition and list exist and ends before they go.
    consentry::ScopedSubscription subscription;
};

// The same request is answered twice, first through a store that can write and then through one
// opened read-only. The asker's list must hold the first answer alone.
TEST_F(SqliteStoreTest, AnAnswerIsPostedOnlyOnceItsReceiptIsCommitted)
{
    consentry::hostkit::ThreadPoolDispatcher pool(2);
    consentry::hostkit::ScopedDispatcher install(&pool);
    // Declared after the pool it is given, so it is destroyed, and its subscription with it, while
    // the pool still exists.
    Asker asker(pool);
    const auto request =
        consentry::makeMessage("GetPolicyConsent", "target://Test/Asker", "event://Client/Component/UIManager",
                               boost::shared_ptr<ISerializable>(new PolicyEntityPayload("P", "the text", "")));
    {
        const auto storeOpened = testing_host::openStore(database(), Access::ReadWrite);
        SqliteConfigurationManager& store = *storeOpened;
        consentry::engine::ConsentReceipts receipts(store.ledger(), "a", "1");
        EXPECT_TRUE(receipts.answer(*request, "Allow", {"Allow", "Deny"}, "fixed", "en").ok());
        std::unique_lock<std::mutex> lock(asker.mutex);
        // Delivery may come before or after the wait begins. The predicate looks at the list
        // first, so an answer that has already arrived is not missed.
        ASSERT_TRUE(asker.arrived.wait_for(lock, std::chrono::seconds(10), [&] { return !asker.answers.empty(); }));
        EXPECT_EQ(asker.answers, std::vector<std::string>{"Allow"});
        std::vector<consentry::engine::ConsentReceipt> found;
        receipts.history("P", found);
        ASSERT_EQ(found.size(), 1u);
        // No hash was passed to answer(): it was worked out from the text carried in the request's
        // payload.
        EXPECT_EQ(found[0].textSha256, consentry::engine::ConsentReceipt::sha256Hex("the text"));
    }
    // A store that cannot take the receipt: nothing is posted.
    const auto readOnlyOpened = testing_host::openStore(database(), Access::ReadOnly);
    SqliteConfigurationManager& readOnly = *readOnlyOpened;
    consentry::engine::ConsentReceipts receipts(readOnly.ledger(), "a", "1");
    const auto answered = receipts.answer(*request, "Deny", {"Allow", "Deny"}, "fixed", "en");
    // The failure has to reach the caller as a failed write that names the database file, since no
    // answer will come to tell the asker.
    EXPECT_EQ(answered.code(), consentry::engine::Status::Code::WriteFailed);
    EXPECT_THAT(answered.message(), HasSubstr(database()));
    // Stopped before the list is read, so that no delivery is still adding to it during the
    // comparison.
    pool.stop();
    std::lock_guard<std::mutex> lock(asker.mutex);
    EXPECT_EQ(asker.answers, std::vector<std::string>{"Allow"});
}

// Four receipts, each with its text, and a withdrawal.
void recordFour(SqliteConfigurationManager& store)
{
    consentry::engine::ConsentReceipts receipts(store.ledger(), "test", "1",
                                                consentry::engine::ReceiptParties()
                                                    .setController("Controller")
                                                    .setControllerContact("contact@example")
                                                    .setJurisdiction("EU")
                                                    .setPurpose("P", "why"));
    // These become receipts 1 to 3: P allowed, Q denied, P denied. The withdrawal of Q below adds
    // the fourth. The tamper cases address the rows by these ids, so a change in order or number
    // here changes what they expect.
    for (const auto& [policy, answer] :
         std::vector<std::pair<std::string, std::string>>{{"P", "Allow"}, {"Q", "Deny"}, {"P", "Deny"}}) {
        consentry::engine::ConsentReceipt receipt;
        receipt.policyName = policy;
        receipt.answer = answer;
        receipt.event = receipts.eventFor(answer);
        // Both receipts of P have the same text, and so the same hash. The store keeps it once,
        // which is why four receipts go with two texts.
        const std::string text = "The text of " + policy;
        receipt.textSha256 = consentry::engine::ConsentReceipt::sha256Hex(text);
        // A failed assertion in this helper leaves the helper only, and the calling test goes on.
        // The count of four in the untouched case would then show it.
        ASSERT_TRUE(receipts.record(receipt, &text).ok());
    }
    // Gives Q a stored decision for the withdrawal to act on; recording a receipt through this
    // ledger does not set one by itself.
    ASSERT_EQ(store.setValue("Policies/Q", "Deny", 0), 0);
    ASSERT_TRUE(receipts.withdraw("Q", "test").ok());
}

// One way to tamper with the store recordFour() leaves. Empty SQL marks the case that must verify
// as intact, where position and problemPart are not looked at; a null problemPart elsewhere means
// that the wording is not checked.
struct TamperCase {
    const char* label;
    std::string sql;          // run with the triggers dropped
    std::size_t position;     // the receipt verify names (0: a kept text)
    const char* problemPart;  // what it says
};

// Each case gets a new store, is altered by plain SQL while no store has it open, and is then
// verified through a read-only store.
TEST_F(SqliteStoreTest, VerifyNamesTheFirstReceiptThatWasTamperedWith)
{
    // With the triggers in place SQLite would abort the changes. They are dropped in the same run
    // of SQL as the tampering, and only in the cases that tamper.
    const std::string dropTriggers =
        "DROP TRIGGER receipts_are_not_changed; DROP TRIGGER receipts_are_not_removed;"
        "DROP TRIGGER texts_are_not_changed; DROP TRIGGER texts_are_not_removed;";
    // Texts are filed under their hash, so this finds the text of P. Receipts 1 and 3 both refer
    // to it; when it is changed or removed, the first of them is the one named.
    const std::string textOfP = consentry::engine::ConsentReceipt::sha256Hex("The text of P");
    // The reordering swaps ids 2 and 3 by way of 100, because two rows cannot share an id even for
    // a moment. The insertion puts the forged row at 25 and moves 3 and 4 to 26 and 27, so the
    // order is 1, 2, 25, 26, 27 and the forged one stands third.
    const TamperCase cases[] = {
        {"untouched", "", 0, nullptr},
        {"changed answer", "UPDATE receipts SET answer = CAST('Allow' AS BLOB) WHERE id = 3", 3, "changed"},
        {"changed time", "UPDATE receipts SET time = '2020-01-01T00:00:00.000Z' WHERE id = 2", 2, "changed"},
        {"changed text hash", "UPDATE receipts SET text_sha256 = '" + std::string(64, 'a') + "' WHERE id = 1", 1,
         "changed"},
        {"changed stored text",
         "UPDATE texts SET bytes = CAST('Another text' AS BLOB) WHERE sha256 = CAST('" + textOfP + "' AS BLOB)", 1,
         "kept for it was changed"},
        {"removed text", "DELETE FROM texts WHERE sha256 = CAST('" + textOfP + "' AS BLOB)", 1, "no longer kept"},
        // Positions count the receipts as they stand now.
        // The tree still holds the removed one's leaf where the next stands.
        {"removed receipt", "DELETE FROM receipts WHERE id = 2", 2, "a record before it was removed"},
        {"removed first receipt", "DELETE FROM receipts WHERE id = 1", 1, "a record before it was removed"},
        {"reordered receipts",
         "UPDATE receipts SET id = 100 WHERE id = 2; UPDATE receipts SET id = 2 WHERE id = 3;"
         "UPDATE receipts SET id = 3 WHERE id = 100",
         2, "removed, reordered or inserted"},
        {"inserted receipt",
         "INSERT INTO receipts (id, receipt_id, schema_version, time, policy, language, text_sha256, choices, answer,"
         " event, actor, method, application, application_version, previous_hash, record_hash)"
         " SELECT 25, 'forged', 3, time, policy, language, text_sha256, choices, CAST('Allow' AS BLOB), 'given',"
         " actor, method, application, application_version, record_hash, record_hash FROM receipts WHERE id = 2;"
         "UPDATE receipts SET id = 26 WHERE id = 3; UPDATE receipts SET id = 27 WHERE id = 4",
         3, nullptr},
    };
    for (const TamperCase& row : cases) {
        SCOPED_TRACE(row.label);
        // Ids are numbered from 1 only in a new file, and the cases depend on that; a store left
        // from the previous case would also still be tampered with.
        std::filesystem::remove(database());
        {
            const auto storeOpened = testing_host::openStore(database(), Access::ReadWrite);
            SqliteConfigurationManager& store = *storeOpened;
            recordFour(store);
        }
        if (!row.sql.empty()) {
            rawSql(database(), dropTriggers + row.sql);
        }
        const auto storeOpened = testing_host::openStore(database(), Access::ReadOnly);
        SqliteConfigurationManager& store = *storeOpened;
        consentry::engine::ReceiptVerification result;
        // The status says whether the check could be carried out, not what it found: it is ok for
        // a tampered store too, and the finding is in the result.
        ASSERT_TRUE(consentry::engine::ConsentReceipts(store.ledger(), "test", "1").verify(result).ok());
        EXPECT_EQ(result.intact(), row.sql.empty()) << result.problem();
        if (row.sql.empty()) {
            EXPECT_EQ(result.receipts(), 4u);
            EXPECT_EQ(result.texts(), 2u);
            // The head is a SHA-256 digest in hexadecimal, 64 digits; with it the store can be
            // compared with a later or earlier state.
            EXPECT_EQ(result.head().size(), 64u);
            continue;
        }
        EXPECT_EQ(result.position(), row.position) << result.problem();
        if (row.problemPart != nullptr) {
            EXPECT_THAT(result.problem(), HasSubstr(row.problemPart));
        }
    }
}

// The tables of a store of the second schema, as it made them.
const char* const versionTwoTables =
    "CREATE TABLE settings (key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE receipts (id INTEGER PRIMARY KEY AUTOINCREMENT, time TEXT NOT NULL, policy BLOB NOT NULL,"
    " language BLOB NOT NULL, text_sha256 TEXT NOT NULL, choices BLOB NOT NULL, answer BLOB NOT NULL,"
    " method TEXT NOT NULL, application BLOB NOT NULL, application_version BLOB NOT NULL);"
    "CREATE INDEX receipts_by_policy ON receipts (policy, id);"
    "CREATE TRIGGER receipts_are_not_changed BEFORE UPDATE ON receipts"
    "  BEGIN SELECT RAISE(ABORT, 'consent receipts are never changed'); END;"
    "CREATE TRIGGER receipts_are_not_removed BEFORE DELETE ON receipts"
    "  BEGIN SELECT RAISE(ABORT, 'consent receipts are never removed'); END;";

// The old rows have no event, actor, receipt id or hashes. The upgrade has to fill these in, leave
// what was recorded as it was, and let new receipts follow on the same chain.
TEST_F(SqliteStoreTest, AVersionTwoStoreIsBroughtUpKeepingAndChainingEveryReceipt)
{
    rawSql(database(),
           std::string(versionTwoTables) +
               "INSERT INTO settings VALUES (CAST('Policies/P' AS BLOB), CAST('Allow' AS BLOB));"
               "INSERT INTO receipts (time, policy, language, text_sha256, choices, answer, method, application,"
               " application_version) VALUES"
               " ('2026-12-01T10:00:00.000Z', CAST('P' AS BLOB), CAST('en' AS BLOB), 'aa', CAST('Allow' AS BLOB),"
               "  CAST('Deny' AS BLOB), 'console', CAST('demo' AS BLOB), CAST('1' AS BLOB)),"
               " ('2026-12-01T10:01:00.000Z', CAST('P' AS BLOB), CAST('en' AS BLOB), 'bb', CAST('Allow' AS BLOB),"
               "  CAST('Allow' AS BLOB), 'fixed', CAST('demo' AS BLOB), CAST('1' AS BLOB)),"
               " ('2026-12-01T10:02:00.000Z', CAST('Q' AS BLOB), CAST('de' AS BLOB), 'cc', CAST('Ja' AS BLOB),"
               "  CAST('Prompt' AS BLOB), 'dialog', CAST('demo' AS BLOB), CAST('1' AS BLOB));"
               "PRAGMA application_id = 1131311993; PRAGMA user_version = 2;");
    {
        // Read as it is, without a change.
        const auto readerOpened = testing_host::openStore(database(), Access::ReadOnly);
        SqliteConfigurationManager& reader = *readerOpened;
        std::vector<consentry::engine::ConsentReceipt> found;
        ASSERT_TRUE(reader.ledger().readReceipts("", found).ok());
        ASSERT_EQ(found.size(), 3u);
        // The record version belongs to the receipt and not to the file: it is 2 here and is still
        // 2 after the upgrade below.
        EXPECT_EQ(found[0].recordVersion, 2);
    }
    const auto storeOpened = testing_host::openStore(database(), Access::ReadWrite);
    SqliteConfigurationManager& store = *storeOpened;
    consentry::engine::ConsentReceipts receipts(store.ledger(), "test", "1");
    std::vector<consentry::engine::ConsentReceipt> found;
    ASSERT_TRUE(receipts.history("", found).ok());
    ASSERT_EQ(found.size(), 3u);
    const std::vector<std::string> answers = {"Deny", "Allow", "Prompt"};
    // Derived from the old answers: Allow becomes given, Deny refused, and Prompt, which decides
    // nothing, dismissed.
    const std::vector<std::string> events = {"refused", "given", "dismissed"};
    // Derived from the old methods: console and dialog mean a person answered, while fixed stays
    // fixed.
    const std::vector<std::string> actors = {"person", "fixed", "person"};
    for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].answer, answers[i]);
        EXPECT_EQ(found[i].event, events[i]);
        EXPECT_EQ(found[i].actor, actors[i]);
        EXPECT_EQ(found[i].recordVersion, 2);
        // The length of a UUID in text form, 32 hexadecimal digits and 4 hyphens; the old rows had
        // only their row number.
        EXPECT_EQ(found[i].receiptId.size(), 36u);
    }
    EXPECT_EQ(found[0].time, "2026-12-01T10:00:00.000Z");
    EXPECT_EQ(found[2].language, "de");
    // Each receipt holds the hash of the one before it, so the migrated rows have to be chained in
    // the order of their ids.
    EXPECT_EQ(found[1].previousHash, found[0].recordHash);
    // The chain goes on from the migrated history.
    const std::string text = "New";
    consentry::engine::ConsentReceipt next;
    next.policyName = "P";
    next.answer = "Allow";
    next.textSha256 = consentry::engine::ConsentReceipt::sha256Hex(text);
    ASSERT_TRUE(receipts.record(next, &text).ok());
    consentry::engine::ReceiptVerification result;
    ASSERT_TRUE(receipts.verify(result).ok());
    // The three old receipts name the hashes aa, bb and cc, for which no text was ever stored.
    // Verification accepts that for them, though it reports a missing text in the tamper cases,
    // whose receipts were recorded with one.
    EXPECT_TRUE(result.intact()) << result.problem();
    EXPECT_EQ(result.receipts(), 4u);
    // And the rows stay as they are from now on.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(database().c_str(), &raw), SQLITE_OK);
    // The upgrade had to fill in columns of rows that may not be changed; this checks that the
    // refusal is in force once it is done.
    EXPECT_NE(sqlite3_exec(raw, "UPDATE receipts SET answer = x'' WHERE id = 1", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
}

// How many of the store's receipts are chained, read behind the store's
// back; -1 while the chain's columns are not there yet.
long long chainedReceipts(const std::string& file)
{
    sqlite3* raw = nullptr;
    // Stays -1 if the file cannot be opened, the query cannot be prepared because record_hash does
    // not exist, or no row comes back. Zero is different: the column is there, but no receipt has
    // a hash yet.
    long long chained = -1;
    if (sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        // The upgrade may be committing at this moment; waiting up to a second keeps a short lock
        // from being taken for a missing column.
        sqlite3_busy_timeout(raw, 1000);
        sqlite3_stmt* count = nullptr;
        if (sqlite3_prepare_v2(raw, "SELECT count(*) FROM receipts WHERE record_hash <> ''", -1, &count, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(count) == SQLITE_ROW) {
            chained = sqlite3_column_int64(count, 0);
        }
        sqlite3_finalize(count);
    }
    // SQLite hands out a connection even when opening fails, so it is closed on every path.
    // Finalizing a statement that was never prepared does nothing.
    sqlite3_close(raw);
    return chained;
}

// Kills a process in the middle of the upgrade, reads what is left, then lets a second writer
// finish. This works only if each slice is committed along with enough to tell where the next one
// starts.
TEST_F(SqliteStoreTest, ALargeOlderStoreIsBroughtUpInSlicesAndAKilledUpgradeIsTakenUpAgain)
{
    // Has to be large enough that the upgrade is still running when the first committed slice is
    // seen; with too few receipts it would finish before the kill.
    constexpr long long receipts = 60000;
    rawSql(database(), std::string(versionTwoTables) +
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                           std::to_string(receipts) +
                           ")"
                           " INSERT INTO receipts (time, policy, language, text_sha256, choices, answer, method,"
                           " application, application_version)"
                           " SELECT '2026-12-01T10:00:00.000Z', CAST('P' || (i % 7) AS BLOB), CAST('en' AS BLOB),"
                           " 'aa', CAST('Allow' AS BLOB), CAST(CASE i % 2 WHEN 0 THEN 'Allow' ELSE 'Deny' END AS BLOB),"
                           " 'fixed', CAST('demo' AS BLOB), CAST('1' AS BLOB) FROM n;"
                           "PRAGMA application_id = 1131311993; PRAGMA user_version = 2;");

    // A writer starts the upgrade and is killed once a slice is committed:
    // the store is left part chained, still of the older version.
    {
        // The peer only wants to set one value, but has to open the store for writing first, and
        // that begins the upgrade.
        testing_host::RunningProcess upgrading(CONSENTRY_STORE_PEER_PATH, {"set", database(), "Policies/P", "Allow"});
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Goes on while the count is -1 (no column yet) or 0 (column, but no slice committed).
        // Looking every millisecond leaves little time for further slices before the kill.
        while (chainedReceipts(database()) <= 0 && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // SIGKILL cannot be caught, so the process has no chance to finish or tidy up; only what
        // it had committed remains.
        ASSERT_EQ(kill(upgrading.processId(), SIGKILL), 0);
    }
    // Counted again, since more slices may have been committed between the last look and the kill.
    // It must lie strictly between none and all, or the rest of the test would prove nothing about
    // taking up a half-done upgrade.
    const long long chainedBefore = chainedReceipts(database());
    ASSERT_GT(chainedBefore, 0);
    ASSERT_LT(chainedBefore, receipts) << "the upgrade finished before it could be stopped";
    {
        // Meanwhile a reader reads it as the older store it still is.
        const auto readerOpened = testing_host::openStore(database(), Access::ReadOnly);
        SqliteConfigurationManager& reader = *readerOpened;
        std::vector<consentry::engine::ConsentReceipt> found;
        // The policies are P0 to P6, by the row number modulo 7, so P3 has receipts throughout the
        // file, in the chained part and in the rest.
        ASSERT_TRUE(reader.ledger().readReceipts("P3", found).ok());
        EXPECT_FALSE(found.empty());
    }

    // The next writer goes on from there; the chain is whole, each receipt
    // in it once, in order.
    const auto storeOpened = testing_host::openStore(database(), Access::ReadWrite);
    SqliteConfigurationManager& store = *storeOpened;
    consentry::engine::ConsentReceipts ledger(store.ledger(), "test", "1");
    consentry::engine::ReceiptVerification result;
    ASSERT_TRUE(ledger.verify(result).ok());
    EXPECT_TRUE(result.intact()) << result.problem();
    EXPECT_EQ(result.receipts(), static_cast<std::size_t>(receipts));
    // Asked of the file itself: no receipt was left without a hash, and verify() has already shown
    // that the hashes link up.
    EXPECT_EQ(chainedReceipts(database()), receipts);
}

// The decisions and the newest receipts come through two callbacks, each collecting the names it
// was given. The values and answers are built from the row numbers, so that each callback can work
// out what it should have received.
TEST_F(SqliteStoreTest, TheCheckReadsEachDecisionWithAllItsReceiptsAndEveryPolicysNewestOnce)
{
    // More decisions, receipts and policies than one page holds: 3,000
    // decided policies with 10 receipts each, and 1,500 more policies with
    // receipts and no decision.
    const auto storeOpened = testing_host::openStore(database(), Access::ReadWrite);
    SqliteConfigurationManager& store = *storeOpened;
    // Opening the store has made the tables, and its triggers do not forbid inserting. Row i
    // belongs to policy i % 4500 with answer i / 4500: P00007 gets A0 from row 7, A1 from row 4507
    // and A9 from row 40507. One policy's receipts thus lie 4,500 rows apart. The hashes are only
    // filler, and the chain is not verified here.
    rawSql(database(),
           "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 44999)"
           " INSERT INTO receipts (time, policy, language, text_sha256, choices, answer, method, application,"
           " application_version, event, record_hash)"
           " SELECT '2026-12-01T10:00:00.000Z', CAST(printf('P%05d', i % 4500) AS BLOB), CAST('en' AS BLOB), 'aa',"
           " CAST('Allow' AS BLOB), CAST(printf('A%d', i / 4500) AS BLOB), 'fixed', CAST('t' AS BLOB),"
           " CAST('1' AS BLOB), 'given', printf('%064d', i) FROM n;"
           "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2999)"
           " INSERT INTO settings (key, value) SELECT CAST(printf('Policies/P%05d', i) AS BLOB),"
           " CAST(printf('V%d', i) AS BLOB) FROM n;");
    std::vector<std::string> decided;
    std::vector<std::string> newest;
    const auto read = store.ledger().readForReceiptCheck(
        "Policies/",
        [&](const std::string& policy, const std::string& value,
            const std::vector<consentry::engine::ConsentReceipt>& receipts) {
            // Noted before the assertions, which leave only this callback when they fail, so the
            // count at the end still tells how many decisions were visited.
            decided.push_back(policy);
            // The policy comes without the prefix "Policies/". Its digits are padded and the
            // value's are not: P00007 is read as 7 and has to hold V7.
            ASSERT_EQ(value, "V" + std::to_string(std::stoi(policy.substr(1)))) << policy;
            ASSERT_EQ(receipts.size(), 10u) << policy;
            for (std::size_t i = 0; i < receipts.size(); ++i) {
                EXPECT_EQ(receipts[i].policyName, policy);
                EXPECT_EQ(receipts[i].answer, "A" + std::to_string(i)) << policy << " out of order";
            }
        },
        [&](const consentry::engine::ConsentReceipt& receipt, const std::optional<std::string>& held) {
            newest.push_back(receipt.policyName);
            EXPECT_EQ(receipt.answer, "A9") << receipt.policyName << ": not the newest";
            const int number = std::stoi(receipt.policyName.substr(1));
            // Policies from P03000 up have receipts but no decision, and that is told as no value
            // rather than as an empty one.
            EXPECT_EQ(held, number < 3000 ? std::optional<std::string>("V" + std::to_string(number)) : std::nullopt);
        });
    ASSERT_TRUE(read.ok()) << read.message();
    ASSERT_EQ(decided.size(), 3000u);
    ASSERT_EQ(newest.size(), 4500u);
    EXPECT_TRUE(std::is_sorted(decided.begin(), decided.end()));
    // Being sorted as well, the list would have any repeated name next to its twin. With 4,500
    // names and no such pair, each policy was told once, also where one page ends and the next
    // begins.
    EXPECT_TRUE(std::adjacent_find(newest.begin(), newest.end()) == newest.end());
    EXPECT_TRUE(std::is_sorted(newest.begin(), newest.end()));
}

}  // namespace
}  // namespace store_tests
