// The SQLite configuration store: bytes in, the same bytes out; exact keys;
// files it does not own left alone; readers that write nothing; decisions
// that survive a kill at any instant.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <sqlite3.h>

#include "BusHelpers.h"
#include "Consentry.h"
#include "HostDoubles.h"
#include "IMessageSink.h"
#include "LocalMessage.h"
#include "PolicyEntityPayload.h"
#include "ProcessRunner.h"
#include "TempDirectory.h"
#include "consentry/engine/ConsentReceipts.h"
#include "consentry/hostkit/HostKit.h"
#include "consentry/hostkit/ThreadPoolDispatcher.h"
#include "consentry/sqlitestore/SqliteConfigurationManager.h"

namespace {

using sqlitestore::SqliteConfigurationManager;
using sqlitestore::StoreError;
using testing_host::filesIn;
using testing_host::readFile;
using testing_host::TempDirectory;
using Access = SqliteConfigurationManager::Access;
using ::testing::HasSubstr;

// The tests share one pattern: write through one store object, then look at the result through
// another connection, raw SQLite or the files themselves, so that what one object remembers cannot
// hide what is on disk. Each test gets a fresh fixture and with it an empty folder.
class SqliteStoreTest : public ::testing::Test {
protected:
    // Gives the name without creating the file. The folder's path ends in a separator, so names
    // are appended directly.
    std::string database() const { return folder.path() + "decisions.db"; }
    TempDirectory folder;
};

TEST_F(SqliteStoreTest, KeysAndValuesAreBytesKeptExactly)
{
    std::string everyByte;
    // Counts in an int, because a one-byte counter would wrap before it reached 256.
    for (int byte = 0; byte < 256; ++byte) {
        everyByte += static_cast<char>(byte);
    }
    // Keys that normalising, text decoding or C strings would merge or cut: doubled and trailing
    // slashes, bytes that are not valid UTF-8, and an embedded NUL. The explicit lengths keep the
    // NULs: "Policies/" is 9 bytes, "nul" 3, the NUL 1 and "inside" 6, which makes 19.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"Policies/x", "Allow"},
        {"Policies//x", "Deny"},
        {"Policies/x/", "Later"},
        {"Policies/\xff", std::string("\xfe\0\xc0", 3)},
        {"Policies/\xfe", "\xc3\xa4 stays two bytes"},
        {"Policies/\xc0", ""},
        {std::string("Policies/nul\0inside", 19), everyByte},
        {"Policies/" + everyByte, everyByte + everyByte},
    };
    {
        // The block closes the writing connection before the reading one opens.
        SqliteConfigurationManager store(database(), Access::ReadWrite);
        EXPECT_TRUE(store.createdDatabase());
        for (const auto& [key, value] : rows) {
            ASSERT_TRUE(store.writeValue(key, value, "").ok());
        }
    }
    // Read back by a new connection, as the next process would.
    SqliteConfigurationManager store(database(), Access::ReadOnly);
    EXPECT_FALSE(store.createdDatabase());
    for (const auto& [key, value] : rows) {
        SCOPED_TRACE(testing::PrintToString(key));
        // Starts with text in it, so that the row with the empty value shows that the output is
        // overwritten and not merely left alone.
        std::string read = "stale";
        ASSERT_EQ(store.getValue(key, read, 0), 0);
        EXPECT_EQ(read, value);
    }
    std::string read;
    EXPECT_EQ(store.getValue("Policies/nul", read, 0), 1) << "a key ends at its length, not at a NUL";
    // "Policies/x" is stored, but keys mind case. The result 1 means that the key is not there.
    EXPECT_EQ(store.getValue("Policies/X", read, 0), 1);
}

TEST_F(SqliteStoreTest, RemoveAndListingTakeExactKeys)
{
    SqliteConfigurationManager store(database(), Access::ReadWrite);
    for (const char* key :
         {"Policies/Network", "Policies/Network/Proxy", "Policies/Network/Dns", "Policies/NetworkX", "Other/Network"}) {
        ASSERT_EQ(store.setValue(key, "Allow", 0), 0);
    }
    // Removing a key leaves the keys below it, and removing one that was never there is a success
    // too.
    ASSERT_TRUE(store.removeValue("Policies/Network").ok());
    ASSERT_TRUE(store.removeValue("Policies/NeverThere").ok());
    std::vector<std::pair<std::string, std::string>> listed;
    ASSERT_TRUE(store.readPrefix("Policies/", listed).ok());
    // In byte order '/' (0x2f) comes before 'X' (0x58), so both keys below Network precede
    // NetworkX. "Other/Network" lies outside the prefix.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Policies/Network/Dns", "Allow"}, {"Policies/Network/Proxy", "Allow"}, {"Policies/NetworkX", "Allow"}};
    EXPECT_EQ(listed, expected);
}

TEST_F(SqliteStoreTest, AWriteIsSeenAtOnceByAnotherConnection)
{
    // Both connections stay open through the loop, so a reader that trusted its remembered "Allow"
    // would fail in the second round.
    SqliteConfigurationManager writer(database(), Access::ReadWrite);
    SqliteConfigurationManager reader(database(), Access::ReadOnly);
    for (const char* value : {"Allow", "Deny", "Allow"}) {
        ASSERT_EQ(writer.setValue("Policies/P", value, 0), 0);
        std::string read;
        ASSERT_EQ(reader.getValue("Policies/P", read, 0), 0);
        EXPECT_EQ(read, value);
    }
}

TEST_F(SqliteStoreTest, AReaderWritesNothing)
{
    {
        // Opening for reading succeeds although there is no file. A read then says "not there" (1)
        // and a write is refused, and neither creates anything.
        SqliteConfigurationManager missing(database(), Access::ReadOnly);
        std::string value;
        EXPECT_EQ(missing.getValue("Policies/P", value, 0), 1);
        EXPECT_EQ(missing.setValue("Policies/P", "Allow", 0), 1);
    }
    EXPECT_TRUE(filesIn(folder.path()).empty()) << "a reader created a file";

    {
        SqliteConfigurationManager writer(database(), Access::ReadWrite);
        ASSERT_EQ(writer.setValue("Policies/P", "Allow", 0), 0);
    }
    const std::string before = readFile(database());
    // The time is compared as well as the bytes: a rewrite with the same content would leave the
    // bytes equal but move the modification time.
    struct stat statusBefore {};
    ASSERT_EQ(stat(database().c_str(), &statusBefore), 0);
    {
        SqliteConfigurationManager reader(database(), Access::ReadOnly);
        std::string value;
        EXPECT_EQ(reader.getValue("Policies/P", value, 0), 0);
        EXPECT_EQ(reader.setValue("Policies/Q", "Deny", 0), 1);
        EXPECT_EQ(reader.removeValue("Policies/P").code(), consentry::engine::Status::Code::WriteFailed);
    }
    struct stat statusAfter {};
    ASSERT_EQ(stat(database().c_str(), &statusAfter), 0);
    EXPECT_EQ(readFile(database()), before);
    EXPECT_EQ(statusAfter.st_mtim.tv_nsec, statusBefore.st_mtim.tv_nsec);
    // No journal or other side file may be left next to the database.
    EXPECT_EQ(filesIn(folder.path()), std::set<std::string>{"decisions.db"});
}

TEST_F(SqliteStoreTest, FilesThatAreNotThisStoreAreRefusedAndLeftAsTheyWere)
{
    std::string randomBytes(4096, '\0');
    // The fixed seed gives the same bytes in each run, so a failure can be repeated.
    std::mt19937 random(7);
    for (char& byte : randomBytes) {
        byte = static_cast<char>(random());
    }
    // A database of another application, and one of a later schema.
    const auto makeDatabase = [&](const std::string& name, const char* sql) {
        // Plain SQLite, since the store itself would not make files of this kind.
        sqlite3* other = nullptr;
        sqlite3_open((folder.path() + name).c_str(), &other);
        sqlite3_exec(other, sql, nullptr, nullptr, nullptr);
        sqlite3_close(other);
    };
    makeDatabase("foreign.db", "CREATE TABLE bookmarks (url TEXT); INSERT INTO bookmarks VALUES ('x');");
    // It carries the application id that the tests of older schemas below also use, so the
    // version, 99, is the one reason to refuse it.
    makeDatabase("newer.db",
                 "CREATE TABLE settings (key BLOB PRIMARY KEY, value BLOB) WITHOUT ROWID;"
                 "PRAGMA application_id = 1131311993; PRAGMA user_version = 99;");
    {
        SqliteConfigurationManager good(folder.path() + "corrupt.db", Access::ReadWrite);
        // 200 values of 500 bytes come to about 100,000 bytes, so the file has many pages to
        // damage beyond the first.
        for (int i = 0; i < 200; ++i) {
            good.setValue("Policies/P" + std::to_string(i), std::string(500, 'v'), 0);
        }
    }
    std::string corrupt = readFile(folder.path() + "corrupt.db");
    // The first 4096 bytes stay as they are, so the file still begins as an SQLite database and
    // the damage shows in later pages. XOR with a value other than zero is sure to change each
    // byte it touches.
    for (std::size_t at = 4096; at < corrupt.size(); at += 1024) {
        corrupt[at] = static_cast<char>(corrupt[at] ^ 0x5a);
    }
    folder.write("corrupt.db", corrupt);
    folder.write("settings.ini", "[Policies]\nUsageStatistics=Allow\nthis line has no equals sign\n");
    folder.write("random.bin", randomBytes);
    std::filesystem::create_directory(folder.path() + "folder.db");
    // Device nodes and pipes alike; the test makes its own, and never
    // hands the machine's /dev/null to code that might replace it.
    ASSERT_EQ(mkfifo((folder.path() + "fifo").c_str(), 0600), 0);

    struct Row {
        std::string path;
        std::string reason;
    };
    const Row rows[] = {
        {folder.path() + "settings.ini", "not a database"},
        {folder.path() + "random.bin", "not a database"},
        {folder.path() + "foreign.db", "another application"},
        {folder.path() + "newer.db", "newer Consentry"},
        {folder.path() + "corrupt.db", "corrupt"},
        {folder.path() + "folder.db", "not a regular file"},
        {folder.path() + "fifo", "not a regular file"},
    };
    for (const Row& row : rows) {
        for (const Access access : {Access::ReadOnly, Access::ReadWrite}) {
            SCOPED_TRACE(row.path + (access == Access::ReadOnly ? " read-only" : " read-write"));
            const auto before = filesIn(folder.path());
            // Only regular files are read: opening the pipe for reading would block until someone
            // opened it for writing.
            const std::string bytes = std::filesystem::is_regular_file(row.path) ? readFile(row.path) : "";
            try {
                SqliteConfigurationManager store(row.path, access);
                // A reader does not check the whole file when it opens; the
                // first read that meets a damaged page says so.
                std::vector<std::pair<std::string, std::string>> values;
                if (row.reason == "corrupt" && access == Access::ReadOnly) {
                    const auto read = store.readPrefix("", values);
                    EXPECT_EQ(read.code(), consentry::engine::Status::Code::ReadFailed);
                    EXPECT_THAT(read.message(), HasSubstr(row.path));
                    EXPECT_THAT(read.message(), HasSubstr(row.reason));
                } else {
                    // Reaching this line means that the constructor did not throw, which is right
                    // only for a reader on the damaged file.
                    ADD_FAILURE() << "opened";
                }
            } catch (const StoreError& error) {
                EXPECT_THAT(error.what(), HasSubstr(row.path));
                EXPECT_THAT(error.what(), HasSubstr(row.reason));
            }
            // Compared after each attempt, so a journal or a file made in passing is blamed on the
            // row and access mode that caused it.
            EXPECT_EQ(filesIn(folder.path()), before);
            if (std::filesystem::is_regular_file(row.path)) {
                EXPECT_EQ(readFile(row.path), bytes);
            }
        }
    }
    // The name alone would not show a pipe replaced by a regular file, so its type is checked too.
    struct stat fifo {};
    ASSERT_EQ(stat((folder.path() + "fifo").c_str(), &fifo), 0);
    EXPECT_TRUE(S_ISFIFO(fifo.st_mode));
}

TEST_F(SqliteStoreTest, ManyThreadsWriteAndReadTheirOwnKeys)
{
    // One store object is shared by eight threads. Each has a key of its own, so whatever the
    // interleaving, a read must return what the same thread has just written: 8 times 25 pairs.
    SqliteConfigurationManager store(database(), Access::ReadWrite);
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                const std::string key = "Policies/T" + std::to_string(t);
                const std::string value = std::to_string(i);
                std::string read;
                // Failures are counted and checked after the join, which keeps test assertions out
                // of the threads.
                if (store.setValue(key, value, 0) != 0 || store.getValue(key, read, 0) != 0 || read != value) {
                    ++mismatches;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(SqliteStoreTest, ReceiptsAreAppendedAndNeverChanged)
{
    SqliteConfigurationManager store(database(), Access::ReadWrite);
    consentry::engine::ConsentReceipts receipts(store, "test-app", "9.9");
    consentry::engine::ConsentReceipt receipt;
    // A policy name is bytes as well, so one that is not valid UTF-8 must be found again in the
    // history.
    receipt.policyName = "Policies\xff";
    receipt.language = "de";
    receipt.textSha256 = consentry::engine::ConsentReceipt::sha256Hex("text");
    // The empty last choice checks that the list keeps its length and an empty entry when it is
    // stored and read back.
    receipt.choices = {"Allow", "Deny", ""};
    receipt.answer = "Allow";
    receipt.method = "console";
    ASSERT_TRUE(receipts.record(receipt).ok());
    // The same object is recorded again with another answer. That must add a receipt and leave the
    // first as it was.
    receipt.answer = "Deny";
    ASSERT_TRUE(receipts.record(receipt).ok());
    receipt.policyName = "Other";
    ASSERT_TRUE(receipts.record(receipt).ok());

    std::vector<consentry::engine::ConsentReceipt> found;
    // The history of one policy comes oldest first: "Allow", then "Deny". The receipt for "Other"
    // is not in it.
    ASSERT_TRUE(receipts.history("Policies\xff", found).ok());
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].answer, "Allow");
    EXPECT_EQ(found[1].answer, "Deny");
    EXPECT_EQ(found[0].choices, receipt.choices);
    EXPECT_EQ(found[0].application, "test-app");
    EXPECT_EQ(found[0].applicationVersion, "9.9");
    // Written out rather than computed, so that an error in sha256Hex cannot agree with itself.
    EXPECT_EQ(found[0].textSha256, "982d9e3eb996f559e633f4d194def3761d909f5a3b647d1a851fead67c32c9d1");
    // The test sets no time; recording fills it in, as UTC with milliseconds.
    EXPECT_THAT(found[0].time,
                ::testing::MatchesRegex(
                    "20[0-9][0-9]-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9][0-9][0-9]Z"));
    // An empty name asks for the receipts of all policies. The list is replaced, not added to: it
    // held two and now holds three.
    ASSERT_TRUE(receipts.history("", found).ok());
    EXPECT_EQ(found.size(), 3u);

    // The database itself refuses to rewrite history, whoever asks.
    sqlite3* raw = nullptr;
    // A connection that knows nothing of the store class. The refusal has to come from the
    // database file, so it holds for other programs too.
    ASSERT_EQ(sqlite3_open(database().c_str(), &raw), SQLITE_OK);
    EXPECT_NE(sqlite3_exec(raw, "UPDATE receipts SET answer = 'Allow'", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_NE(sqlite3_exec(raw, "DELETE FROM receipts", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
    ASSERT_TRUE(receipts.history("", found).ok());
    EXPECT_EQ(found.size(), 3u);
    // Removing a decision leaves its receipts.
    ASSERT_EQ(store.setValue("Policies/Other", "Deny", 0), 0);
    ASSERT_TRUE(store.removeValue("Policies/Other").ok());
    ASSERT_TRUE(receipts.history("Other", found).ok());
    EXPECT_EQ(found.size(), 1u);
}

TEST_F(SqliteStoreTest, AStoreOfTheFirstSchemaIsBroughtUpWhenOpenedForWriting)
{
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(database().c_str(), &raw), SQLITE_OK);
    // Version 1 had the settings table and no receipts. The casts matter: to SQLite a text value
    // never equals a blob, so a key inserted as text would not be found.
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TABLE settings (key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL) WITHOUT ROWID;"
                           "INSERT INTO settings VALUES (CAST('Policies/P' AS BLOB), CAST('Allow' AS BLOB));"
                           "PRAGMA application_id = 1131311993; PRAGMA user_version = 1;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
    {
        // A reader leaves it as it is, and finds no receipts.
        SqliteConfigurationManager reader(database(), Access::ReadOnly);
        // Without a receipts table the history is empty and still a success, and the reader may
        // not add the table.
        std::vector<consentry::engine::ConsentReceipt> found;
        EXPECT_TRUE(consentry::engine::ConsentReceipts(reader, "a", "1").history("", found).ok());
        EXPECT_TRUE(found.empty());
    }
    // Opening for writing is what brings the schema up. createdDatabase() stays false, since the
    // file was there before.
    SqliteConfigurationManager store(database(), Access::ReadWrite);
    EXPECT_FALSE(store.createdDatabase());
    std::string value;
    ASSERT_EQ(store.getValue("Policies/P", value, 0), 0);
    EXPECT_EQ(value, "Allow");
    consentry::engine::ConsentReceipts receipts(store, "a", "1");
    // The new table has to take a receipt, even one with none of its fields set by the caller.
    EXPECT_TRUE(receipts.record(consentry::engine::ConsentReceipt{}).ok());
    ASSERT_EQ(sqlite3_open(database().c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* version = nullptr;
    // Asked through a connection of its own, so the number comes from the file and not from the
    // store object.
    sqlite3_prepare_v2(raw, "PRAGMA user_version", -1, &version, nullptr);
    ASSERT_EQ(sqlite3_step(version), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(version, 0), SqliteConfigurationManager::schemaVersion);
    // The statement goes first: sqlite3_close refuses to close a connection that still has one.
    sqlite3_finalize(version);
    sqlite3_close(raw);
}

// Records what is posted to the asker's address.
class Asker : public consentry::SubscribedSink {
public:
    // Subscribes to the pool given here. The subscription is the last member, so it is destroyed
    // before the mutex and the list that onMessage uses.
    explicit Asker(MessageDispatcher& pool) : subscription(*this, "target://Test/Asker", &pool) {}
    // Runs on a pool thread; the lock covers the list, and the notification wakes the test waiting
    // in wait_for.
    void onMessage(boost::shared_ptr<LocalMessage> message) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        answers.push_back(boost::dynamic_pointer_cast<PolicyEntityPayload>(message->getPayload())->getPolicyValue());
        arrived.notify_all();
    }
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> answers;

private:
    consentry::ScopedSubscription subscription;
};

TEST_F(SqliteStoreTest, AnAnswerIsPostedOnlyOnceItsReceiptIsCommitted)
{
    hostkit::ThreadPoolDispatcher pool(2);
    // Makes the pool the dispatcher in use for as long as the test runs. Declared after the pool,
    // so it is undone before the pool goes.
    hostkit::ScopedDispatcher install(&pool);
    Asker asker(pool);
    // The asker's address is the sender, which is where the answer is posted. The text travels in
    // the request, and the receipt must hold its hash.
    const auto request =
        consentry::makeMessage("GetPolicyConsent", "target://Test/Asker", "event://Client/Component/UIManager",
                               boost::shared_ptr<ISerializable>(new PolicyEntityPayload("P", "the text", "")));
    {
        SqliteConfigurationManager store(database(), Access::ReadWrite);
        consentry::engine::ConsentReceipts receipts(store, "a", "1");
        EXPECT_TRUE(receipts.answer(*request, "Allow", {"Allow", "Deny"}, "fixed", "en").ok());
        std::unique_lock<std::mutex> lock(asker.mutex);
        // The condition is checked before waiting as well, so an answer delivered before this line
        // is not missed.
        ASSERT_TRUE(asker.arrived.wait_for(lock, std::chrono::seconds(10), [&] { return !asker.answers.empty(); }));
        EXPECT_EQ(asker.answers, std::vector<std::string>{"Allow"});
        std::vector<consentry::engine::ConsentReceipt> found;
        // The answer has arrived, so its receipt must already be readable here.
        receipts.history("P", found);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].textSha256, consentry::engine::ConsentReceipt::sha256Hex("the text"));
    }
    // A store that cannot take the receipt: nothing is posted.
    SqliteConfigurationManager readOnly(database(), Access::ReadOnly);
    // The same request again, over a store that refuses writes. The failure has to come back to
    // the caller with the file's name in it.
    consentry::engine::ConsentReceipts receipts(readOnly, "a", "1");
    const auto answered = receipts.answer(*request, "Deny", {"Allow", "Deny"}, "fixed", "en");
    EXPECT_EQ(answered.code(), consentry::engine::Status::Code::WriteFailed);
    EXPECT_THAT(answered.message(), HasSubstr(database()));
    // Stopped before the list is looked at, so that an answer posted by mistake cannot turn up
    // after the check.
    pool.stop();
    std::lock_guard<std::mutex> lock(asker.mutex);
    EXPECT_EQ(asker.answers, std::vector<std::string>{"Allow"});
}

// The writer is killed at random instants, mid-commit included. Every value
// it reported as written must be there, whole, and the next opener must not
// wait on anything the dead writer left.
TEST_F(SqliteStoreTest, AKilledWriterLosesNoCommittedDecisionAndLeavesNoneTorn)
{
    // The seed fixes the delays, but where a kill lands still depends on how the processes are
    // scheduled. The 40 rounds share one database file, so later writers start from what earlier
    // kills left.
    std::mt19937 random(12345);
    std::chrono::steady_clock::duration slowestReopen{};
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Carries the writer's standard output, in which it reports the writes it has finished.
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        const pid_t writer = fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            dup2(report[1], 1);
            close(report[0]);
            close(report[1]);
            const std::string file = database();
            execl(CONSENTRY_STORE_PEER_PATH, CONSENTRY_STORE_PEER_PATH, "write-forever", file.c_str(),
                  static_cast<char*>(nullptr));
            // Reached only when execl fails. _exit keeps the child from running the exit handlers
            // and flushing the buffers it copied from the test process.
            _exit(127);
        }
        // The parent's copy of the writing end must be closed, or the read loop below would never
        // see the end of the pipe.
        close(report[1]);
        // Half the rounds kill at any moment from the start, creation of the
        // file included; the others only once the writer is writing, so that
        // most kills land among commits.
        std::string reports;
        if (round % 2 == 0) {
            pollfd ready{report[0], POLLIN, 0};
            ASSERT_EQ(poll(&ready, 1, 30000), 1) << "the writer wrote nothing";
        }
        // A pause between 0 and just under 30 ms.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
        kill(writer, SIGKILL);
        int status = 0;
        waitpid(writer, &status, 0);
        // Checks that the signal ended the writer. A program that could not be started, for
        // example, would have exited by itself with 127.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself";
        char buffer[4096];
        ssize_t got;
        // What the writer put into the pipe before it died is still there. The loop ends when the
        // pipe is empty and has no writer left.
        while ((got = read(report[0], buffer, sizeof buffer)) > 0) {
            reports.append(buffer, static_cast<std::size_t>(got));
        }
        close(report[0]);
        // This run's last report for each key it wrote.
        std::map<std::string, unsigned long> reported;
        std::istringstream lines(reports);
        std::string key;
        unsigned long written = 0;
        while (lines >> key >> written) {
            reported[key] = written;
        }
        if (!std::filesystem::exists(database())) {
            continue;  // killed before it created the file
        }
        const auto opening = std::chrono::steady_clock::now();
        // A journal next to the database means that a kill may have caught a write halfway.
        if (std::filesystem::exists(database() + "-journal")) {
            // A reader leaves the interrupted write as it is, and says so.
            const std::string before = readFile(database());
            SqliteConfigurationManager reader(database(), Access::ReadOnly);
            std::string value;
            // The journal may or may not hold something to undo, so the read may succeed. If it
            // fails, the message must name the interrupted write.
            if (const auto read = reader.readValue("Policies/P0", value);
                read.code() == consentry::engine::Status::Code::ReadFailed) {
                EXPECT_THAT(read.message(), HasSubstr("interrupted write"));
            }
            EXPECT_EQ(readFile(database()), before);
        }
        // The next writer recovers it as it opens.
        {
            // Opened and closed at once. The reader that follows could not do this step, since
            // readers change nothing.
            SqliteConfigurationManager recovering(database(), Access::ReadWrite);
        }
        SqliteConfigurationManager store(database(), Access::ReadOnly);
        for (int k = 0; k < 4; ++k) {
            const std::string name = "Policies/P" + std::to_string(k);
            std::string value;
            const int result = store.getValue(name, value, 0);
            // A missing key is accepted only if the writer never reported it. A reported key that
            // is missing is a lost decision and fails below.
            if (result == 1 && reported.count(name) == 0) {
                continue;  // never written yet
            }
            ASSERT_EQ(result, 0) << name;
            // A value is a round number, a colon and 16,384 bytes. With "12:" in front the size is
            // 16,387 and the colon is at 2, so 16,387 - 2 - 1 gives 16,384. Fewer bytes would mean
            // that half a write was kept.
            const auto colon = value.find(':');
            ASSERT_NE(colon, std::string::npos) << name;
            EXPECT_EQ(value.size() - colon - 1, 16u * 1024) << name << " is torn";
            const auto last = reported.find(name);
            if (last != reported.end()) {
                // The reported write, or the one after it if that committed
                // before its report; never an older one.
                const unsigned long held = std::stoul(value.substr(0, colon));
                // If the last report was 7, then 7 or 8 may be there: the writer can be killed
                // between committing 8 and reporting it. A 6 would be a lost write.
                EXPECT_TRUE(held == last->second || held == last->second + 1)
                    << name << " holds round " << held << ", reported " << last->second;
            }
        }
        // Printed at the end for the reader of the log; no limit is checked.
        slowestReopen = std::max(slowestReopen, std::chrono::steady_clock::now() - opening);
    }
    std::cout << "slowest open and read after a kill: "
              << std::chrono::duration<double, std::milli>(slowestReopen).count() << " ms\n";
}

}  // namespace

namespace {

// Runs SQL on the database file behind the store's back.
void rawSql(const std::string& file, const std::string& sql)
{
    // Plain SQLite, so the store's own checks are passed by. The triggers in the file still apply
    // unless the SQL drops them.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    // SQLite allocates the message, so SQLite must free it; a null pointer is allowed.
    sqlite3_free(message);
    sqlite3_close(raw);
}

// Four receipts, each with its text, and a withdrawal.
void recordFour(SqliteConfigurationManager& store)
{
    consentry::engine::ConsentReceipts receipts(store, "test", "1",
                                                {"Controller", "contact@example", "EU", {{"P", "why"}}});
    // The receipts get ids 1 (P, "Allow"), 2 (Q, "Deny") and 3 (P, "Deny"); the withdrawal of Q
    // below becomes 4. The tamper cases rely on these ids and on this order.
    for (const auto& [policy, answer] :
         std::vector<std::pair<std::string, std::string>>{{"P", "Allow"}, {"Q", "Deny"}, {"P", "Deny"}}) {
        consentry::engine::ConsentReceipt receipt;
        receipt.policyName = policy;
        receipt.answer = answer;
        receipt.event = receipts.eventFor(answer);
        const std::string text = "The text of " + policy;
        receipt.textSha256 = consentry::engine::ConsentReceipt::sha256Hex(text);
        // Handing over the text keeps it beside the receipts under its hash. Receipts 1 and 3 have
        // the same text, so two texts are kept for three receipts.
        ASSERT_TRUE(receipts.record(receipt, &text).ok());
    }
    ASSERT_EQ(store.setValue("Policies/Q", "Deny", 0), 0);
    ASSERT_TRUE(receipts.withdraw("Q", "test").ok());
}

struct TamperCase {
    const char* label;
    std::string sql;          // run with the triggers dropped
    std::size_t position;     // the receipt verify names (0: a kept text)
    const char* problemPart;  // what it says
};

TEST_F(SqliteStoreTest, VerifyNamesTheFirstReceiptThatWasTamperedWith)
{
    // The triggers would stop most of the statements in the table. With them gone the rows can be
    // altered, and what is left to notice it is the chain of hashes and the hashes of the texts.
    const std::string dropTriggers =
        "DROP TRIGGER receipts_are_not_changed; DROP TRIGGER receipts_are_not_removed;"
        "DROP TRIGGER texts_are_not_changed; DROP TRIGGER texts_are_not_removed;";
    const std::string textOfP = consentry::engine::ConsentReceipt::sha256Hex("The text of P");
    // Each case names the first receipt that no longer fits. Without id 2, the old third receipt
    // stands second and its previous hash matches nothing before it, so the position is 2. The
    // swap goes through 100 because ids are unique. The inserted copy gets id 25 and the later
    // receipts 26 and 27, so it stands third; it links properly to receipt 2, but its copied
    // record hash does not fit its changed content.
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
        {"removed receipt", "DELETE FROM receipts WHERE id = 2", 2, "removed, reordered or inserted"},
        {"removed first receipt", "DELETE FROM receipts WHERE id = 1", 1, "removed, reordered or inserted"},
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
        // A new file for each case, so that the ids start at 1 again and the triggers are back.
        std::filesystem::remove(database());
        {
            SqliteConfigurationManager store(database(), Access::ReadWrite);
            recordFour(store);
        }
        if (!row.sql.empty()) {
            rawSql(database(), dropTriggers + row.sql);
        }
        // Verifying needs no write access.
        SqliteConfigurationManager store(database(), Access::ReadOnly);
        consentry::engine::ReceiptVerification result;
        ASSERT_TRUE(consentry::engine::ConsentReceipts(store, "test", "1").verify(result).ok());
        EXPECT_EQ(result.intact, row.sql.empty()) << result.problem;
        if (row.sql.empty()) {
            // Three answers and one withdrawal, over the texts of P and Q. The head is a SHA-256
            // in hexadecimal, 64 digits.
            EXPECT_EQ(result.receipts, 4u);
            EXPECT_EQ(result.texts, 2u);
            EXPECT_EQ(result.head.size(), 64u);
            // An intact chain has no position or problem to check.
            continue;
        }
        EXPECT_EQ(result.position, row.position) << result.problem;
        if (row.problemPart != nullptr) {
            EXPECT_THAT(result.problem, HasSubstr(row.problemPart));
        }
    }
}

TEST_F(SqliteStoreTest, AVersionTwoStoreIsBroughtUpKeepingAndChainingEveryReceipt)
{
    // A version 2 file built by hand: receipts without hashes, ids of their own, events or actors.
    // Its triggers are in place, so bringing it up has to cope with rows that refuse to be
    // changed. The three receipts differ in answer and method, from which the missing fields are
    // worked out.
    rawSql(database(),
           "CREATE TABLE settings (key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL) WITHOUT ROWID;"
           "CREATE TABLE receipts (id INTEGER PRIMARY KEY AUTOINCREMENT, time TEXT NOT NULL, policy BLOB NOT NULL,"
           " language BLOB NOT NULL, text_sha256 TEXT NOT NULL, choices BLOB NOT NULL, answer BLOB NOT NULL,"
           " method TEXT NOT NULL, application BLOB NOT NULL, application_version BLOB NOT NULL);"
           "CREATE INDEX receipts_by_policy ON receipts (policy, id);"
           "CREATE TRIGGER receipts_are_not_changed BEFORE UPDATE ON receipts"
           "  BEGIN SELECT RAISE(ABORT, 'consent receipts are never changed'); END;"
           "CREATE TRIGGER receipts_are_not_removed BEFORE DELETE ON receipts"
           "  BEGIN SELECT RAISE(ABORT, 'consent receipts are never removed'); END;"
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
        SqliteConfigurationManager reader(database(), Access::ReadOnly);
        // The reader has to cope with the old columns, and marks what it finds as version 2.
        std::vector<consentry::engine::ConsentReceipt> found;
        ASSERT_TRUE(reader.readReceipts("", found).ok());
        ASSERT_EQ(found.size(), 3u);
        EXPECT_EQ(found[0].recordVersion, 2);
    }
    SqliteConfigurationManager store(database(), Access::ReadWrite);
    consentry::engine::ConsentReceipts receipts(store, "test", "1");
    std::vector<consentry::engine::ConsentReceipt> found;
    ASSERT_TRUE(receipts.history("", found).ok());
    ASSERT_EQ(found.size(), 3u);
    const std::vector<std::string> answers = {"Deny", "Allow", "Prompt"};
    // Worked out from the answer: "Deny" becomes refused, "Allow" given, and "Prompt", which
    // decides nothing, dismissed.
    const std::vector<std::string> events = {"refused", "given", "dismissed"};
    // Worked out from the method: console and dialog mean a person, and fixed stays fixed.
    const std::vector<std::string> actors = {"person", "fixed", "person"};
    for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].answer, answers[i]);
        EXPECT_EQ(found[i].event, events[i]);
        EXPECT_EQ(found[i].actor, actors[i]);
        // The receipts keep the version they were recorded under, so a reader can tell that their
        // added fields were derived later.
        EXPECT_EQ(found[i].recordVersion, 2);
        EXPECT_EQ(found[i].receiptId.size(), 36u);
    }
    EXPECT_EQ(found[0].time, "2026-12-01T10:00:00.000Z");
    EXPECT_EQ(found[2].language, "de");
    // Bringing the file up also links the old receipts, each to the hash of the one before it.
    EXPECT_EQ(found[1].previousHash, found[0].recordHash);
    // The chain goes on from the migrated history.
    const std::string text = "New";
    consentry::engine::ConsentReceipt next;
    next.policyName = "P";
    next.answer = "Allow";
    next.textSha256 = consentry::engine::ConsentReceipt::sha256Hex(text);
    // Recorded after the upgrade. verify() then has to accept the three old receipts and this one
    // as a single chain of four.
    ASSERT_TRUE(receipts.record(next, &text).ok());
    consentry::engine::ReceiptVerification result;
    ASSERT_TRUE(receipts.verify(result).ok());
    EXPECT_TRUE(result.intact) << result.problem;
    EXPECT_EQ(result.receipts, 4u);
    // And the rows stay as they are from now on.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(database().c_str(), &raw), SQLITE_OK);
    // The upgraded table must refuse changes as the old one did.
    EXPECT_NE(sqlite3_exec(raw, "UPDATE receipts SET answer = x'' WHERE id = 1", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
}

}  // namespace

namespace {

// Another process holds the file past the busy timeout: a decided policy
// this store has seen still reads decided, on every thread, and no thread's
// wait adds to another's.
TEST_F(SqliteStoreTest, ALockedFileNeverReadsAsUndecided)
{
    // Short, so that the test does not wait long, but long enough to tell one timeout from two.
    const std::chrono::milliseconds timeout(400);
    SqliteConfigurationManager store(database(), Access::ReadWrite, timeout);
    // Writing counts as having seen a value: this store object never reads "Decided" before the
    // file is locked.
    ASSERT_EQ(store.setValue("Policies/Decided", "Deny", 0), 0);
    ASSERT_EQ(store.setValue("Policies/Read", "Allow", 0), 0);
    std::string value;
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(database().c_str(), &other), SQLITE_OK);
    // With a rollback journal an exclusive transaction keeps other connections from reading as
    // well as from writing, until the COMMIT below.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

    constexpr int readers = 3;
    std::vector<std::string> values(readers);
    // Starts at -1, which is neither found (0), missing (1) nor failed (2). Each thread writes to
    // its own element of these vectors.
    std::vector<int> results(readers, -1);
    std::vector<std::chrono::milliseconds> waits(readers);
    std::vector<std::thread> threads;
    for (int i = 0; i < readers; ++i) {
        threads.emplace_back([&, i] {
            const auto start = std::chrono::steady_clock::now();
            // The file stays locked beyond the timeout, so the value has to come from what the
            // store remembers.
            results[i] = store.getValue("Policies/Decided", values[i], 0);
            waits[i] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int i = 0; i < readers; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i], 0);
        EXPECT_EQ(values[i], "Deny");
        // Waits in turn would take one, two and three timeouts.
        EXPECT_LT(waits[i], timeout * 2);
    }
    // A key this store never saw cannot be answered, and says so.
    EXPECT_EQ(store.getValue("Policies/Unseen", value, 0), 2);

    // The service over it reads the decision, and asks no one.
    testing_host::RecordingDispatcher dispatcher;
    hostkit::ScopedDispatcher installDispatcher(&dispatcher);
    hostkit::ScopedConfigurationManager installStore(&store);
    Consentry::getInstance()->getPolicyValue("Decided", value);
    EXPECT_EQ(value, "Deny");
    EXPECT_EQ(Consentry::getInstance()->requestPolicyValue("Decided"), 0);
    EXPECT_TRUE(dispatcher.posts().empty());

    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    // With the lock gone, the same store object reads from the file again.
    EXPECT_EQ(store.getValue("Policies/Read", value, 0), 0);
    EXPECT_EQ(value, "Allow");
}

}  // namespace

namespace {}  // namespace

namespace {

// A reader opened before anything was stored reads what is stored later.
TEST_F(SqliteStoreTest, AReaderSeesTheStoreAppear)
{
    SqliteConfigurationManager reader(database(), Access::ReadOnly);
    std::string value;
    // Missing now, but that must not be remembered: the same reader is asked again after the file
    // appears.
    EXPECT_EQ(reader.getValue("Policies/P", value, 0), 1);
    EXPECT_FALSE(std::filesystem::exists(database())) << "a reader created the file";
    {
        SqliteConfigurationManager writer(database(), Access::ReadWrite);
        ASSERT_EQ(writer.setValue("Policies/P", "Allow", 0), 0);
    }
    EXPECT_EQ(reader.getValue("Policies/P", value, 0), 0);
    EXPECT_EQ(value, "Allow");
    std::vector<std::pair<std::string, std::string>> values;
    // The listing has to notice the new file as well, not just the reading of single keys.
    EXPECT_TRUE(reader.readPrefix("Policies/", values).ok());
    EXPECT_EQ(values.size(), 1u);
    EXPECT_NE(reader.setValue("Policies/P", "Deny", 0), 0);
}

}  // namespace

namespace {

using testing_host::runProcess;

TEST_F(SqliteStoreTest, EachReadSeesWhatAnotherProcessWroteBeforeIt)
{
    {
        // Only creates the file, so that the reader and the peer both start from an existing,
        // empty store.
        SqliteConfigurationManager creating(database(), Access::ReadWrite);
    }
    SqliteConfigurationManager reader(database(), Access::ReadOnly);
    // One line sent makes the peer write that number under the key; its reply begins with the same
    // number once it has written.
    testing_host::RunningProcess peer(CONSENTRY_STORE_PEER_PATH, {"answer", database(), "Policies/Ping"});
    std::string value;
    for (int round = 0; round < 1000; ++round) {
        // Read once before the write, so that the value is remembered.
        const int before = reader.getValue("Policies/Ping", value, 0);
        // In round 0 nothing has been written yet, so the key is missing. From then on the
        // previous round's value is there.
        ASSERT_EQ(before, round == 0 ? 1 : 0);
        ASSERT_TRUE(peer.writeLine(std::to_string(round)));
        const std::string answer = peer.nextLine();
        // Waiting for the reply puts the next read after the write, so an older value can only
        // come from what the reader remembers.
        ASSERT_EQ(answer.substr(0, answer.find(' ')), std::to_string(round)) << "the peer did not write";
        ASSERT_EQ(reader.getValue("Policies/Ping", value, 0), 0);
        ASSERT_EQ(value, std::to_string(round)) << "round " << round << " read a value older than the write";
    }
}

// What the watchers were told, in order.
struct Told {
    std::mutex mutex;
    std::condition_variable changed;
    // No value means that the key was removed.
    std::vector<std::pair<std::string, std::optional<std::string>>> changes;

    SqliteConfigurationManager::ChangeHandler handler()
    {
        // The lock and the notification let the store call this on a thread other than the one
        // that waits.
        return [this](const std::string& key, const std::optional<std::string>& value) {
            std::lock_guard<std::mutex> lock(mutex);
            changes.emplace_back(key, value);
            changed.notify_all();
        };
    }
    // Waits (a few seconds at most) until `key` has been told `count` times.
    bool waitFor(const std::string& key, std::size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Counts the notices for this key under the lock, those that came before the call
        // included. False means that the time ran out first.
        return changed.wait_for(lock, std::chrono::seconds(5), [&] {
            return static_cast<std::size_t>(std::count_if(changes.begin(), changes.end(), [&](const auto& change) {
                       return change.first == key;
                   })) >= count;
        });
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> all()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return changes;
    }
};

TEST_F(SqliteStoreTest, WatchersAreToldOnceOfEveryChangeUnderTheirPrefix)
{
    SqliteConfigurationManager store(database(), Access::ReadWrite);
    // Stored before anyone watches, so this change must not appear in the lists below.
    ASSERT_EQ(store.setValue("Policies/Old", "Allow", 0), 0);
    SqliteConfigurationManager reader(database(), Access::ReadOnly);
    Told toldReader;
    Told toldWriter;
    const auto readerWatch = reader.addWatcher("Policies/", toldReader.handler());
    // 0 would mean that no watcher was added; other numbers are what removeWatcher takes.
    ASSERT_NE(readerWatch, 0u);
    ASSERT_NE(store.addWatcher("Policies/", toldWriter.handler()), 0u);

    // Another process sets and removes; this one writes through the watched
    // store itself; a key outside the prefix is not told.
    ASSERT_EQ(runProcess(CONSENTRY_STORE_PEER_PATH, {"set", database(), "Policies/Remote", "Deny"}).exitStatus, 0);
    // Both are told before the next change, so that neither sees two changes
    // in one look (those are told in the order of their keys).
    ASSERT_TRUE(toldReader.waitFor("Policies/Remote", 1));
    ASSERT_TRUE(toldWriter.waitFor("Policies/Remote", 1));
    // Nothing waits for this change. If it were told, the full comparison below would find it.
    ASSERT_EQ(runProcess(CONSENTRY_STORE_PEER_PATH, {"set", database(), "Other/Key", "x"}).exitStatus, 0);
    ASSERT_EQ(runProcess(CONSENTRY_STORE_PEER_PATH, {"remove", database(), "Policies/Old"}).exitStatus, 0);
    ASSERT_TRUE(toldReader.waitFor("Policies/Old", 1));
    ASSERT_TRUE(toldWriter.waitFor("Policies/Old", 1));
    // A write through the watched store itself is told too, and once, like one from another
    // process.
    ASSERT_EQ(store.setValue("Policies/Local", "Allow", 0), 0);
    ASSERT_TRUE(toldReader.waitFor("Policies/Local", 1));
    ASSERT_TRUE(toldWriter.waitFor("Policies/Local", 1));

    using Change = std::pair<std::string, std::optional<std::string>>;
    const std::vector<Change> expected{
        {"Policies/Remote", "Deny"}, {"Policies/Old", std::nullopt}, {"Policies/Local", "Allow"}};
    EXPECT_EQ(toldReader.all(), expected);
    EXPECT_EQ(toldWriter.all(), expected);

    // Once removed, a watcher is told nothing more.
    reader.removeWatcher(readerWatch);
    ASSERT_EQ(store.setValue("Policies/Remote", "Allow", 0), 0);
    // The second notice for this key, after the one for the peer's "Deny". It shows that the
    // change has been told, so the removed watcher's list can be compared.
    ASSERT_TRUE(toldWriter.waitFor("Policies/Remote", 2));
    EXPECT_EQ(toldReader.all(), expected);
}

// Reads `key` until `done` holds of the result (a few seconds at most: the
// store notices another program's change within a second).
int readUntil(SqliteConfigurationManager& store, const std::string& key, std::string& value,
              const std::function<bool(int)>& done)
{
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int result = -1;
    // The comma first stores the new result and then tests it, so there is at least one read.
    // After the time limit the last result is returned as it is, and the caller's comparison fails
    // on it.
    while ((result = store.getValue(key, value, 0), !done(result)) && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return result;
}

TEST_F(SqliteStoreTest, AFileReplacedEmptiedOrRemovedUnderRunningStoresIsNoticed)
{
    SqliteConfigurationManager writer(database(), Access::ReadWrite);
    ASSERT_EQ(writer.setValue("Policies/P", "Allow", 0), 0);
    SqliteConfigurationManager reader(database(), Access::ReadOnly);
    std::string value;
    ASSERT_EQ(reader.getValue("Policies/P", value, 0), 0);

    // Replaced by another store: both read and write the new file.
    {
        // Closed by the end of the block, so the file is complete before it is moved.
        SqliteConfigurationManager other(folder.path() + "other.db", Access::ReadWrite);
        ASSERT_EQ(other.setValue("Policies/P", "Deny", 0), 0);
    }
    // The rename puts another file under the name, while connections that are already open still
    // hold the old one.
    ASSERT_EQ(std::rename((folder.path() + "other.db").c_str(), database().c_str()), 0);
    // The result alone is not enough: the old file answers 0 as well, with "Allow".
    EXPECT_EQ(readUntil(reader, "Policies/P", value, [&](int result) { return result == 0 && value == "Deny"; }), 0);
    EXPECT_EQ(value, "Deny");
    // If the writer still held the old file, this write would succeed and the reader would never
    // see it.
    ASSERT_EQ(writer.setValue("Policies/Q", "Allow", 0), 0);
    EXPECT_EQ(readUntil(reader, "Policies/Q", value, [](int result) { return result == 0; }), 0);

    // Emptied by another program: a failure that says so, no crash.
    ASSERT_EQ(truncate(database().c_str(), 0), 0);
    // An emptied file is a failure (2), not a missing key (1), since 1 would make the decisions
    // look as if they had never been made.
    EXPECT_EQ(readUntil(reader, "Policies/P", value, [](int result) { return result == 2; }), 2);
    EXPECT_THAT(reader.readValue("Policies/P", value).message(), HasSubstr("emptied"));
    // The writer does not fill the emptied file with a new store; it fails and names the same
    // cause.
    const auto written = writer.writeValue("Policies/P", "Allow", "");
    EXPECT_EQ(written.code(), consentry::engine::Status::Code::WriteFailed);
    EXPECT_THAT(written.message(), HasSubstr("emptied"));

    // Removed: the reader reads an empty store; the writer makes the file
    // again rather than write into the removed one.
    ASSERT_EQ(unlink(database().c_str()), 0);
    // A removed file, unlike an emptied one, reads as a store with nothing in it.
    EXPECT_EQ(readUntil(reader, "Policies/P", value, [](int result) { return result == 1; }), 1);
    ASSERT_TRUE(writer.writeValue("Policies/P", "Deny", "").ok());
    // A new connection has to open the file by its name, so it shows that the write went into a
    // file that can be found.
    SqliteConfigurationManager fresh(database(), Access::ReadOnly);
    ASSERT_EQ(fresh.getValue("Policies/P", value, 0), 0);
    EXPECT_EQ(value, "Deny");
    EXPECT_EQ(readUntil(reader, "Policies/P", value, [](int result) { return result == 0; }), 0);
}

TEST_F(SqliteStoreTest, AStoreInMemoryHasItsOwnConstructorAndNoNameIsMagic)
{
    SqliteConfigurationManager memory{SqliteConfigurationManager::InMemory{}};
    ASSERT_EQ(memory.setValue("Policies/P", "Allow", 0), 0);
    std::string value;
    ASSERT_EQ(memory.getValue("Policies/P", value, 0), 0);
    EXPECT_EQ(value, "Allow");
    EXPECT_EQ(memory.path(), "");

    // Names SQLite would read as memory or as a URI are files here.
    const std::string here = std::filesystem::current_path();
    std::filesystem::current_path(folder.path());
    for (const std::string name : {":memory:", "file:uri.db?mode=memory"}) {
        SCOPED_TRACE(name);
        {
            SqliteConfigurationManager named(name, Access::ReadWrite);
            ASSERT_EQ(named.setValue("Policies/P", "Deny", 0), 0);
        }
        // A database in memory would be gone once the first store closed, so reading the value
        // again shows that a file was written.
        SqliteConfigurationManager reread(name, Access::ReadOnly);
        ASSERT_EQ(reread.getValue("Policies/P", value, 0), 0);
        EXPECT_EQ(value, "Deny");
    }
    std::filesystem::current_path(here);
    // Both names exist literally, with nothing taken off as a URI scheme or query.
    EXPECT_EQ(filesIn(folder.path()), (std::set<std::string>{":memory:", "file:uri.db?mode=memory"}));
}

}  // namespace

namespace {

// Runs `work` in a child process as a user who owns none of the test's files
// (as this user when the test does not run as root, for whom the modes
// alone do), and returns what it printed.
std::string asAnotherUser(const std::function<std::string()>& work)
{
    int report[2];
    if (pipe(report) != 0) {
        return "no pipe";
    }
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        // The group goes first: after giving up root the process may no longer change it.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(3);
        }
        const std::string said = work();
        // The text is sent before the exit, and an incomplete write is turned into a failing exit
        // status.
        const bool written = write(report[1], said.data(), said.size()) == static_cast<ssize_t>(said.size());
        _exit(written ? 0 : 4);
    }
    // Without this the read loop would wait for ever, since the parent itself would still hold a
    // writing end.
    close(report[1]);
    std::string said;
    char buffer[1024];
    ssize_t got = 0;
    while ((got = read(report[0], buffer, sizeof buffer)) > 0) {
        said.append(buffer, static_cast<std::size_t>(got));
    }
    close(report[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // Any exit other than 0 gives a fixed text, which contains none of the phrases the caller
    // looks for.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? said : "the child failed";
}

// Leaves a write of `file` interrupted: a journal that the next writer must
// roll back.
void interruptAWrite(const std::string& file)
{
    // A child does this because the writing process has to die without closing its connection,
    // which would roll the write back.
    const pid_t child = fork();
    if (child == 0) {
        sqlite3* raw = nullptr;
        sqlite3_open(file.c_str(), &raw);
        // A cache of one page makes the changed pages reach the file before
        // the commit that never comes.
        sqlite3_exec(raw, "PRAGMA cache_size = 1; BEGIN; UPDATE settings SET value = randomblob(600);", nullptr,
                     nullptr, nullptr);
        // Leaves with the transaction open: no commit, no rollback, and the journal stays on disk.
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
}

struct OddState {
    const char* label;
    bool interrupted;  // a journal left by a killed writer
    bool wal;          // left in WAL mode by another program
    mode_t folderMode;
    mode_t fileMode;
    const char* reader;  // what a reader's read says
    const char* writer;  // what opening for writing says (empty: not tried)
};

TEST_F(SqliteStoreTest, OddStatesAreNamedByTheirCauseAndAReaderChangesNothing)
{
    // The same interrupted write is met under three sets of permissions, because the advice
    // depends on them: anyone may recover it, or the folder or the file is closed to the reader.
    // The row for WAL mode must stay last, since the part after the loop goes on with its
    // database.
    const OddState states[] = {
        {"interrupted write", true, false, 0777, 0666, "the store's next writer recovers", ""},
        {"interrupted write in a read-only folder", true, false, 0555, 0666,
         "only a user who may write the folder can recover", "the folder cannot take the journal"},
        {"interrupted write in a read-only file", true, false, 0777, 0444,
         "only a user who may write the database can recover", "cannot be written"},
        {"WAL mode", false, true, 0777, 0666, "the database is in WAL mode", ""},
    };
    // Lets another user pass through and list the folder, but not write to it.
    ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
    // The user changes only when the test runs as root, so only then can the folders above be in
    // the way.
    if (geteuid() == 0) {
        // The other user must reach the scratch folder: every folder above it
        // lets others through.
        for (std::filesystem::path above = std::filesystem::path(folder.path()).parent_path().parent_path();
             !above.empty(); above = above.parent_path()) {
            struct stat status {};
            if (stat(above.c_str(), &status) == 0 && (status.st_mode & S_IXOTH) == 0) {
                GTEST_SKIP() << above << " lets no other user through (a private TMPDIR): another user cannot reach "
                             << "the scratch folder to read the store there";
            }
            // The parent of the root is the root itself, so without this the loop would not end.
            if (above == above.root_path()) {
                break;
            }
        }
    }
    for (const OddState& state : states) {
        SCOPED_TRACE(state.label);
        const std::string place = folder.path() + "odd/";
        std::filesystem::remove_all(place);
        ASSERT_TRUE(std::filesystem::create_directory(place));
        const std::string file = place + "decisions.db";
        {
            SqliteConfigurationManager store(file, Access::ReadWrite);
            // Enough pages for the interrupted update to overflow its one-page cache and reach the
            // file.
            for (int i = 0; i < 200; ++i) {
                ASSERT_EQ(store.setValue("Policies/P" + std::to_string(i), std::string(500, 'v'), 0), 0);
            }
        }
        if (state.interrupted) {
            interruptAWrite(file);
            ASSERT_TRUE(std::filesystem::exists(file + "-journal"));
            // The other user must be able to read the journal, so that the modes in the table
            // alone decide what is said.
            ASSERT_EQ(chmod((file + "-journal").c_str(), 0666), 0);
        }
        if (state.wal) {
            rawSql(file, "PRAGMA journal_mode = WAL;");
        }
        // The modes come last, since a folder set to 0555 would refuse the journal and the files
        // made above.
        ASSERT_EQ(chmod(file.c_str(), state.fileMode), 0);
        ASSERT_EQ(chmod(place.c_str(), state.folderMode), 0);
        // Taken after the preparation, so a difference found later comes from the reader or the
        // writer in the child.
        const auto filesBefore = filesIn(place);
        const std::string bytesBefore = readFile(file);
        const std::string journalBefore = state.interrupted ? readFile(file + "-journal") : "";

        const std::string said = asAnotherUser([&] {
            std::string lines;
            try {
                SqliteConfigurationManager reader(file, Access::ReadOnly);
                std::string value;
                const auto read = reader.readValue("Policies/P1", value);
                // The child writes what the reader got on the first line and what the writer got
                // on the second; the parent splits them at the first line break.
                lines += std::to_string(static_cast<int>(read.code())) + " " + read.message();
            } catch (const StoreError& error) {
                lines += std::string("throws ") + error.what();
            }
            lines += "\n";
            if (*state.writer != '\0') {
                try {
                    SqliteConfigurationManager writer(file, Access::ReadWrite);
                    lines += "opened";
                } catch (const StoreError& error) {
                    lines += error.what();
                }
            }
            return lines;
        });
        const std::string readerSaid = said.substr(0, said.find('\n'));
        EXPECT_THAT(readerSaid, HasSubstr(state.reader));
        // SQLite's own words for this would send the user after the wrong cause.
        EXPECT_THAT(readerSaid, ::testing::Not(HasSubstr("attempt to write a readonly database")));
        EXPECT_THAT(said.substr(said.find('\n') + 1), HasSubstr(state.writer));
        EXPECT_EQ(filesIn(place), filesBefore);
        EXPECT_EQ(readFile(file), bytesBefore) << "the database file was changed";
        if (state.interrupted) {
            EXPECT_EQ(readFile(file + "-journal"), journalBefore);
        }
        // Write access is given back so that the next round, or the cleanup at the end, can delete
        // the folder's content.
        ASSERT_EQ(chmod(place.c_str(), 0700), 0);
        ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    }

    // A writer turns a database left in WAL mode back to a rollback
    // journal, unless another process keeps it there.
    const std::string file = folder.path() + "odd/decisions.db";
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &holder), SQLITE_OK);
    // Opening alone does not touch the file. The query makes the connection use the WAL, and it
    // keeps it in use until it is closed.
    ASSERT_EQ(sqlite3_exec(holder, "SELECT count(*) FROM settings", nullptr, nullptr, nullptr), SQLITE_OK);
    try {
        SqliteConfigurationManager writer(file, Access::ReadWrite);
        ADD_FAILURE() << "opened while another process keeps WAL mode";
    } catch (const StoreError& error) {
        EXPECT_THAT(error.what(), HasSubstr("the database is in WAL mode, and another process keeps it there"));
    }
    sqlite3_close(holder);
    // With the other connection gone the same call succeeds, and the reader below no longer finds
    // WAL mode in its way.
    SqliteConfigurationManager writer(file, Access::ReadWrite);
    ASSERT_EQ(writer.setValue("Policies/P1", "Allow", 0), 0);
    SqliteConfigurationManager reader(file, Access::ReadOnly);
    std::string value;
    EXPECT_TRUE(reader.readValue("Policies/P1", value).ok());
}

}  // namespace
