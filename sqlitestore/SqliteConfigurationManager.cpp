#include "consentry/sqlitestore/SqliteConfigurationManager.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include <sqlite3.h>
#include <QUuid>

#include "CommitCounter.h"
#include "SqliteSupport.h"
#include "consentry/sqlitestore/ConsentReceipts.h"

namespace sqlitestore {

using namespace support;

namespace {

// "Cnsy": tells our databases from every other SQLite file.
constexpr int applicationId = 0x436e7379;

// What each schema version adds to the one before; a database of version N
// has had steps 1 to N applied, and opening it for writing applies the rest.
const char* const schemaSteps[] = {
    // 1: the settings.
    "CREATE TABLE settings (key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL) WITHOUT ROWID;",
    // 2: consent receipts, only ever appended to.
    "CREATE TABLE receipts ("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  time TEXT NOT NULL,"
    "  policy BLOB NOT NULL,"
    "  language BLOB NOT NULL,"
    "  text_sha256 TEXT NOT NULL,"
    "  choices BLOB NOT NULL,"
    "  answer BLOB NOT NULL,"
    "  method TEXT NOT NULL,"
    "  application BLOB NOT NULL,"
    "  application_version BLOB NOT NULL);"
    "CREATE INDEX receipts_by_policy ON receipts (policy, id);"
    "CREATE TRIGGER receipts_are_not_changed BEFORE UPDATE ON receipts"
    "  BEGIN SELECT RAISE(ABORT, 'consent receipts are never changed'); END;"
    "CREATE TRIGGER receipts_are_not_removed BEFORE DELETE ON receipts"
    "  BEGIN SELECT RAISE(ABORT, 'consent receipts are never removed'); END;",
    // 3: each receipt's identifier, record version, event, actor and
    // parties, its place in the hash chain, and the consent texts' bytes.
    // The receipts of an older store are filled in and chained in code.
    "ALTER TABLE receipts ADD COLUMN receipt_id TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE receipts ADD COLUMN schema_version INTEGER NOT NULL DEFAULT 2;"
    "ALTER TABLE receipts ADD COLUMN event TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE receipts ADD COLUMN actor TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE receipts ADD COLUMN controller BLOB NOT NULL DEFAULT x'';"
    "ALTER TABLE receipts ADD COLUMN controller_contact BLOB NOT NULL DEFAULT x'';"
    "ALTER TABLE receipts ADD COLUMN jurisdiction BLOB NOT NULL DEFAULT x'';"
    "ALTER TABLE receipts ADD COLUMN purpose BLOB NOT NULL DEFAULT x'';"
    "ALTER TABLE receipts ADD COLUMN previous_hash TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE receipts ADD COLUMN record_hash TEXT NOT NULL DEFAULT '';"
    "CREATE TABLE texts (sha256 TEXT PRIMARY KEY NOT NULL, bytes BLOB NOT NULL) WITHOUT ROWID;"
    "CREATE TRIGGER texts_are_not_changed BEFORE UPDATE ON texts"
    "  BEGIN SELECT RAISE(ABORT, 'consent texts are never changed'); END;"
    "CREATE TRIGGER texts_are_not_removed BEFORE DELETE ON texts"
    "  BEGIN SELECT RAISE(ABORT, 'consent texts are never removed'); END;",
    // 4: when each value was written and the consent text it answers, so
    // that a decision's age and text are known without the receipts; each
    // receipt's lifetime ("once" for a grant for this time only). The values
    // of an older store are dated in code.
    "ALTER TABLE settings ADD COLUMN set_at INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE settings ADD COLUMN text_sha256 TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE receipts ADD COLUMN lifetime TEXT NOT NULL DEFAULT '';",
};

// The chain's start: what the first receipt names as the one before it.
const std::string chainStart(64, '0');

const char* const receiptColumns4 =
    "SELECT receipt_id, schema_version, time, policy, language, text_sha256, choices, answer, event, actor, method,"
    " application, application_version, controller, controller_contact, jurisdiction, purpose, previous_hash,"
    " record_hash, id, lifetime FROM receipts";
const char* const receiptColumns3 =
    "SELECT receipt_id, schema_version, time, policy, language, text_sha256, choices, answer, event, actor, method,"
    " application, application_version, controller, controller_contact, jurisdiction, purpose, previous_hash,"
    " record_hash, id, '' FROM receipts";
const char* const receiptColumns2 =
    "SELECT '', 2, time, policy, language, text_sha256, choices, answer, '', '', method, application,"
    " application_version, x'', x'', x'', x'', '', '', id, '' FROM receipts";
static_assert(sizeof schemaSteps / sizeof schemaSteps[0] == SqliteConfigurationManager::schemaVersion,
              "one step per schema version");

}  // namespace

// The connection and the statements prepared on it for the life of the
// store; the statements are finalized before the connection closes.
struct SQLITESTORE_NO_EXPORT SqliteConfigurationManager::Connection {
    DatabaseHandle database;
    StatementHandle selectValue;
    StatementHandle upsertValue;
    StatementHandle deleteValue;
    StatementHandle selectRange;
    // The file this connection has open, and the change counter SQLite keeps
    // in its header, as last seen.
    dev_t device = 0;
    ino_t inode = 0;
    std::uint32_t changeCounter = 0;

    ~Connection()
    {
        selectValue.reset();
        upsertValue.reset();
        deleteValue.reset();
        selectRange.reset();
    }
    sqlite3* get() const { return database.get(); }
};

// What reads remember. An entry holds while the commit count shared with
// the other processes, and this object's own count of changes it noticed,
// are what they were when it was read.
struct SQLITESTORE_NO_EXPORT SqliteConfigurationManager::ReadCache {
    // Null: nothing to share with (another user's file, no shared memory);
    // then only a store in memory remembers. Both change when the file is
    // opened again, while reads may look.
    std::atomic<std::atomic<std::uint64_t>*> commits{nullptr};
    std::atomic<bool> usable{false};
    std::atomic<std::uint64_t> noticed{0};
    // When freshenLocked() is next due (the wall clock's seconds).
    std::atomic<std::int64_t> nextCheck{0};

    mutable std::shared_mutex guard;
    bool filled = false;
    std::uint64_t commitsAt = 0;
    std::uint64_t noticedAt = 0;
    std::unordered_map<std::string, std::optional<StoredValue>> entries;

    std::uint64_t sharedCount() const
    {
        const std::atomic<std::uint64_t>* const count = commits.load(std::memory_order_acquire);
        return count != nullptr ? count->load(std::memory_order_acquire) : 0;
    }
    // Forgets everything: the next read of each key goes to the file.
    void forget() { noticed.fetch_add(1, std::memory_order_acq_rel); }
};

// The watchers, and the thread that tells them: it sleeps until this object
// commits (an event counter), until the file's folder changes (inotify), or
// for a second at most (for what inotify cannot see), then reads each
// watched prefix and tells what differs from what it read before.
struct SQLITESTORE_NO_EXPORT SqliteConfigurationManager::Watchers {
    struct Watcher {
        std::string prefix;
        ChangeHandler handler;
        std::map<std::string, std::string> seen;
    };

    std::mutex guard;  // everything below but `calling`
    std::map<std::uint64_t, Watcher> list;
    std::uint64_t next = 1;
    bool stopping = false;
    std::thread thread;
    std::thread::id threadId;
    std::atomic<int> wake{-1};
    int folderChanges = -1;
    std::string fileName;
    // Held while handlers run, so that removeWatcher() can wait for them.
    std::mutex calling;

    ~Watchers()
    {
        if (wake >= 0) {
            ::close(wake);
        }
        if (folderChanges >= 0) {
            ::close(folderChanges);
        }
    }
};

// The connection's turn: a mutex whose wait can end at a deadline. (Made of
// a mutex and a condition variable, whose waits the thread sanitizer sees,
// unlike std::timed_mutex's clock lock.)
class SQLITESTORE_NO_EXPORT SqliteConfigurationManager::Turn {
public:
    void lock()
    {
        std::unique_lock<std::mutex> guard(state);
        released.wait(guard, [this] { return !taken; });
        taken = true;
    }
    bool try_lock_until(std::chrono::steady_clock::time_point deadline)
    {
        std::unique_lock<std::mutex> guard(state);
        if (!released.wait_until(guard, deadline, [this] { return !taken; })) {
            return false;
        }
        taken = true;
        return true;
    }
    void unlock()
    {
        {
            std::lock_guard<std::mutex> guard(state);
            taken = false;
        }
        released.notify_one();
    }

private:
    std::mutex state;
    std::condition_variable released;
    bool taken = false;
};

struct SQLITESTORE_NO_EXPORT SqliteConfigurationManager::State {
    State(std::string path, bool reader, bool memory, std::chrono::milliseconds busyTimeout)
        : filePath(std::move(path)), readOnly(reader), inMemory(memory), busyLimit(busyTimeout)
    {}

    const std::string filePath;
    const bool readOnly;
    const bool inMemory;
    const std::chrono::milliseconds busyLimit;
    // Why the file cannot be used now, when a reopening failed.
    std::string unavailable;
    // Set when opening failed on a journal left by a killed writer.
    bool recoverable = false;
    // Null for a read-only store whose file does not exist (or is empty).
    std::unique_ptr<Connection> connection;
    bool created = false;
    long long storedVersion = 0;
    // Serves the connection to one operation at a time.
    mutable Turn mutex;
    mutable std::mutex errorsMutex;
    std::map<std::thread::id, std::string> errors;
    // The last committed value of each key read or written here (null: not
    // held), for reads that find the file locked.
    std::map<std::string, std::optional<StoredValue>> lastCommitted;
    ReadCache remembered;
    // Last, so that its thread ends before the rest goes.
    Watchers watchers;
};

namespace {

std::int64_t coarseNow()
{
    // The seconds of the wall clock, read from memory the kernel shares (no
    // system call, and the cheapest clock there is: it runs on every read),
    // which is all a once-a-second check needs.
    return static_cast<std::int64_t>(::time(nullptr));
}

constexpr std::int64_t checkInterval = 1;  // a second

// Whether the check is due at `now`: once its second has come, or at once
// when the wall clock was set back past it.
// What a read answers from what it holds of a key (none: not held): 1, or
// 0 with the value and what was asked of what is kept beside it.
int answered(const std::optional<StoredValue>& held, std::string& value, std::int64_t* setAt,
             std::string* textSha256)
{
    if (!held) {
        return 1;
    }
    value = held->value;
    if (setAt != nullptr) {
        *setAt = held->setAtMilliseconds;
    }
    if (textSha256 != nullptr) {
        *textSha256 = held->textSha256;
    }
    return 0;
}

bool checkDue(std::int64_t now, std::int64_t next)
{
    return now >= next || now + checkInterval < next - checkInterval;
}

std::string folderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, std::max<std::size_t>(slash, 1));
}

// The file SQLite has open for the connection's main database.
sqlite3_file* mainFile(sqlite3* database)
{
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(database, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
        file->pMethods == nullptr) {
        return nullptr;
    }
    return file;
}

// The first bytes of the database file, read through SQLite's own handle
// (opening the file again and closing it would drop this process's locks on
// it). Bytes past the end read as zero.
bool readHeader(sqlite3* database, unsigned char (&header)[100])
{
    std::memset(header, 0, sizeof header);
    sqlite3_file* const file = mainFile(database);
    if (file == nullptr) {
        return false;
    }
    const int result = file->pMethods->xRead(file, header, sizeof header, 0);
    return result == SQLITE_OK || result == SQLITE_IOERR_SHORT_READ;
}

std::uint32_t changeCounterOf(const unsigned char (&header)[100])
{
    return (std::uint32_t{header[24]} << 24) | (std::uint32_t{header[25]} << 16) | (std::uint32_t{header[26]} << 8) |
           header[27];
}

bool isWal(const unsigned char (&header)[100])
{
    return std::memcmp(header, "SQLite format 3", 16) == 0 && (header[18] == 2 || header[19] == 2);
}

}  // namespace

SqliteConfigurationManager::SqliteConfigurationManager(const std::string& path, Access access,
                                                       std::chrono::milliseconds busyTimeout)
    : d(std::make_unique<State>(path, access == Access::ReadOnly, false, busyTimeout))
{
    try {
        open(access);
    } catch (const StoreError& problem) {
        if (!(d->readOnly && d->recoverable)) {
            throw;
        }
        // Left by a writer that was killed: a reader cannot recover it, but
        // reads again once a writer has.
        d->connection.reset();
        d->unavailable = problem.what();
    }
}

SqliteConfigurationManager::SqliteConfigurationManager(InMemory)
    : d(std::make_unique<State>(std::string(), false, true, defaultBusyTimeout))
{
    open(Access::ReadWrite);
}

bool SqliteConfigurationManager::createdDatabase() const
{
    return d->created;
}

const std::string& SqliteConfigurationManager::path() const
{
    return d->filePath;
}

std::string SqliteConfigurationManager::shownPath() const
{
    return d->inMemory ? std::string("the store in memory") : d->filePath;
}

void SqliteConfigurationManager::open(Access access)
{
    const std::string& path = d->filePath;
    struct stat status {};
    const bool exists = !d->inMemory && ::stat(path.c_str(), &status) == 0;
    if (!d->inMemory && !exists && errno != ENOENT) {
        fail(std::strerror(errno));
    }
    if (exists && !S_ISREG(status.st_mode)) {
        fail("not a regular file");
    }
    if (!exists && access == Access::ReadOnly) {
        return;  // Nothing stored yet, and a reader creates nothing.
    }
    if (access == Access::ReadWrite && !d->inMemory) {
        // Every commit writes a journal beside the file: a folder that cannot
        // take it makes every write fail, and a journal that could not be
        // removed after a recovery would leave the file unreadable. Say so
        // before the file is touched and before anyone is asked.
        const std::string folder = folderOf(d->filePath);
        if (::access(folder.c_str(), W_OK) != 0) {
            fail("the folder cannot take the journal (" + folder + " is not writable)");
        }
    }
    if (!exists && !d->inMemory) {
        // Decisions and receipts are the user's own: nobody else reads them.
        // (SQLite gives its journal the database's permissions.)
        const int newFile = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (newFile < 0 && errno != EEXIST) {
            fail(std::strerror(errno));
        }
        if (newFile >= 0) {
            ::close(newFile);
        }
    }
    // A path is a path: "file:x.db" and ":memory:" name files of those
    // names here, not a URI nor memory.
    const std::string openedPath = d->inMemory ? ":memory:" : path.find('/') == std::string::npos ? "./" + path : path;
    const int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE |
                      (access == Access::ReadWrite ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY);
    sqlite3* opened = nullptr;
    const int result = sqlite3_open_v2(openedPath.c_str(), &opened, flags, nullptr);
    d->connection = std::make_unique<Connection>();
    d->connection->database.reset(opened);
    if (result != SQLITE_OK) {
        fail(opened ? sqlite3_errmsg(opened) : "out of memory");
    }
    if (exists) {
        d->connection->device = status.st_dev;
        d->connection->inode = status.st_ino;
    } else if (!d->inMemory && ::stat(path.c_str(), &status) == 0) {
        d->connection->device = status.st_dev;
        d->connection->inode = status.st_ino;
    }
    openExisting(access);
    if (!d->connection) {
        return;
    }
    unsigned char header[100];
    readHeader(d->connection->get(), header);
    d->connection->changeCounter = changeCounterOf(header);
    ReadCache& cache = d->remembered;
    std::atomic<std::uint64_t>* const count =
        d->inMemory ? nullptr : detail::commitCountOf(status.st_uid, d->connection->device, d->connection->inode);
    cache.commits.store(count, std::memory_order_release);
    cache.usable.store(d->inMemory || count != nullptr, std::memory_order_release);
    cache.nextCheck.store(d->inMemory ? std::numeric_limits<std::int64_t>::max() : coarseNow() + checkInterval,
                          std::memory_order_release);
    cache.forget();
}

SqliteConfigurationManager::~SqliteConfigurationManager()
{
    stopWatching();
}

std::optional<int> SqliteConfigurationManager::nothingToReadLocked(int whenEmpty)
{
    if (!d->connection && !d->inMemory) {
        // A reader opened before the file held a store opens it once it
        // does; a writer whose file went opens it again.
        freshenLocked(true);
    }
    if (!d->connection) {
        if (!d->unavailable.empty()) {
            setThreadError(d->unavailable);
            return 2;
        }
        return whenEmpty;
    }
    return std::nullopt;
}

void SqliteConfigurationManager::freshenLocked(bool now)
{
    ReadCache& cache = d->remembered;
    if (d->inMemory) {
        return;
    }
    const std::int64_t time = coarseNow();
    if (!now && !checkDue(time, cache.nextCheck.load(std::memory_order_acquire))) {
        return;
    }
    cache.nextCheck.store(time + checkInterval, std::memory_order_release);
    struct stat status {};
    const bool exists = ::stat(d->filePath.c_str(), &status) == 0 && S_ISREG(status.st_mode);
    if (!d->connection) {
        if (exists && (status.st_size != 0 || !d->readOnly)) {
            reopenLocked();
        } else if (!exists && !d->readOnly) {
            reopenLocked();  // a writer makes its file again
        }
        return;
    }
    if (!exists || status.st_dev != d->connection->device || status.st_ino != d->connection->inode) {
        // Removed, or replaced by another file: what the old one held is not
        // what the path holds now.
        reopenLocked();
        return;
    }
    unsigned char header[100];
    readHeader(d->connection->get(), header);
    const std::uint32_t counter = changeCounterOf(header);
    if (counter != d->connection->changeCounter) {
        // Written by a program that does not count its commits with ours, or
        // emptied: read from the file again.
        d->connection->changeCounter = counter;
        cache.forget();
    }
}

void SqliteConfigurationManager::reopenLocked()
{
    d->connection.reset();
    d->lastCommitted.clear();
    d->remembered.forget();
    d->unavailable.clear();
    try {
        open(d->readOnly ? Access::ReadOnly : Access::ReadWrite);
    } catch (const StoreError& problem) {
        d->connection.reset();
        d->unavailable = problem.what();
    }
    tellWatchers();
}

std::string SqliteConfigurationManager::causeOfFailure(const std::string& sqliteMessage) const
{
    sqlite3* const database = d->connection ? d->connection->get() : nullptr;
    if (database == nullptr || d->inMemory) {
        return sqliteMessage;
    }
    const int code = sqlite3_extended_errcode(database);
    unsigned char header[100];
    const bool headerRead = readHeader(database, header);
    struct stat status {};
    const bool journal = ::stat((d->filePath + "-journal").c_str(), &status) == 0 && status.st_size != 0;
    if (code == SQLITE_READONLY_ROLLBACK || (journal && (code & 0xff) == SQLITE_READONLY)) {
        const std::string folder = folderOf(d->filePath);
        if (::access(folder.c_str(), W_OK) != 0) {
            return "an interrupted write that only a user who may write the folder can recover (" + folder +
                   " is not writable)";
        }
        if (::access(d->filePath.c_str(), W_OK) != 0) {
            return "an interrupted write that only a user who may write the database can recover";
        }
        return "an interrupted write that the store's next writer recovers (a reader leaves the file as it is)";
    }
    if (headerRead && isWal(header)) {
        return "the database is in WAL mode (another program put it there; this store keeps a rollback journal)";
    }
    if (::stat(d->filePath.c_str(), &status) == 0 && status.st_size == 0) {
        return "the database file was emptied by another program";
    }
    if ((code & 0xff) == SQLITE_CORRUPT) {
        return "the database is corrupt (it is left as it is)";
    }
    return sqliteMessage;
}

void SqliteConfigurationManager::fail(const std::string& what) const
{
    throw StoreError(shownPath() + ": " + what);
}

void SqliteConfigurationManager::openExisting(Access access)
{
    sqlite3* const database = d->connection->get();
    sqlite3_busy_timeout(database, static_cast<int>(d->busyLimit.count()));
    // A database file is outside input: its schema runs no functions of ours
    // and cannot be used to corrupt it further.
    sqlite3_db_config(database, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(database, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    std::string message;
    if (access == Access::ReadWrite && sqlite3_db_readonly(database, "main") == 1) {
        fail("cannot be written");
    }
    if (access == Access::ReadOnly && !execute(database, "PRAGMA query_only = 1", message)) {
        fail(message);
    }
    unsigned char peek[100];
    if (access == Access::ReadOnly && readHeader(database, peek) && isWal(peek)) {
        // Reading it would need the shared-memory file beside it, written.
        fail(causeOfFailure(""));
    }

    // One statement, so one read transaction: read apart, another process
    // could create the schema in between and the file would look foreign.
    const StatementHandle header = prepare(database,
                                           "SELECT (SELECT application_id FROM pragma_application_id),"
                                           " (SELECT user_version FROM pragma_user_version),"
                                           " (SELECT count(*) FROM sqlite_schema)");
    if (!header || sqlite3_step(header.get()) != SQLITE_ROW) {
        d->recoverable = sqlite3_extended_errcode(database) == SQLITE_READONLY_ROLLBACK;
        fail(causeOfFailure(sqlite3_errmsg(database)));
    }
    const long long id = sqlite3_column_int64(header.get(), 0);
    long long version = sqlite3_column_int64(header.get(), 1);
    d->storedVersion = version;
    const long long tables = sqlite3_column_int64(header.get(), 2);
    sqlite3_reset(header.get());
    const bool blank = id == 0 && version == 0 && tables == 0;
    if (!blank && id != applicationId) {
        fail("a database of another application, not a Consentry store");
    }
    if (version > schemaVersion) {
        fail("made by a newer Consentry (schema " + std::to_string(version) + ", this one knows up to " +
             std::to_string(schemaVersion) + ")");
    }
    if (blank && access == Access::ReadOnly) {
        d->connection.reset();
        return;  // An empty file: nothing stored, nothing to create here.
    }
    if (access == Access::ReadWrite && version < schemaVersion) {
        upgradeSchema();
        version = schemaVersion;
        d->storedVersion = schemaVersion;
    }
    if (!blank && access == Access::ReadWrite) {
        // A writer checks the whole file before it adds to it, once, when it
        // opens; a reader does not pay for that on every read (a read that
        // meets a damaged page fails, and says so).
        long long problems = 0;
        if (!queryInteger(database, "SELECT count(*) FROM pragma_quick_check WHERE quick_check <> 'ok'", problems,
                          message)) {
            fail(causeOfFailure(message));
        }
        if (problems != 0) {
            fail("the database is corrupt (it is left as it is)");
        }
    }
    if (access == Access::ReadWrite) {
        std::string mode;
        const StatementHandle journal = prepare(database, "PRAGMA journal_mode = DELETE");
        if (journal && sqlite3_step(journal.get()) == SQLITE_ROW) {
            mode = columnBytes(journal.get(), 0);
        }
        unsigned char now[100];
        const bool stillWal = mode == "wal" || (mode.empty() && readHeader(database, now) && isWal(now));
        if (mode != "delete" && !(d->inMemory && mode == "memory")) {
            fail(stillWal
                     ? "the database is in WAL mode, and another process keeps it there"
                     : "the journal mode cannot be set (" + (mode.empty() ? failureMessage(database) : mode) + ")");
        }
        if (!execute(database, "PRAGMA synchronous = FULL", message)) {
            fail(message);
        }
    }

    const std::pair<StatementHandle Connection::*, const char*> statements[] = {
        {&Connection::selectValue, d->storedVersion >= 4
                                       ? "SELECT value, set_at, text_sha256 FROM settings WHERE key = ?1"
                                       : "SELECT value, 0, '' FROM settings WHERE key = ?1"},
        {&Connection::upsertValue,
         d->storedVersion >= 4 ? "INSERT INTO settings (key, value, set_at, text_sha256) VALUES (?1, ?2, ?3, ?4)"
                                 " ON CONFLICT (key) DO UPDATE SET value = excluded.value, set_at = excluded.set_at,"
                                 " text_sha256 = excluded.text_sha256"
                               : "SELECT ?1, ?2, ?3, ?4"},  // never run: only a reader keeps an older schema
        {&Connection::deleteValue, "DELETE FROM settings WHERE key = ?1"},
        {&Connection::selectRange, "SELECT key, value FROM settings WHERE key >= ?1 ORDER BY key"},
    };
    for (const auto& [statement, sql] : statements) {
        (*d->connection).*statement = prepare(database, sql, SQLITE_PREPARE_PERSISTENT);
        if (!((*d->connection).*statement)) {
            fail(sqlite3_errmsg(database));
        }
    }
}

void SqliteConfigurationManager::upgradeSchema()
{
    sqlite3* const database = d->connection->get();
    // Another process may be doing the same at this moment: the immediate
    // transaction makes one of them wait, and the second finds it done.
    std::string message;
    if (!execute(database, "BEGIN IMMEDIATE", message)) {
        fail(message);
    }
    long long version = 0;
    long long tables = 0;
    bool ok = queryInteger(database, "PRAGMA user_version", version, message) &&
              queryInteger(database, "SELECT count(*) FROM sqlite_schema", tables, message);
    const bool blank = ok && version == 0 && tables == 0;
    if (ok && version == 0 && !blank) {
        ok = false;
        message = "a database of another application, not a Consentry store";
    }
    for (long long step = version; ok && step < schemaVersion; ++step) {
        ok = execute(database, schemaSteps[step], message);
        if (ok && step + 1 == 3) {
            ok = chainOlderReceipts(message);
        }
        if (ok && step + 1 == 4) {
            ok = dateOlderValues(message);
        }
    }
    if (ok && version < schemaVersion) {
        const std::string stamp = "PRAGMA application_id = " + std::to_string(applicationId) +
                                  "; PRAGMA user_version = " + std::to_string(schemaVersion) + ";";
        ok = execute(database, stamp.c_str(), message);
    }
    if (!ok || !execute(database, "COMMIT", message)) {
        std::string ignored;
        execute(database, "ROLLBACK", ignored);
        fail(message);
    }
    d->created = blank;
}

void SqliteConfigurationManager::noteError(const std::string& operation)
{
    setThreadError(operation + " " + shownPath() + ": " + causeOfFailure(sqlite3_errmsg(d->connection->get())));
}

bool SqliteConfigurationManager::writableLocked()
{
    if (!d->readOnly) {
        // A decision written to a file that was removed or replaced would be
        // lost with it.
        freshenLocked(true);
    }
    if (!d->connection) {
        setThreadError("cannot write " + shownPath() + ": " +
                       (d->unavailable.empty() ? "opened read-only" : d->unavailable));
        return false;
    }
    return true;
}

std::string SqliteConfigurationManager::lastError() const
{
    std::lock_guard<std::mutex> lock(d->errorsMutex);
    const auto found = d->errors.find(std::this_thread::get_id());
    return found == d->errors.end() ? std::string() : found->second;
}

void SqliteConfigurationManager::setThreadError(std::string text)
{
    std::lock_guard<std::mutex> lock(d->errorsMutex);
    d->errors[std::this_thread::get_id()] = std::move(text);
}

int SqliteConfigurationManager::setValue(const std::string& key, const std::string& value, int)
{
    std::lock_guard<Turn> lock(d->mutex);
    if (!writableLocked() || writeLocked(d->connection->upsertValue.get(), key, &value) != 0) {
        return 1;
    }
    committedLocked();
    return 0;
}

std::optional<int> SqliteConfigurationManager::rememberedValue(const std::string& key, std::string& value,
                                                               std::int64_t* setAt, std::string* textSha256) const
{
    const ReadCache& cache = d->remembered;
    if (!cache.usable || checkDue(coarseNow(), cache.nextCheck.load(std::memory_order_acquire))) {
        return std::nullopt;
    }
    const std::uint64_t commits = cache.sharedCount();
    const std::uint64_t noticed = cache.noticed.load(std::memory_order_acquire);
    std::shared_lock<std::shared_mutex> lock(cache.guard);
    if (!cache.filled || cache.commitsAt != commits || cache.noticedAt != noticed) {
        return std::nullopt;
    }
    const auto found = cache.entries.find(key);
    if (found == cache.entries.end()) {
        return std::nullopt;
    }
    return answered(found->second, value, setAt, textSha256);
}

int SqliteConfigurationManager::getValue(const std::string& key, std::string& value, int)
{
    return readValue(key, value, nullptr, nullptr);
}

int SqliteConfigurationManager::getValueSetAt(const std::string& key, std::string& value,
                                              std::int64_t& setAtMilliseconds)
{
    return readValue(key, value, &setAtMilliseconds, nullptr);
}

int SqliteConfigurationManager::getStoredValue(const std::string& key, StoredValue& stored)
{
    return readValue(key, stored.value, &stored.setAtMilliseconds, &stored.textSha256);
}

int SqliteConfigurationManager::readValue(const std::string& key, std::string& value, std::int64_t* setAt,
                                          std::string* textSha256)
{
    if (const auto known = rememberedValue(key, value, setAt, textSha256)) {
        return *known;
    }
    // One limit for the whole read: waiting for the connection's turn
    // counts, so that waits on several threads do not add up.
    const auto deadline = std::chrono::steady_clock::now() + d->busyLimit;
    std::unique_lock<Turn> lock(d->mutex, deadline);
    const auto fromMemory = [&]() -> int {
        const auto known = d->lastCommitted.find(key);
        if (known == d->lastCommitted.end()) {
            return 2;
        }
        return answered(known->second, value, setAt, textSha256);
    };
    if (!lock.owns_lock()) {
        // (The error of another thread's read is not this one's to note.)
        return fromMemory();
    }
    freshenLocked(false);
    if (const auto early = nothingToReadLocked(1)) {
        return *early;
    }
    // The counts are taken before the file is read: a commit after this
    // point changes them, so what is read now is never remembered past it.
    ReadCache& cache = d->remembered;
    const std::uint64_t commits = cache.sharedCount();
    const std::uint64_t noticed = cache.noticed.load(std::memory_order_acquire);
    sqlite3* const database = d->connection->get();
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    sqlite3_busy_timeout(database, static_cast<int>(std::max<long long>(left.count(), 1)));
    sqlite3_stmt* const select = d->connection->selectValue.get();
    int result = 2;
    StoredValue read;
    bool fromFile = false;
    {
        StatementUse use(select);
        if (!bindBytes(select, 1, key)) {
            noteError("cannot read");
        } else {
            switch (sqlite3_step(select) & 0xff) {
                case SQLITE_ROW:
                    read.value = columnBytes(select, 0);
                    read.setAtMilliseconds = sqlite3_column_int64(select, 1);
                    read.textSha256 = columnBytes(select, 2);
                    rememberLocked(key, &read);
                    value = read.value;
                    if (setAt != nullptr) {
                        *setAt = read.setAtMilliseconds;
                    }
                    if (textSha256 != nullptr) {
                        *textSha256 = read.textSha256;
                    }
                    result = 0;
                    fromFile = true;
                    break;
                case SQLITE_DONE:
                    rememberLocked(key, nullptr);
                    result = 1;
                    fromFile = true;
                    break;
                case SQLITE_BUSY:
                case SQLITE_LOCKED:
                    noteError("cannot read");
                    result = fromMemory();
                    break;
                default:
                    noteError("cannot read");
                    result = 2;
            }
        }
    }
    sqlite3_busy_timeout(database, static_cast<int>(d->busyLimit.count()));
    // Only what the file said is remembered with the counts: a value
    // answered from memory while another process holds the lock may be
    // changing under it.
    if (cache.usable && fromFile) {
        std::unique_lock<std::shared_mutex> write(cache.guard);
        const bool newer = !cache.filled || cache.commitsAt != commits || cache.noticedAt != noticed;
        const bool older = cache.filled && (commits < cache.commitsAt || noticed < cache.noticedAt);
        if (newer && !older) {
            cache.entries.clear();
            cache.filled = true;
            cache.commitsAt = commits;
            cache.noticedAt = noticed;
        }
        if (!older) {
            cache.entries[key] = result == 0 ? std::optional<StoredValue>(std::move(read)) : std::nullopt;
        }
    }
    return result;
}

void SqliteConfigurationManager::committedLocked()
{
    ReadCache& cache = d->remembered;
    if (std::atomic<std::uint64_t>* const count = cache.commits.load(std::memory_order_acquire)) {
        count->fetch_add(1, std::memory_order_acq_rel);
    }
    cache.forget();
    if (d->connection) {
        // This commit moved the header's counter; a later move is another's.
        unsigned char header[100];
        readHeader(d->connection->get(), header);
        d->connection->changeCounter = changeCounterOf(header);
    }
    tellWatchers();
}

void SqliteConfigurationManager::rememberLocked(const std::string& key, const StoredValue* stored)
{
    d->lastCommitted[key] = stored != nullptr ? std::optional<StoredValue>(*stored) : std::nullopt;
}

int SqliteConfigurationManager::removeValue(const std::string& key)
{
    std::lock_guard<Turn> lock(d->mutex);
    if (!writableLocked() || writeLocked(d->connection->deleteValue.get(), key, nullptr) != 0) {
        return 1;
    }
    committedLocked();
    return 0;
}

int SqliteConfigurationManager::writeLocked(sqlite3_stmt* statement, const std::string& key, const std::string* value,
                                            const std::string& textSha256)
{
    StatementUse use(statement);
    StoredValue written;
    if (value != nullptr) {
        written.value = *value;
        written.setAtMilliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count();
        written.textSha256 = textSha256;
    }
    if (!bindBytes(statement, 1, key) ||
        (value != nullptr &&
         (!bindBytes(statement, 2, *value) || sqlite3_bind_int64(statement, 3, written.setAtMilliseconds) != SQLITE_OK ||
          !bindBytes(statement, 4, textSha256))) ||
        sqlite3_step(statement) != SQLITE_DONE) {
        noteError("cannot write");
        return 1;
    }
    // Within a transaction this counts only once committed: a rollback
    // forgets everything remembered (any rollback clears it).
    rememberLocked(key, value != nullptr ? &written : nullptr);
    return 0;
}

int SqliteConfigurationManager::setStoredValue(const std::string& key, const std::string& value,
                                               const std::string& textSha256)
{
    std::lock_guard<Turn> lock(d->mutex);
    if (!writableLocked() || writeLocked(d->connection->upsertValue.get(), key, &value, textSha256) != 0) {
        return 1;
    }
    committedLocked();
    return 0;
}

bool SqliteConfigurationManager::dateOlderValues(std::string& message)
{
    sqlite3* const database = d->connection->get();
    // A decision is dated by the last receipt that answered it with its
    // value, and takes that receipt's text; anything else, by now.
    const std::string now = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
    const std::string sql =
        "UPDATE settings SET"
        " set_at = coalesce((SELECT CAST(round((julianday(r.time) - 2440587.5) * 86400000) AS INTEGER)"
        "   FROM receipts r WHERE 'Policies/' || CAST(r.policy AS TEXT) = CAST(settings.key AS TEXT)"
        "   AND r.answer = settings.value ORDER BY r.id DESC LIMIT 1), " +
        now +
        "),"
        " text_sha256 = coalesce((SELECT r.text_sha256 FROM receipts r"
        "   WHERE 'Policies/' || CAST(r.policy AS TEXT) = CAST(settings.key AS TEXT)"
        "   AND r.answer = settings.value ORDER BY r.id DESC LIMIT 1), '')";
    return execute(database, sql.c_str(), message);
}

int SqliteConfigurationManager::removeValueSetAtWithReceipt(const std::string& key, std::int64_t setAtMilliseconds,
                                                            ConsentReceipt& receipt)
{
    std::lock_guard<Turn> lock(d->mutex);
    if (!writableLocked()) {
        return 1;
    }
    bool stillHeld = false;
    bool failed = false;
    const bool done = inTransactionLocked(
        "BEGIN IMMEDIATE",
        [&] {
            const StatementHandle remove =
                prepare(d->connection->get(), "DELETE FROM settings WHERE key = ?1 AND set_at = ?2");
            if (!remove || !bindBytes(remove.get(), 1, key) ||
                sqlite3_bind_int64(remove.get(), 2, setAtMilliseconds) != SQLITE_OK ||
                sqlite3_step(remove.get()) != SQLITE_DONE) {
                noteError("cannot write");
                failed = true;
                return false;
            }
            stillHeld = sqlite3_changes(d->connection->get()) == 1;
            if (!stillHeld) {
                return false;  // nothing to do: rolled back, and told as 3
            }
            rememberLocked(key, nullptr);
            failed = !appendReceiptLocked(receipt, nullptr);
            return !failed;
        },
        "cannot write");
    if (!done) {
        return failed || stillHeld ? 1 : 3;
    }
    committedLocked();
    return 0;
}

int SqliteConfigurationManager::setValues(const std::vector<std::pair<std::string, std::string>>& values)
{
    std::lock_guard<Turn> lock(d->mutex);
    if (!writableLocked()) {
        return 1;
    }
    sqlite3* const database = d->connection->get();
    std::string message;
    if (!execute(database, "BEGIN IMMEDIATE", message)) {
        setThreadError("cannot write " + shownPath() + ": " + message);
        return 1;
    }
    for (const auto& [key, value] : values) {
        if (writeLocked(d->connection->upsertValue.get(), key, &value) != 0) {
            execute(database, "ROLLBACK", message);
            d->lastCommitted.clear();
            return 1;
        }
    }
    if (!execute(database, "COMMIT", message)) {
        setThreadError("cannot write " + shownPath() + ": " + message);
        execute(database, "ROLLBACK", message);
        d->lastCommitted.clear();
        return 1;
    }
    committedLocked();
    return 0;
}

bool SqliteConfigurationManager::readValuesLocked(const std::string& prefix,
                                                  std::vector<std::pair<std::string, std::string>>& values)
{
    values.clear();
    sqlite3_stmt* const select = d->connection->selectRange.get();
    StatementUse use(select);
    if (!bindBytes(select, 1, prefix)) {
        noteError("cannot read");
        return false;
    }
    while (true) {
        const int result = sqlite3_step(select);
        if (result == SQLITE_DONE) {
            return true;
        }
        if (result != SQLITE_ROW) {
            noteError("cannot read");
            values.clear();
            return false;
        }
        std::string key = columnBytes(select, 0);
        // Keys are in byte order, so the first one past the prefix ends it.
        if (key.compare(0, prefix.size(), prefix) != 0) {
            return true;
        }
        values.emplace_back(std::move(key), columnBytes(select, 1));
    }
}

int SqliteConfigurationManager::valuesWithPrefix(const std::string& prefix,
                                                 std::vector<std::pair<std::string, std::string>>& values)
{
    std::lock_guard<Turn> lock(d->mutex);
    values.clear();
    if (const auto early = nothingToReadLocked(0)) {
        return *early;
    }
    return readValuesLocked(prefix, values) ? 0 : 2;
}

bool SqliteConfigurationManager::chainOlderReceipts(std::string& message)
{
    sqlite3* const database = d->connection->get();
    std::vector<ConsentReceipt> older;
    std::vector<long long> ids;
    if (!readReceiptsLocked("", older, &ids)) {
        message = lastError();
        return false;
    }
    if (older.empty()) {
        return true;
    }
    // The rows are completed once, here: the trigger that keeps them from
    // changing is set aside for this transaction only.
    if (!execute(database, "DROP TRIGGER receipts_are_not_changed", message)) {
        return false;
    }
    const StatementHandle update =
        prepare(database,
                "UPDATE receipts SET receipt_id = ?1, schema_version = 2, event = ?2, actor = ?3,"
                " previous_hash = ?4, record_hash = ?5 WHERE id = ?6");
    if (!update) {
        message = sqlite3_errmsg(database);
        return false;
    }
    std::string previous = chainStart;
    for (std::size_t i = 0; i < older.size(); ++i) {
        ConsentReceipt& receipt = older[i];
        receipt.receiptId = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
        receipt.schemaVersion = 2;
        // What a version-2 store kept says only the answer: Allow and Deny
        // read as the demo has always meant them.
        receipt.event = receipt.answer == "Prompt"  ? events::dismissed
                        : receipt.answer == "Allow" ? events::given
                        : receipt.answer == "Deny"  ? events::refused
                                                    : events::answered;
        receipt.actor = receipt.method == "fixed" ? "fixed" : "person";
        receipt.previousHash = previous;
        receipt.recordHash = ConsentReceipts::sha256Hex(receipt.canonicalRecord());
        previous = receipt.recordHash;
        StatementUse use(update.get());
        const bool bound =
            bindBytes(update.get(), 1, receipt.receiptId) && bindBytes(update.get(), 2, receipt.event) &&
            bindBytes(update.get(), 3, receipt.actor) && bindBytes(update.get(), 4, receipt.previousHash) &&
            bindBytes(update.get(), 5, receipt.recordHash) && sqlite3_bind_int64(update.get(), 6, ids[i]) == SQLITE_OK;
        if (!bound || sqlite3_step(update.get()) != SQLITE_DONE) {
            message = sqlite3_errmsg(database);
            return false;
        }
    }
    return execute(database,
                   "CREATE TRIGGER receipts_are_not_changed BEFORE UPDATE ON receipts"
                   "  BEGIN SELECT RAISE(ABORT, 'consent receipts are never changed'); END;",
                   message);
}

bool SqliteConfigurationManager::inTransactionLocked(const char* begin, const std::function<bool()>& work,
                                                     const char* failure)
{
    sqlite3* const database = d->connection->get();
    std::string message;
    if (!execute(database, begin, message)) {
        setThreadError(std::string(failure) + " " + shownPath() + ": " + message);
        return false;
    }
    if (!work() || !execute(database, "COMMIT", message)) {
        if (!message.empty()) {
            setThreadError(std::string(failure) + " " + shownPath() + ": " + message);
        }
        std::string ignored;
        execute(database, "ROLLBACK", ignored);
        // What the transaction wrote was never committed.
        d->lastCommitted.clear();
        return false;
    }
    return true;
}

bool SqliteConfigurationManager::appendReceiptLocked(ConsentReceipt& receipt, const std::string* text)
{
    sqlite3* const database = d->connection->get();
    {
        const StatementHandle last = prepare(database, "SELECT record_hash FROM receipts ORDER BY id DESC LIMIT 1");
        if (!last) {
            noteError("cannot write a receipt to");
            return false;
        }
        const int result = sqlite3_step(last.get());
        if (result != SQLITE_ROW && result != SQLITE_DONE) {
            noteError("cannot write a receipt to");
            return false;
        }
        receipt.previousHash = result == SQLITE_ROW ? columnBytes(last.get(), 0) : chainStart;
    }
    receipt.recordHash = ConsentReceipts::sha256Hex(receipt.canonicalRecord());
    if (text != nullptr) {
        const StatementHandle keep =
            prepare(database, "INSERT INTO texts (sha256, bytes) VALUES (?1, ?2) ON CONFLICT (sha256) DO NOTHING");
        if (!keep || !bindBytes(keep.get(), 1, receipt.textSha256) || !bindBytes(keep.get(), 2, *text) ||
            sqlite3_step(keep.get()) != SQLITE_DONE) {
            noteError("cannot write a consent text to");
            return false;
        }
    }
    const StatementHandle insert = prepare(
        database,
        "INSERT INTO receipts (receipt_id, schema_version, time, policy, language, text_sha256, choices, answer,"
        " event, actor, method, application, application_version, controller, controller_contact, jurisdiction,"
        " purpose, previous_hash, record_hash, lifetime)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20)");
    if (!insert) {
        noteError("cannot write a receipt to");
        return false;
    }
    const std::string choices = joinedChoices(receipt.choices);
    // ?1 the identifier, ?2 the record's version, then the rest in order.
    const std::string* const fields[] = {&receipt.time,
                                         &receipt.policyName,
                                         &receipt.language,
                                         &receipt.textSha256,
                                         &choices,
                                         &receipt.answer,
                                         &receipt.event,
                                         &receipt.actor,
                                         &receipt.method,
                                         &receipt.application,
                                         &receipt.applicationVersion,
                                         &receipt.controller,
                                         &receipt.controllerContact,
                                         &receipt.jurisdiction,
                                         &receipt.purpose,
                                         &receipt.previousHash,
                                         &receipt.recordHash,
                                         &receipt.lifetime};
    bool bound = bindBytes(insert.get(), 1, receipt.receiptId) &&
                 sqlite3_bind_int(insert.get(), 2, receipt.schemaVersion) == SQLITE_OK;
    int index = 2;
    for (const std::string* field : fields) {
        bound = bound && bindBytes(insert.get(), ++index, *field);
    }
    if (!bound || sqlite3_step(insert.get()) != SQLITE_DONE) {
        noteError("cannot write a receipt to");
        return false;
    }
    return true;
}

int SqliteConfigurationManager::appendReceipt(ConsentReceipt& receipt, const std::string* text)
{
    std::lock_guard<Turn> lock(d->mutex);
    if (!writableLocked()) {
        return 1;
    }
    return inTransactionLocked(
               "BEGIN IMMEDIATE", [&] { return appendReceiptLocked(receipt, text); }, "cannot write a receipt to")
               ? 0
               : 1;
}

int SqliteConfigurationManager::removeValueWithReceipt(const std::string& key, ConsentReceipt& receipt)
{
    std::lock_guard<Turn> lock(d->mutex);
    if (!writableLocked()) {
        return 1;
    }
    if (!inTransactionLocked(
            "BEGIN IMMEDIATE",
            [&] {
                return writeLocked(d->connection->deleteValue.get(), key, nullptr) == 0 &&
                       appendReceiptLocked(receipt, nullptr);
            },
            "cannot write")) {
        return 1;
    }
    committedLocked();
    return 0;
}

bool SqliteConfigurationManager::readReceiptsLocked(const std::string& policyName, std::vector<ConsentReceipt>& found,
                                                    std::vector<long long>* ids)
{
    found.clear();
    sqlite3* const database = d->connection->get();
    long long tables = 0;
    std::string message;
    if (!queryInteger(database, "SELECT count(*) FROM sqlite_schema WHERE name = 'receipts'", tables, message)) {
        setThreadError("cannot read " + shownPath() + ": " + message);
        return false;
    }
    if (tables == 0) {
        return true;
    }
    const std::string sql = std::string(d->storedVersion >= 4   ? receiptColumns4
                                        : d->storedVersion >= 3 ? receiptColumns3
                                                                : receiptColumns2) +
                            (policyName.empty() ? " ORDER BY id" : " WHERE policy = ?1 ORDER BY id");
    const StatementHandle select = prepare(database, sql.c_str());
    if (!select || (!policyName.empty() && !bindBytes(select.get(), 1, policyName))) {
        noteError("cannot read");
        return false;
    }
    int result = SQLITE_ROW;
    while ((result = sqlite3_step(select.get())) == SQLITE_ROW) {
        sqlite3_stmt* const row = select.get();
        ConsentReceipt receipt;
        receipt.receiptId = columnBytes(row, 0);
        receipt.schemaVersion = sqlite3_column_int(row, 1);
        receipt.time = columnBytes(row, 2);
        receipt.policyName = columnBytes(row, 3);
        receipt.language = columnBytes(row, 4);
        receipt.textSha256 = columnBytes(row, 5);
        receipt.choices = splitChoices(columnBytes(row, 6));
        receipt.answer = columnBytes(row, 7);
        receipt.event = columnBytes(row, 8);
        receipt.actor = columnBytes(row, 9);
        receipt.method = columnBytes(row, 10);
        receipt.application = columnBytes(row, 11);
        receipt.applicationVersion = columnBytes(row, 12);
        receipt.controller = columnBytes(row, 13);
        receipt.controllerContact = columnBytes(row, 14);
        receipt.jurisdiction = columnBytes(row, 15);
        receipt.purpose = columnBytes(row, 16);
        receipt.previousHash = columnBytes(row, 17);
        receipt.recordHash = columnBytes(row, 18);
        receipt.lifetime = columnBytes(row, 20);
        if (ids != nullptr) {
            ids->push_back(sqlite3_column_int64(row, 19));
        }
        found.push_back(std::move(receipt));
    }
    if (result != SQLITE_DONE) {
        noteError("cannot read");
        found.clear();
        return false;
    }
    return true;
}

int SqliteConfigurationManager::receipts(const std::string& policyName, std::vector<ConsentReceipt>& found)
{
    std::lock_guard<Turn> lock(d->mutex);
    found.clear();
    if (const auto early = nothingToReadLocked(0)) {
        return *early;
    }
    return readReceiptsLocked(policyName, found) ? 0 : 2;
}

int SqliteConfigurationManager::valuesAndReceipts(const std::string& prefix,
                                                  std::vector<std::pair<std::string, std::string>>& values,
                                                  std::vector<ConsentReceipt>& found)
{
    std::lock_guard<Turn> lock(d->mutex);
    values.clear();
    found.clear();
    if (const auto early = nothingToReadLocked(0)) {
        return *early;
    }
    const bool read = inTransactionLocked(
        "BEGIN", [&] { return readValuesLocked(prefix, values) && readReceiptsLocked("", found); }, "cannot read");
    if (!read) {
        values.clear();
        found.clear();
    }
    return read ? 0 : 2;
}

int SqliteConfigurationManager::receiptsAndTexts(std::vector<ConsentReceipt>& found,
                                                 std::vector<std::pair<std::string, std::string>>& texts)
{
    std::lock_guard<Turn> lock(d->mutex);
    found.clear();
    texts.clear();
    if (const auto early = nothingToReadLocked(0)) {
        return *early;
    }
    const bool read = inTransactionLocked(
        "BEGIN",
        [&] {
            if (!readReceiptsLocked("", found)) {
                return false;
            }
            if (d->storedVersion < 3) {
                return true;
            }
            const StatementHandle select =
                prepare(d->connection->get(), "SELECT sha256, bytes FROM texts ORDER BY sha256");
            if (!select) {
                noteError("cannot read");
                return false;
            }
            int result = SQLITE_ROW;
            while ((result = sqlite3_step(select.get())) == SQLITE_ROW) {
                texts.emplace_back(columnBytes(select.get(), 0), columnBytes(select.get(), 1));
            }
            if (result != SQLITE_DONE) {
                noteError("cannot read");
                return false;
            }
            return true;
        },
        "cannot read");
    return read ? 0 : 2;
}

int SqliteConfigurationManager::consentText(const std::string& sha256, std::string& bytes)
{
    std::lock_guard<Turn> lock(d->mutex);
    if (const auto early = nothingToReadLocked(1)) {
        return *early;
    }
    if (d->storedVersion < 3) {
        return 1;
    }
    const StatementHandle select = prepare(d->connection->get(), "SELECT bytes FROM texts WHERE sha256 = ?1");
    if (!select || !bindBytes(select.get(), 1, sha256)) {
        noteError("cannot read");
        return 2;
    }
    switch (sqlite3_step(select.get())) {
        case SQLITE_ROW:
            bytes = columnBytes(select.get(), 0);
            return 0;
        case SQLITE_DONE:
            return 1;
        default:
            noteError("cannot read");
            return 2;
    }
}

}  // namespace sqlitestore

namespace sqlitestore {

std::uint64_t SqliteConfigurationManager::addWatcher(const std::string& prefix, ChangeHandler handler)
{
    std::vector<std::pair<std::string, std::string>> now;
    if (valuesWithPrefix(prefix, now) != 0) {
        return 0;
    }
    Watchers& state = d->watchers;
    std::lock_guard<std::mutex> lock(state.guard);
    const std::uint64_t identifier = state.next++;
    state.list[identifier] = Watchers::Watcher{prefix, std::move(handler), {now.begin(), now.end()}};
    if (!state.thread.joinable() && !state.stopping) {
        state.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (!d->inMemory) {
            state.folderChanges = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
            const std::size_t slash = d->filePath.rfind('/');
            state.fileName = slash == std::string::npos ? d->filePath : d->filePath.substr(slash + 1);
            if (state.folderChanges >= 0 &&
                ::inotify_add_watch(state.folderChanges, folderOf(d->filePath).c_str(),
                                    IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                        IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF) < 0) {
                ::close(state.folderChanges);
                state.folderChanges = -1;
            }
        }
        state.thread = std::thread([this] { watch(); });
        state.threadId = state.thread.get_id();
    }
    return identifier;
}

void SqliteConfigurationManager::removeWatcher(std::uint64_t identifier)
{
    Watchers& state = d->watchers;
    bool fromHandler = false;
    {
        std::lock_guard<std::mutex> lock(state.guard);
        state.list.erase(identifier);
        fromHandler = std::this_thread::get_id() == state.threadId;
    }
    if (!fromHandler) {
        std::lock_guard<std::mutex> wait(state.calling);
    }
}

void SqliteConfigurationManager::tellWatchers()
{
    const int wake = d->watchers.wake.load();
    if (wake >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake, &one, sizeof one);
    }
}

void SqliteConfigurationManager::stopWatching()
{
    Watchers& state = d->watchers;
    {
        std::lock_guard<std::mutex> lock(state.guard);
        state.stopping = true;
    }
    tellWatchers();
    if (state.thread.joinable()) {
        state.thread.join();
    }
}

void SqliteConfigurationManager::watch()
{
    Watchers& state = d->watchers;
    pollfd waits[2] = {{state.wake, POLLIN, 0}, {state.folderChanges, POLLIN, 0}};
    const nfds_t count = state.folderChanges >= 0 ? 2 : 1;
    // Without inotify, the count of commits shared with other processes is
    // looked at often, and the file itself once a second.
    const int timeout = state.folderChanges >= 0 || d->inMemory ? 1000 : 50;
    std::uint64_t commitsScanned = d->remembered.sharedCount();
    auto lastScan = std::chrono::steady_clock::now();
    while (true) {
        const int ready = ::poll(waits, count, timeout);
        bool changed =
            ready == 0 && (timeout == 1000 || std::chrono::steady_clock::now() - lastScan >= std::chrono::seconds(1));
        if (ready > 0 && (waits[0].revents & POLLIN) != 0) {
            std::uint64_t ignored = 0;
            changed = ::read(state.wake, &ignored, sizeof ignored) > 0 || changed;
        }
        if (ready > 0 && count == 2 && (waits[1].revents & POLLIN) != 0) {
            alignas(inotify_event) char events[4096];
            ssize_t got = 0;
            while ((got = ::read(state.folderChanges, events, sizeof events)) > 0) {
                for (char* at = events; at < events + got;) {
                    const auto* const event = reinterpret_cast<const inotify_event*>(at);
                    const std::string name = event->len != 0 ? std::string(event->name) : std::string();
                    changed = changed || (event->mask & IN_Q_OVERFLOW) != 0 || name.empty() || name == state.fileName ||
                              name == state.fileName + "-journal";
                    at += sizeof(inotify_event) + event->len;
                }
            }
        }
        {
            std::lock_guard<std::mutex> lock(state.guard);
            if (state.stopping) {
                return;
            }
        }
        const std::uint64_t commits = d->remembered.sharedCount();
        if (changed || commits != commitsScanned) {
            commitsScanned = commits;
            lastScan = std::chrono::steady_clock::now();
            scanForChanges();
        }
    }
}

void SqliteConfigurationManager::scanForChanges()
{
    Watchers& state = d->watchers;
    {
        std::lock_guard<Turn> turn(d->mutex);
        freshenLocked(true);
    }
    std::vector<std::pair<std::uint64_t, std::string>> watched;
    {
        std::lock_guard<std::mutex> lock(state.guard);
        for (const auto& [identifier, watcher] : state.list) {
            watched.emplace_back(identifier, watcher.prefix);
        }
    }
    using Change = std::pair<std::string, std::optional<std::string>>;
    std::vector<std::pair<std::uint64_t, std::vector<Change>>> told;
    for (const auto& [identifier, prefix] : watched) {
        std::vector<std::pair<std::string, std::string>> now;
        if (valuesWithPrefix(prefix, now) != 0) {
            continue;  // tried again at the next change, or in a second
        }
        std::lock_guard<std::mutex> lock(state.guard);
        const auto found = state.list.find(identifier);
        if (found == state.list.end()) {
            continue;
        }
        std::map<std::string, std::string>& seen = found->second.seen;
        std::vector<Change> changes;
        std::map<std::string, std::string> current(now.begin(), now.end());
        for (const auto& [key, value] : current) {
            const auto before = seen.find(key);
            if (before == seen.end() || before->second != value) {
                changes.emplace_back(key, value);
            }
        }
        for (const auto& [key, value] : seen) {
            if (current.count(key) == 0) {
                changes.emplace_back(key, std::nullopt);
            }
        }
        seen = std::move(current);
        if (!changes.empty()) {
            std::sort(changes.begin(), changes.end(),
                      [](const Change& left, const Change& right) { return left.first < right.first; });
            told.emplace_back(identifier, std::move(changes));
        }
    }
    std::lock_guard<std::mutex> calls(state.calling);
    for (const auto& [identifier, changes] : told) {
        ChangeHandler handler;
        {
            std::lock_guard<std::mutex> lock(state.guard);
            const auto found = state.list.find(identifier);
            if (found == state.list.end()) {
                continue;  // removed meanwhile
            }
            handler = found->second.handler;
        }
        for (const auto& [key, value] : changes) {
            handler(key, value);
        }
    }
}

}  // namespace sqlitestore
