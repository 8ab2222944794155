// The SQLite store. Other processes and programs: each read sees what another process wrote
// before it, watchers are told of every change, a file replaced, emptied or removed is noticed.
#include "OpenStore.h"
#include "StoreFixture.h"

namespace store_tests {
namespace {

using testing_host::runProcess;

TEST_F(SqliteStoreTest, EachReadSeesWhatAnotherProcessWroteBeforeIt)
{
    {
        const auto creatingOpened = testing_host::openStore(database(), Access::ReadWrite);
    }
    const auto readerOpened = testing_host::openStore(database(), Access::ReadOnly);
    SqliteConfigurationManager& reader = *readerOpened;
    testing_host::RunningProcess peer(CONSENTRY_STORE_PEER_PATH, {"answer", database(), "Policies/Ping"});
    std::string value;
    for (int round = 0; round < 1000; ++round) {
        // Read once before the write, so that the value is remembered.
        const int before = reader.getValue("Policies/Ping", value, 0);
        ASSERT_EQ(before, round == 0 ? 1 : 0);
        ASSERT_TRUE(peer.writeLine(std::to_string(round)));
        const std::string answer = peer.nextLine();
        ASSERT_EQ(answer.substr(0, answer.find(' ')), std::to_string(round)) << "the peer did not write";
        ASSERT_EQ(reader.getValue("Policies/Ping", value, 0), 0);
        ASSERT_EQ(value, std::to_string(round)) << "round " << round << " read a value older than the write";
    }
}

// What the watchers were told, in order.
// What a watcher was told. Declared before the stores whose watchers write
// into it, so that they (and their threads) are gone before it is.
struct Told {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, std::optional<std::string>>> changes;
    // How often each key was told, counted as they come: a wait over a
    // burst of thousands looks up one number on each notification.
    std::map<std::string, std::size_t> counts;

    SqliteConfigurationManager::ChangeHandler handler()
    {
        return [this](const std::string& key, const std::optional<std::string>& value) {
            std::lock_guard<std::mutex> lock(mutex);
            changes.emplace_back(key, value);
            ++counts[key];
            changed.notify_all();
        };
    }
    // Waits (a few seconds at most) until `key` has been told `count` times.
    bool waitFor(const std::string& key, std::size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return counts[key] >= count; });
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> all()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return changes;
    }
};

TEST_F(SqliteStoreTest, WatchersAreToldOnceOfEveryChangeUnderTheirPrefix)
{
    Told toldReader;
    Told toldWriter;
    const auto storeOpened = testing_host::openStore(database(), Access::ReadWrite);
    SqliteConfigurationManager& store = *storeOpened;
    ASSERT_EQ(store.setValue("Policies/Old", "Allow", 0), 0);
    const auto readerOpened = testing_host::openStore(database(), Access::ReadOnly);
    SqliteConfigurationManager& reader = *readerOpened;
    const auto readerWatch = reader.addWatcher("Policies/", toldReader.handler());
    ASSERT_NE(readerWatch, 0u);
    ASSERT_NE(store.addWatcher("Policies/", toldWriter.handler()), 0u);

    // Another process sets and removes; this one writes through the watched
    // store itself; a key outside the prefix is not told.
    ASSERT_EQ(runProcess(CONSENTRY_STORE_PEER_PATH, {"set", database(), "Policies/Remote", "Deny"}).exitStatus, 0);
    // Both are told before the next change, so that neither sees two changes
    // in one look (those are told in the order of their keys).
    ASSERT_TRUE(toldReader.waitFor("Policies/Remote", 1));
    ASSERT_TRUE(toldWriter.waitFor("Policies/Remote", 1));
    ASSERT_EQ(runProcess(CONSENTRY_STORE_PEER_PATH, {"set", database(), "Other/Key", "x"}).exitStatus, 0);
    ASSERT_EQ(runProcess(CONSENTRY_STORE_PEER_PATH, {"remove", database(), "Policies/Old"}).exitStatus, 0);
    ASSERT_TRUE(toldReader.waitFor("Policies/Old", 1));
    ASSERT_TRUE(toldWriter.waitFor("Policies/Old", 1));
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
    ASSERT_TRUE(toldWriter.waitFor("Policies/Remote", 2));
    EXPECT_EQ(toldReader.all(), expected);
}

TEST_F(SqliteStoreTest, ABurstOfChangesLargerThanOneLookIsToldWholeAndOnce)
{
    Told told;
    const auto storeOpened = testing_host::openStore(database(), Access::ReadWrite);
    SqliteConfigurationManager& store = *storeOpened;
    const auto readerOpened = testing_host::openStore(database(), Access::ReadOnly);
    SqliteConfigurationManager& reader = *readerOpened;
    ASSERT_NE(reader.addWatcher("Policies/", told.handler()), 0u);
    std::vector<std::pair<std::string, std::string>> burst;
    for (int i = 0; i < 10000; ++i) {
        burst.emplace_back("Policies/P" + std::to_string(i), i % 2 ? "Deny" : "Allow");
    }
    ASSERT_TRUE(store.writeValues(burst).ok());
    ASSERT_TRUE(told.waitFor("Policies/P9999", 1));
    // Another program removes them all: the file itself notes each removal.
    rawSql(database(), "DELETE FROM settings WHERE key >= CAST('Policies/' AS BLOB)");
    ASSERT_TRUE(told.waitFor("Policies/P9999", 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // nothing more is to come

    std::map<std::string, std::vector<std::optional<std::string>>> byKey;
    for (const auto& [key, value] : told.all()) {
        byKey[key].push_back(value);
    }
    ASSERT_EQ(byKey.size(), burst.size());
    for (const auto& [key, value] : burst) {
        EXPECT_EQ(byKey[key], (std::vector<std::optional<std::string>>{value, std::nullopt})) << key;
    }
}

TEST_F(SqliteStoreTest, AWatcherOfAnOlderStoreReadOnlyIsToldToo)
{
    {
        const auto creatingOpened = testing_host::openStore(database(), Access::ReadWrite);
        SqliteConfigurationManager& creating = *creatingOpened;
        ASSERT_EQ(creating.setValue("Policies/Old", "Allow", 0), 0);
    }
    // As the previous schema left it: no numbered changes.
    rawSql(database(),
           "DROP TRIGGER settings_insert_noted; DROP TRIGGER settings_update_noted;"
           " DROP TRIGGER settings_delete_noted; DROP TABLE changes; PRAGMA user_version = 5;");
    Told told;
    const auto readerOpened = testing_host::openStore(database(), Access::ReadOnly);
    SqliteConfigurationManager& reader = *readerOpened;
    ASSERT_NE(reader.addWatcher("Policies/", told.handler()), 0u);
    rawSql(database(),
           "INSERT INTO settings (key, value) VALUES (CAST('Policies/New' AS BLOB), CAST('Deny' AS BLOB));"
           " DELETE FROM settings WHERE key = CAST('Policies/Old' AS BLOB);");
    ASSERT_TRUE(told.waitFor("Policies/Old", 1));
    ASSERT_TRUE(told.waitFor("Policies/New", 1));
    using Change = std::pair<std::string, std::optional<std::string>>;
    EXPECT_EQ(told.all(), (std::vector<Change>{{"Policies/New", "Deny"}, {"Policies/Old", std::nullopt}}));
}

TEST_F(SqliteStoreTest, AWatcherOfAReplacedFileIsToldWhatTheNewFileHolds)
{
    Told told;
    const auto writerOpened = testing_host::openStore(database(), Access::ReadWrite);
    SqliteConfigurationManager& writer = *writerOpened;
    ASSERT_EQ(writer.setValue("Policies/P", "Allow", 0), 0);
    ASSERT_EQ(writer.setValue("Policies/P", "Deny", 0), 0);
    const auto readerOpened = testing_host::openStore(database(), Access::ReadOnly);
    SqliteConfigurationManager& reader = *readerOpened;
    ASSERT_NE(reader.addWatcher("Policies/", told.handler()), 0u);
    {
        // The new file's changes are numbered on from where the old one's
        // stood, but R's number is one the watcher had seen: another file's
        // numbers are not taken for this one's.
        const auto otherOpened = testing_host::openStore(folder.path() + "other.db", Access::ReadWrite);
        SqliteConfigurationManager& other = *otherOpened;
        ASSERT_EQ(other.setValue("Policies/R", "Allow", 0), 0);
        ASSERT_EQ(other.setValue("Policies/P", "Allow", 0), 0);
        ASSERT_EQ(other.setValue("Policies/P", "Deny", 0), 0);
    }
    ASSERT_EQ(std::rename((folder.path() + "other.db").c_str(), database().c_str()), 0);
    ASSERT_TRUE(told.waitFor("Policies/R", 1));
    ASSERT_TRUE(told.waitFor("Policies/P", 1));
    // And what is written to the new file from here on.
    ASSERT_EQ(writer.setValue("Policies/S", "Deny", 0), 0);
    ASSERT_TRUE(told.waitFor("Policies/S", 1));
    using Change = std::pair<std::string, std::optional<std::string>>;
    EXPECT_EQ(told.all(),
              (std::vector<Change>{{"Policies/P", "Deny"}, {"Policies/R", "Allow"}, {"Policies/S", "Deny"}}));
}

TEST_F(SqliteStoreTest, AWalkThatPausesHoldsOffNoWriterAndCoversWhatWasThereWhenItBegan)
{
    const auto storeOpened = testing_host::openStore(database(), Access::ReadWrite);
    SqliteConfigurationManager& store = *storeOpened;
    consentry::engine::ConsentReceipts ledger(store.ledger(), "tests", "1");
    std::vector<std::pair<std::string, std::string>> values;
    for (int i = 0; i < 5000; ++i) {
        values.emplace_back("Policies/P" + std::to_string(100000 + i), "Allow");
    }
    ASSERT_TRUE(store.writeValues(values).ok());
    const std::string text = "May we?\n";
    const auto record = [&] {
        consentry::engine::ConsentReceipt receipt;
        receipt.policyName = "P";
        receipt.language = "en";
        receipt.textSha256 = consentry::engine::ConsentReceipt::sha256Hex(text);
        receipt.choices = {"Allow", "Deny"};
        receipt.event = "given";
        receipt.answer = "Allow";
        receipt.actor = receipt.method = "fixed";
        return ledger.record(receipt, &text).ok();
    };
    for (int i = 0; i < 2000; ++i) {
        ASSERT_TRUE(record());
    }

    // While each walk stands at its first row (as a pager left open
    // would), another process writes, and the walker itself reads and
    // writes: none of them waits for the walk.
    const auto writesMeanwhile = [&](const std::string& key) {
        EXPECT_EQ(runProcess(CONSENTRY_STORE_PEER_PATH, {"set", database(), key, "Deny"}).exitStatus, 0);
        std::string value;
        EXPECT_EQ(store.getValue(key, value, 0), 0);
        EXPECT_TRUE(record());
    };
    std::size_t walked = 0;
    ASSERT_TRUE(store
                    .walkPrefix("Policies/",
                                [&](const std::string& key, const consentry::engine::StoredValue& stored) {
                                    if (walked++ == 0) {
                                        writesMeanwhile("Policies/Q");
                                    }
                                    EXPECT_EQ(stored.value, key == "Policies/Q" ? "Deny" : "Allow") << key;
                                    return true;
                                })
                    .ok());
    EXPECT_EQ(walked, values.size() + 1) << "a key written before its page was read is in it";

    std::size_t receipts = 0;
    std::vector<std::pair<std::string, std::string>> texts;
    ASSERT_TRUE(store.ledger()
                    .walkReceiptsAndTexts(texts,
                                          [&](const consentry::engine::ConsentReceipt&) {
                                              if (receipts++ == 0) {
                                                  writesMeanwhile("Policies/R");
                                              }
                                              return true;
                                          })
                    .ok());
    EXPECT_EQ(receipts, 2001u) << "the receipts there when the walk began, no more";
    EXPECT_EQ(texts.size(), 1u);
}

// Reads `key` until `done` holds of the result (a few seconds at most: the
// store notices another program's change within a second).
int readUntil(SqliteConfigurationManager& store, const std::string& key, std::string& value,
              const std::function<bool(int)>& done)
{
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int result = -1;
    while ((result = store.getValue(key, value, 0), !done(result)) && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return result;
}

TEST_F(SqliteStoreTest, AFileReplacedEmptiedOrRemovedUnderRunningStoresIsNoticed)
{
    const auto writerOpened = testing_host::openStore(database(), Access::ReadWrite);
    SqliteConfigurationManager& writer = *writerOpened;
    ASSERT_EQ(writer.setValue("Policies/P", "Allow", 0), 0);
    const auto readerOpened = testing_host::openStore(database(), Access::ReadOnly);
    SqliteConfigurationManager& reader = *readerOpened;
    std::string value;
    ASSERT_EQ(reader.getValue("Policies/P", value, 0), 0);

    // Replaced by another store: both read and write the new file.
    {
        const auto otherOpened = testing_host::openStore(folder.path() + "other.db", Access::ReadWrite);
        SqliteConfigurationManager& other = *otherOpened;
        ASSERT_EQ(other.setValue("Policies/P", "Deny", 0), 0);
    }
    ASSERT_EQ(std::rename((folder.path() + "other.db").c_str(), database().c_str()), 0);
    EXPECT_EQ(readUntil(reader, "Policies/P", value, [&](int result) { return result == 0 && value == "Deny"; }), 0);
    EXPECT_EQ(value, "Deny");
    ASSERT_EQ(writer.setValue("Policies/Q", "Allow", 0), 0);
    EXPECT_EQ(readUntil(reader, "Policies/Q", value, [](int result) { return result == 0; }), 0);

    // Emptied by another program: a failure that says so, no crash.
    ASSERT_EQ(truncate(database().c_str(), 0), 0);
    EXPECT_EQ(readUntil(reader, "Policies/P", value, [](int result) { return result == 2; }), 2);
    EXPECT_THAT(reader.readValue("Policies/P", value).message(), HasSubstr("emptied"));
    const auto written = writer.writeValue("Policies/P", "Allow", "");
    EXPECT_EQ(written.code(), consentry::engine::Status::Code::WriteFailed);
    EXPECT_THAT(written.message(), HasSubstr("emptied"));

    // Removed: the reader reads an empty store; the writer makes the file
    // again rather than write into the removed one.
    ASSERT_EQ(unlink(database().c_str()), 0);
    EXPECT_EQ(readUntil(reader, "Policies/P", value, [](int result) { return result == 1; }), 1);
    ASSERT_TRUE(writer.writeValue("Policies/P", "Deny", "").ok());
    const auto freshOpened = testing_host::openStore(database(), Access::ReadOnly);
    SqliteConfigurationManager& fresh = *freshOpened;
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
            const auto namedOpened = testing_host::openStore(name, Access::ReadWrite);
            SqliteConfigurationManager& named = *namedOpened;
            ASSERT_EQ(named.setValue("Policies/P", "Deny", 0), 0);
        }
        const auto rereadOpened = testing_host::openStore(name, Access::ReadOnly);
        SqliteConfigurationManager& reread = *rereadOpened;
        ASSERT_EQ(reread.getValue("Policies/P", value, 0), 0);
        EXPECT_EQ(value, "Deny");
    }
    std::filesystem::current_path(here);
    EXPECT_EQ(filesIn(folder.path()), (std::set<std::string>{":memory:", "file:uri.db?mode=memory"}));
}

}  // namespace
}  // namespace store_tests
