// The SQLite store. Values: bytes in, the same bytes out; exact keys; files it does not own left
// alone; readers that write nothing; decisions that survive a kill at any instant and a lock
// held past the limit.
#include "OpenStore.h"
#include "StoreFixture.h"

namespace store_tests {
namespace {

// The rows differ from one another in ways that a store treating keys as paths, text or C strings
// would lose: a doubled or trailing slash, bytes that are not valid UTF-8, a NUL in the middle,
// all 256 byte values. They are written through one connection and compared through a second, so
// the check covers what reached the file.
TEST_F(SqliteStoreTest, KeysAndValuesAreBytesKeptExactly)
{
    std::string everyByte;
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // never end.
    for (int byte = 0; byte < 256; ++byte) {
        everyByte += static_cast<char>(byte);
    }
    // Strings with a NUL inside need an explicit length, or they would be cut at the NUL:
    // "\xfe\0\xc0" is 3 bytes, and "Policies/nul\0inside" is 9 + 3 + 1 + 6 = 19.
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
        // The handle lives only in this block, so the writer is gone before the read-only open
        // below.
        const auto storeOpened = testing_host::openStore(database(), Access::ReadWrite);
        SqliteConfigurationManager& store = *storeOpened;
        EXPECT_TRUE(store.createdDatabase());
        for (const auto& [key, value] : rows) {
            ASSERT_TRUE(store.writeValue(key, value, "").ok());
        }
    }
    // Read back by a new connection, as the next process would.
    const auto storeOpened = testing_host::openStore(database(), Access::ReadOnly);
    SqliteConfigurationManager& store = *storeOpened;
    EXPECT_FALSE(store.createdDatabase());
    for (const auto& [key, value] : rows) {
        SCOPED_TRACE(testing::PrintToString(key));
        // Starts non-empty so that the row with an empty value passes only if getValue really
        // overwrites the string.
        std::string read = "stale";
        ASSERT_EQ(store.getValue(key, read, 0), 0);
        EXPECT_EQ(read, value);
    }
    std::string read;
    EXPECT_EQ(store.getValue("Policies/nul", read, 0), 1) << "a key ends at its length, not at a NUL";
    // Differs from the stored "Policies/x" only in case, so a case-blind lookup would return 0
    // here.
    EXPECT_EQ(store.getValue("Policies/X", read, 0), 1);
}

// "Policies/Network" is a key and also the beginning of three others. Removing it must take
// neither the two keys below it nor "Policies/NetworkX", which merely continues the name.
TEST_F(SqliteStoreTest, RemoveAndListingTakeExactKeys)
{
    const auto storeOpened = testing_host::openStore(database(), Access::ReadWrite);
    SqliteConfigurationManager& store = *storeOpened;
    for (const char* key :
         {"Policies/Network", "Policies/Network/Proxy", "Policies/Network/Dns", "Policies/NetworkX", "Other/Network"}) {
        ASSERT_EQ(store.setValue(key, "Allow", 0), 0);
    }
    ASSERT_TRUE(store.removeValue("Policies/Network").ok());
    // Removing a key that was never stored counts as success, so callers need not check for it
    // first.
    ASSERT_TRUE(store.removeValue("Policies/NeverThere").ok());
    std::vector<std::pair<std::string, std::string>> listed;
    ASSERT_TRUE(store.readPrefix("Policies/", listed).ok());
    // Vectors compare in order, so this also fixes the listing order as that of the bytes: Dns
    // comes before Proxy though it was written later, and '/' (0x2f) sorts before 'X' (0x58).
    // "Other/Network" lies outside the prefix.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Policies/Network/Dns", "Allow"}, {"Policies/Network/Proxy", "Allow"}, {"Policies/NetworkX", "Allow"}};
    EXPECT_EQ(listed, expected);
}

TEST_F(SqliteStoreTest, AWriteIsSeenAtOnceByAnotherConnection)
{
    const auto writerOpened = testing_host::openStore(database(), Access::ReadWrite);
    SqliteConfigurationManager& writer = *writerOpened;
    const auto readerOpened = testing_host::openStore(database(), Access::ReadOnly);
    SqliteConfigurationManager& reader = *readerOpened;
    // Both connections stay open throughout, and the values alternate so that a reader holding on
    // to its previous answer is caught: after the third write it would still say "Deny". There is
    // no retry or pause between the write and the read.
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
        const auto missingOpened = testing_host::openStore(database(), Access::ReadOnly);
        SqliteConfigurationManager& missing = *missingOpened;
        std::string value;
        // Opening a missing file read-only succeeds and the store then reads as empty: 1 means no
        // such key. The refused write on the next line returns 1 as well, so only the folder check
        // after this block shows that nothing was created.
        EXPECT_EQ(missing.getValue("Policies/P", value, 0), 1);
        EXPECT_EQ(missing.setValue("Policies/P", "Allow", 0), 1);
    }
    EXPECT_TRUE(filesIn(folder.path()).empty()) << "a reader created a file";

    {
        const auto writerOpened = testing_host::openStore(database(), Access::ReadWrite);
        SqliteConfigurationManager& writer = *writerOpened;
        ASSERT_EQ(writer.setValue("Policies/P", "Allow", 0), 0);
    }
    // The snapshot is taken after the writer's block has ended, so nothing the writer does while
    // closing can be mistaken for the reader's doing.
    const std::string before = readFile(database());
    struct stat statusBefore {};
    ASSERT_EQ(stat(database().c_str(), &statusBefore), 0);
    {
        const auto readerOpened = testing_host::openStore(database(), Access::ReadOnly);
        SqliteConfigurationManager& reader = *readerOpened;
        std::string value;
        EXPECT_EQ(reader.getValue("Policies/P", value, 0), 0);
        EXPECT_EQ(reader.setValue("Policies/Q", "Deny", 0), 1);
        EXPECT_EQ(reader.removeValue("Policies/P").code(), consentry::engine::Status::Code::WriteFailed);
    }
    struct stat statusAfter {};
    ASSERT_EQ(stat(database().c_str(), &statusAfter), 0);
    EXPECT_EQ(readFile(database()), before);
    EXPECT_EQ(statusAfter.st_mtim.tv_nsec, statusBefore.st_mtim.tv_nsec);
    // The database must be the only name in the folder; a journal or other side file left by the
    // reader would show up as a second one.
    EXPECT_EQ(filesIn(folder.path()), std::set<std::string>{"decisions.db"});
}

// All the files are prepared first, then each is opened once read-only and once read-write. Every
// attempt must name the path and a reason, and must leave both the folder listing and the file's
// bytes unchanged.
TEST_F(SqliteStoreTest, FilesThatAreNotThisStoreAreRefusedAndLeftAsTheyWere)
{
    std::string randomBytes(4096, '\0');
    // The fixed seed gives the same 4096 bytes on every run, so a failure can be repeated.
    std::mt19937 random(7);
    for (char& byte : randomBytes) {
        byte = static_cast<char>(random());
    }
    // A database of another application, and one of a later schema.
    const auto makeDatabase = [&](const std::string& name, const char* sql) {
        // These databases are made with plain SQLite calls, so the store's own code has no part in
        // their contents.
        sqlite3* other = nullptr;
        sqlite3_open((folder.path() + name).c_str(), &other);
        sqlite3_exec(other, sql, nullptr, nullptr, nullptr);
        sqlite3_close(other);
    };
    // This one sets no application_id and so keeps SQLite's default of 0. The next one sets it,
    // and has a user_version of 99.
    makeDatabase("foreign.db", "CREATE TABLE bookmarks (url TEXT); INSERT INTO bookmarks VALUES ('x');");
    makeDatabase("newer.db",
                 "CREATE TABLE settings (key BLOB PRIMARY KEY, value BLOB) WITHOUT ROWID;"
                 "PRAGMA application_id = 1131311993; PRAGMA user_version = 99;");
    {
        const auto goodOpened = testing_host::openStore(folder.path() + "corrupt.db", Access::ReadWrite);
        SqliteConfigurationManager& good = *goodOpened;
        // 200 values of 500 bytes make at least 100,000 bytes, which leaves plenty of file beyond
        // the first 4096 bytes to damage.
        for (int i = 0; i < 200; ++i) {
            good.setValue("Policies/P" + std::to_string(i), std::string(500, 'v'), 0);
        }
    }
    std::string corrupt = readFile(folder.path() + "corrupt.db");
    // The first 4096 bytes stay whole, SQLite's 100-byte header among them, so the file still
    // looks like a database. From there one byte in every 1024 is changed (4096, 5120, 6144 and so
    // on); XOR with a non-zero number can never leave a byte as it was.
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
    // The reason is text the error message must contain. "corrupt" also serves as a marker: the
    // loop compares against it to pick out the one row that may open read-only.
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
            // The listing and bytes are taken anew for each attempt, so a change is blamed on the
            // open that made it.
            const auto before = filesIn(folder.path());
            // Only regular files are read, because reading the pipe would block and a folder has
            // no bytes to compare.
            const std::string bytes = std::filesystem::is_regular_file(row.path) ? readFile(row.path) : "";
            consentry::engine::Status status;
            const auto store = SqliteConfigurationManager::open(row.path, access, status);
            if (store != nullptr) {
                // A reader does not check the whole file when it opens; the
                // first read that meets a damaged page says so.
                std::vector<std::pair<std::string, std::string>> values;
                if (row.reason == "corrupt" && access == Access::ReadOnly) {
                    // An empty prefix matches every key, so the read goes through the whole table
                    // and has to meet the damaged pages.
                    const auto read = store->readPrefix("", values);
                    EXPECT_EQ(read.code(), consentry::engine::Status::Code::ReadFailed);
                    EXPECT_THAT(read.message(), HasSubstr(row.path));
                    EXPECT_THAT(read.message(), HasSubstr(row.reason));
                } else {
                    ADD_FAILURE() << "opened";
                }
            } else {
                // The code follows the access that was asked for, not the kind of file: the same
                // refusal is ReadFailed for a reader and WriteFailed for a writer.
                EXPECT_EQ(status.code(), access == Access::ReadOnly ? consentry::engine::Status::Code::ReadFailed
                                                                    : consentry::engine::Status::Code::WriteFailed);
                EXPECT_THAT(status.message(), HasSubstr(row.path));
                EXPECT_THAT(status.message(), HasSubstr(row.reason));
            }
            EXPECT_EQ(filesIn(folder.path()), before);
            if (std::filesystem::is_regular_file(row.path)) {
                EXPECT_EQ(readFile(row.path), bytes);
            }
        }
    }
    // The listings compare names only. A pipe replaced by a regular file of the same name would
    // pass them, so its type is checked here.
    struct stat fifo {};
    ASSERT_EQ(stat((folder.path() + "fifo").c_str(), &fifo), 0);
    EXPECT_TRUE(S_ISFIFO(fifo.st_mode));
}

TEST_F(SqliteStoreTest, ManyThreadsWriteAndReadTheirOwnKeys)
{
    const auto storeOpened = testing_host::openStore(database(), Access::ReadWrite);
    SqliteConfigurationManager& store = *storeOpened;
    std::vector<std::thread> threads;
    // Each thread adds its failures here and the total is checked once after the joins; it is
    // atomic because all eight may add at the same moment.
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it while the threads run. The rest may
        // be captured by reference, since the threads are joined before those objects go away.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                const std::string key = "Policies/T" + std::to_string(t);
                const std::string value = std::to_string(i);
                std::string read;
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

// A read that may not wait, on a thread while another writes: when it cannot
// have the connection it answers what was last committed, which the writer
// is changing meanwhile (a data race under ThreadSanitizer when that memory
// was the connection's own).
TEST_F(SqliteStoreTest, AReadThatMayNotWaitAnswersTheLastCommitWhileAnotherThreadWrites)
{
    const auto storeOpened = testing_host::openStore(database(), Access::ReadWrite);
    SqliteConfigurationManager& store = *storeOpened;
    // Stored before the writer starts, so there is a committed value to answer with from the very
    // first read.
    ASSERT_EQ(store.setValue("Policies/Shared", "Allow", 0), 0);
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        for (int i = 0; i < 400; ++i) {
            store.setValue("Policies/Shared", i % 2 == 0 ? "Deny" : "Allow", 0);
        }
        writing = false;
    });
    int reads = 0;
    int answered = 0;
    std::set<std::string> seen;
    // How many reads fit in depends on scheduling, so the test compares answered with reads
    // instead of expecting a fixed number.
    while (writing) {
        consentry::engine::StoredValue stored;
        ++reads;
        if (store.readStoredValueNow("Policies/Shared", stored).ok()) {
            ++answered;
            seen.insert(stored.value);
        }
    }
    writer.join();
    EXPECT_EQ(answered, reads);
    // Only two values are ever written to this key, so any other string is a mixture or a damaged
    // copy.
    for (const std::string& value : seen) {
        EXPECT_TRUE(value == "Allow" || value == "Deny") << value;
    }
}

// The writer is killed at random instants, mid-commit included. Every value
// it reported as written must be there, whole, and the next opener must not
// wait on anything the dead writer left.
TEST_F(SqliteStoreTest, AKilledWriterLosesNoCommittedDecisionAndLeavesNoneTorn)
{
    // The seed fixes the sequence of delays; where each kill lands in the writer's work still
    // depends on scheduling.
    std::mt19937 random(12345);
    std::chrono::steady_clock::duration slowestReopen{};
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        const pid_t writer = fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            // The peer reports on its standard output, which becomes the pipe. Both original
            // descriptors are then closed, so descriptor 1 is the child's only hold on it.
            dup2(report[1], 1);
            close(report[0]);
            close(report[1]);
            const std::string file = database();
            execl(CONSENTRY_STORE_PEER_PATH, CONSENTRY_STORE_PEER_PATH, "write-forever", file.c_str(),
                  static_cast<char*>(nullptr));
            // Reached only if execl fails. _exit skips the exit handlers and the buffered output
            // that the child copied from the test process.
            _exit(127);
        }
        // A pipe reports its end only when every write end is closed. If the parent kept this one,
        // the read loop after the kill would never finish.
        close(report[1]);
        // Half the rounds kill at any moment from the start, creation of the
        // file included; the others only once the writer is writing, so that
        // most kills land among commits.
        std::string reports;
        if (round % 2 == 0) {
            // Waits up to 30 seconds for the first report but takes nothing out of the pipe; the
            // bytes are collected after the kill.
            pollfd ready{report[0], POLLIN, 0};
            ASSERT_EQ(poll(&ready, 1, 30000), 1) << "the writer wrote nothing";
        }
        // Between 0 and 29,999 microseconds, so just under 30 ms at most.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
        kill(writer, SIGKILL);
        int status = 0;
        // Once this returns the writer has ended, so neither the pipe nor the database can change
        // any more through it.
        waitpid(writer, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself";
        char buffer[4096];
        ssize_t got;
        while ((got = read(report[0], buffer, sizeof buffer)) > 0) {
            reports.append(buffer, static_cast<std::size_t>(got));
        }
        close(report[0]);
        // This run's last report for each key it wrote.
        std::map<std::string, unsigned long> reported;
        std::istringstream lines(reports);
        std::string key;
        unsigned long written = 0;
        // Reports come as pairs of key and number. A later pair overwrites an earlier one for the
        // same key, and a last key whose number is missing ends the loop without being counted.
        while (lines >> key >> written) {
            reported[key] = written;
        }
        if (!std::filesystem::exists(database())) {
            continue;  // killed before it created the file
        }
        // The time covers the reader's check, the recovery and the reads of all four keys. The
        // slowest round is printed at the end and not held to a limit.
        const auto opening = std::chrono::steady_clock::now();
        if (std::filesystem::exists(database() + "-journal")) {
            // A reader leaves the interrupted write as it is, and says so.
            const std::string before = readFile(database());
            const auto readerOpened = testing_host::openStore(database(), Access::ReadOnly);
            SqliteConfigurationManager& reader = *readerOpened;
            std::string value;
            // The read may also succeed, because a leftover journal does not always hold something
            // to roll back. Only a ReadFailed has to give the reason.
            if (const auto read = reader.readValue("Policies/P0", value);
                read.code() == consentry::engine::Status::Code::ReadFailed) {
                EXPECT_THAT(read.message(), HasSubstr("interrupted write"));
            }
            EXPECT_EQ(readFile(database()), before);
        }
        // The next writer recovers it as it opens.
        {
            // Opened and released at once. It must come before the read-only open below, since a
            // reader does not roll back an interrupted write.
            const auto recoveringOpened = testing_host::openStore(database(), Access::ReadWrite);
        }
        const auto storeOpened = testing_host::openStore(database(), Access::ReadOnly);
        SqliteConfigurationManager& store = *storeOpened;
        for (int k = 0; k < 4; ++k) {
            const std::string name = "Policies/P" + std::to_string(k);
            std::string value;
            const int result = store.getValue(name, value, 0);
            // Absent is acceptable only for a key without a report. An absent key that was
            // reported is a lost commit and fails the assertion that follows.
            if (result == 1 && reported.count(name) == 0) {
                continue;  // never written yet
            }
            ASSERT_EQ(result, 0) << name;
            const auto colon = value.find(':');
            ASSERT_NE(colon, std::string::npos) << name;
            // A value is a number, a colon and 16,384 bytes. With "12:" in front the size is
            // 16,387 and the colon is at 2, so 16,387 - 2 - 1 = 16,384.
            EXPECT_EQ(value.size() - colon - 1, 16u * 1024) << name << " is torn";
            // A key not reported in this round may still hold a value from an earlier one, because
            // the file is kept between rounds; then only its wholeness is checked.
            const auto last = reported.find(name);
            if (last != reported.end()) {
                // The reported write, or the one after it if that committed
                // before its report; never an older one.
                const unsigned long held = std::stoul(value.substr(0, colon));
                // With 41 reported, 41 and 42 pass, while 40 would mean that a reported commit was
                // lost.
                EXPECT_TRUE(held == last->second || held == last->second + 1)
                    << name << " holds round " << held << ", reported " << last->second;
            }
        }
        slowestReopen = std::max(slowestReopen, std::chrono::steady_clock::now() - opening);
    }
    std::cout << "slowest open and read after a kill: "
              << std::chrono::duration<double, std::milli>(slowestReopen).count() << " ms\n";
}

// Another process holds the file past the busy timeout: a decided policy
// this store has seen still reads decided, on every thread, and no thread's
// wait adds to another's.
TEST_F(SqliteStoreTest, ALockedFileNeverReadsAsUndecided)
{
    const std::chrono::milliseconds timeout(400);
    const auto storeOpened = testing_host::openStore(database(), Access::ReadWrite, timeout);
    SqliteConfigurationManager& store = *storeOpened;
    // Both keys are stored before the lock is taken, because under the lock the store can answer
    // only for keys it has already seen.
    ASSERT_EQ(store.setValue("Policies/Decided", "Deny", 0), 0);
    ASSERT_EQ(store.setValue("Policies/Read", "Allow", 0), 0);
    std::string value;
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(database().c_str(), &other), SQLITE_OK);
    // EXCLUSIVE takes the lock at once and not at the first write, so it is in place before the
    // readers start.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

    constexpr int readers = 3;
    std::vector<std::string> values(readers);
    // -1 is none of the results expected here, so a thread that never stored its answer is
    // noticed. The vectors are sized beforehand and each thread touches only its own element, so
    // they need no mutex.
    std::vector<int> results(readers, -1);
    std::vector<std::chrono::milliseconds> waits(readers);
    std::vector<std::thread> threads;
    for (int i = 0; i < readers; ++i) {
        threads.emplace_back([&, i] {
            const auto start = std::chrono::steady_clock::now();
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
    // Declared after the dispatcher and the store they are given, so both installers are destroyed
    // before them.
    consentry::hostkit::ScopedDispatcher installDispatcher(&dispatcher);
    consentry::hostkit::ScopedConfigurationManager installStore(&store);
    Consentry::getInstance()->getPolicyValue("Decided", value);
    EXPECT_EQ(value, "Deny");
    EXPECT_EQ(Consentry::getInstance()->requestPolicyValue("Decided"), 0);
    // A request for an undecided policy would go out through the dispatcher; none may, because the
    // decision is known even under the lock.
    EXPECT_TRUE(dispatcher.posts().empty());

    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    // The same store object reads again after the lock is gone, so the timeouts left no lasting
    // failure behind.
    EXPECT_EQ(store.getValue("Policies/Read", value, 0), 0);
    EXPECT_EQ(value, "Allow");
}

// A reader opened before anything was stored reads what is stored later.
TEST_F(SqliteStoreTest, AReaderSeesTheStoreAppear)
{
    const auto readerOpened = testing_host::openStore(database(), Access::ReadOnly);
    SqliteConfigurationManager& reader = *readerOpened;
    std::string value;
    EXPECT_EQ(reader.getValue("Policies/P", value, 0), 1);
    EXPECT_FALSE(std::filesystem::exists(database())) << "a reader created the file";
    {
        const auto writerOpened = testing_host::openStore(database(), Access::ReadWrite);
        SqliteConfigurationManager& writer = *writerOpened;
        ASSERT_EQ(writer.setValue("Policies/P", "Allow", 0), 0);
    }
    // This is the reader opened before the file existed; it is not reopened, so it has to notice
    // the file by itself.
    EXPECT_EQ(reader.getValue("Policies/P", value, 0), 0);
    EXPECT_EQ(value, "Allow");
    std::vector<std::pair<std::string, std::string>> values;
    EXPECT_TRUE(reader.readPrefix("Policies/", values).ok());
    EXPECT_EQ(values.size(), 1u);
    // It stays a reader after the file has appeared: the write is still refused.
    EXPECT_NE(reader.setValue("Policies/P", "Deny", 0), 0);
}

}  // namespace
}  // namespace store_tests
