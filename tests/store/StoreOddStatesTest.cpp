// The SQLite store. Odd states of the file, each named by its cause, and a reader that changes
// nothing, read as another user.
#include "OpenStore.h"
#include "StoreFixture.h"

namespace store_tests {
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
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(3);
        }
        const std::string said = work();
        const bool written = write(report[1], said.data(), said.size()) == static_cast<ssize_t>(said.size());
        _exit(written ? 0 : 4);
    }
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
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? said : "the child failed";
}

// Leaves a write of `file` interrupted: a journal that the next writer must
// roll back.
void interruptAWrite(const std::string& file)
{
    const pid_t child = fork();
    if (child == 0) {
        sqlite3* raw = nullptr;
        sqlite3_open(file.c_str(), &raw);
        // A cache of one page makes the changed pages reach the file before
        // the commit that never comes.
        sqlite3_exec(raw, "PRAGMA cache_size = 1; BEGIN; UPDATE settings SET value = randomblob(600);", nullptr,
                     nullptr, nullptr);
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
    const OddState states[] = {
        {"interrupted write", true, false, 0777, 0666, "the store's next writer recovers", ""},
        {"interrupted write in a read-only folder", true, false, 0555, 0666,
         "only a user who may write the folder can recover", "refused: writable by group or others (mode 0666)"},
        {"interrupted write in a read-only file", true, false, 0777, 0444,
         "only a user who may write the database can recover", "odd is writable by group or others"},
        {"WAL mode", false, true, 0777, 0666, "the database is in WAL mode", ""},
    };
    ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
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
            const auto storeOpened = testing_host::openStore(file, Access::ReadWrite);
            SqliteConfigurationManager& store = *storeOpened;
            for (int i = 0; i < 200; ++i) {
                ASSERT_EQ(store.setValue("Policies/P" + std::to_string(i), std::string(500, 'v'), 0), 0);
            }
        }
        if (state.interrupted) {
            interruptAWrite(file);
            ASSERT_TRUE(std::filesystem::exists(file + "-journal"));
            ASSERT_EQ(chmod((file + "-journal").c_str(), 0666), 0);
        }
        if (state.wal) {
            rawSql(file, "PRAGMA journal_mode = WAL;");
        }
        ASSERT_EQ(chmod(file.c_str(), state.fileMode), 0);
        ASSERT_EQ(chmod(place.c_str(), state.folderMode), 0);
        const auto filesBefore = filesIn(place);
        const std::string bytesBefore = readFile(file);
        const std::string journalBefore = state.interrupted ? readFile(file + "-journal") : "";

        const std::string said = asAnotherUser([&] {
            std::string lines;
            consentry::engine::Status opened;
            if (const auto reader = SqliteConfigurationManager::open(file, Access::ReadOnly, opened)) {
                std::string value;
                const auto read = reader->readValue("Policies/P1", value);
                lines += std::to_string(static_cast<int>(read.code())) + " " + read.message();
            } else {
                lines += "not opened: " + opened.message();
            }
            lines += "\n";
            if (*state.writer != '\0') {
                lines += SqliteConfigurationManager::open(file, Access::ReadWrite, opened) != nullptr
                             ? "opened"
                             : opened.message();
            }
            return lines;
        });
        const std::string readerSaid = said.substr(0, said.find('\n'));
        EXPECT_THAT(readerSaid, HasSubstr(state.reader));
        EXPECT_THAT(readerSaid, ::testing::Not(HasSubstr("attempt to write a readonly database")));
        EXPECT_THAT(said.substr(said.find('\n') + 1), HasSubstr(state.writer));
        EXPECT_EQ(filesIn(place), filesBefore);
        EXPECT_EQ(readFile(file), bytesBefore) << "the database file was changed";
        if (state.interrupted) {
            EXPECT_EQ(readFile(file + "-journal"), journalBefore);
        }
        ASSERT_EQ(chmod(place.c_str(), 0700), 0);
        ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    }

    // A writer turns a database left in WAL mode back to a rollback
    // journal, unless another process keeps it there.
    const std::string file = folder.path() + "odd/decisions.db";
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "SELECT count(*) FROM settings", nullptr, nullptr, nullptr), SQLITE_OK);
    consentry::engine::Status opened;
    EXPECT_EQ(SqliteConfigurationManager::open(file, Access::ReadWrite, opened), nullptr)
        << "opened while another process keeps WAL mode";
    EXPECT_THAT(opened.message(), HasSubstr("the database is in WAL mode, and another process keeps it there"));
    sqlite3_close(holder);
    const auto writerOpened = testing_host::openStore(file, Access::ReadWrite);
    SqliteConfigurationManager& writer = *writerOpened;
    ASSERT_EQ(writer.setValue("Policies/P1", "Allow", 0), 0);
    const auto readerOpened = testing_host::openStore(file, Access::ReadOnly);
    SqliteConfigurationManager& reader = *readerOpened;
    std::string value;
    EXPECT_TRUE(reader.readValue("Policies/P1", value).ok());
}

// A store decides for the person: one that another user made, or could
// swap or plant a journal beside, is refused for writing and said to be
// untrusted when read; the person's own, left open, is closed again.
TEST_F(SqliteStoreTest, OnlyThePersonsOwnStoreIsWrittenAndAnotherIsReadWithAWarning)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root can make files of another user";
    }
    constexpr uid_t otherUser = 65534;
    const std::string theirs = folder.path() + "theirs/";
    const std::string sticky = folder.path() + "shared/";
    ASSERT_TRUE(std::filesystem::create_directories(theirs));
    ASSERT_TRUE(std::filesystem::create_directories(sticky + "mine"));
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    {
        const auto storeOpened = testing_host::openStore(folder.path() + "their.db", Access::ReadWrite);
        SqliteConfigurationManager& store = *storeOpened;
        ASSERT_EQ(store.setValue("Policies/UsageStatistics", "Allow", 0), 0);
    }
    ASSERT_EQ(chown((folder.path() + "their.db").c_str(), otherUser, otherUser), 0);
    ASSERT_EQ(symlink((folder.path() + "their.db").c_str(), (folder.path() + "planted.db").c_str()), 0);
    const std::string ownedByThem = "owned by user 65534, neither root nor you (user 0)";
    struct Row {
        const char* label;
        std::string path;
        std::string refusal;  // what a writer is told
        bool readable;        // a reader opens it, with a warning
    };
    const Row rows[] = {
        {"their store", folder.path() + "their.db", "their.db is " + ownedByThem, true},
        {"a link to their store", folder.path() + "planted.db", "their.db is " + ownedByThem, true},
        {"a new store in a folder of theirs", theirs + "new.db", "", false},
        {"a store in a folder anyone may add to", sticky + "open.db", "shared is writable by group or others", false},
    };
    ASSERT_EQ(chown(theirs.c_str(), otherUser, otherUser), 0);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string before = readFile(folder.path() + "their.db");
        consentry::engine::Status status;
        EXPECT_EQ(SqliteConfigurationManager::open(row.path, Access::ReadWrite, status), nullptr);
        EXPECT_THAT(status.message(), HasSubstr("refused: "));
        EXPECT_THAT(status.message(), HasSubstr(row.refusal.empty() ? "theirs is " + ownedByThem : row.refusal));
        EXPECT_THAT(status.message(), HasSubstr("only when it is your own or root's"));
        EXPECT_EQ(readFile(folder.path() + "their.db"), before);
        EXPECT_FALSE(std::filesystem::exists(theirs + "new.db"));
        if (row.readable) {
            const auto reader = SqliteConfigurationManager::open(row.path, Access::ReadOnly, status);
            ASSERT_NE(reader, nullptr);
            EXPECT_FALSE(status.ok());
            EXPECT_THAT(status.message(), HasSubstr(ownedByThem));
            std::string value;
            EXPECT_TRUE(reader->readValue("Policies/UsageStatistics", value).ok());
        }
    }
    // In the person's own folder, even below a sticky one, the person's own
    // store is used; left open to others, it is made private again.
    const std::string mine = sticky + "mine/decisions.db";
    {
        const auto storeOpened = testing_host::openStore(mine, Access::ReadWrite);
        SqliteConfigurationManager& store = *storeOpened;
        ASSERT_EQ(store.setValue("Policies/UsageStatistics", "Deny", 0), 0);
    }
    ASSERT_EQ(chmod(mine.c_str(), 0666), 0);
    consentry::engine::Status status;
    EXPECT_NE(SqliteConfigurationManager::open(mine, Access::ReadOnly, status), nullptr);
    EXPECT_THAT(status.message(), HasSubstr("writable by group or others (mode 0666)"));
    struct stat after {};
    ASSERT_EQ(stat(mine.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0666u) << "a reader changes nothing";
    testing_host::processLogger().clear();
    EXPECT_NE(SqliteConfigurationManager::open(mine, Access::ReadWrite, status), nullptr);
    EXPECT_TRUE(status.ok()) << status.message();
    ASSERT_EQ(stat(mine.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    ASSERT_EQ(testing_host::processLogger().lines().size(), 1u);
    EXPECT_THAT(testing_host::processLogger().lines()[0], HasSubstr("made private again (0600)"));
}

}  // namespace
}  // namespace store_tests
