// The connection and the file's identity: opening, noticing a file that was replaced, emptied or written by another
// program, and naming the cause of a failure.
#include "StoreLedger.h"
#include "StoreState.h"

#include <syslog.h>

#include "consentry/engine/Journal.h"

namespace consentry::sqlitestore {

StoreCore::StoreCore(const std::string& path, Access access, std::chrono::milliseconds busyTimeout)
    : d(std::make_unique<CoreState>(path, access == Access::ReadOnly, false, busyTimeout)),
      records(std::make_unique<StoreLedger>(*this))
{
    try {
        // Nobody else has the store yet; its parts look for the turn held.
        TurnHeld lock(d->mutex);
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

StoreCore::StoreCore(InMemory)
    : d(std::make_unique<CoreState>(std::string(), false, true, defaultBusyTimeout)),
      records(std::make_unique<StoreLedger>(*this))
{
    TurnHeld lock(d->mutex);
    open(Access::ReadWrite);
}

bool StoreCore::createdDatabase() const
{
    return d->created;
}

bool StoreCore::writable() const
{
    return !d->readOnly && !d->inMemory;
}

const std::string& StoreCore::path() const
{
    return d->filePath;
}

std::string StoreCore::shownPath() const
{
    return d->inMemory ? std::string("the store in memory") : d->filePath;
}

void StoreCore::open(Access access)
{
    const std::string& path = d->filePath;
    ++d->openings;
    if (!d->inMemory) {
        judgeOwnership(access);
    }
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
    std::string whyNot;
    std::atomic<std::uint64_t>* const count =
        d->inMemory ? nullptr
                    : detail::commitCountOf(status.st_uid, d->connection->device, d->connection->inode, whyNot);
    static std::atomic<bool> toldSlowReads{false};
    if (!d->inMemory && count == nullptr && !toldSlowReads.exchange(true)) {
        // Exact all the same, only slower: said once, so that a host (or
        // someone squatting the keys) does not go unnoticed.
        Logger::getDefaultInstance()->logError("consentry: reads of " + shownPath() +
                                               " go to the file every time, not to memory: " + whyNot);
    }
    cache.commits.store(count, std::memory_order_release);
    cache.usable.store(d->inMemory || count != nullptr, std::memory_order_release);
    cache.nextCheck.store(d->inMemory ? std::numeric_limits<std::int64_t>::max() : coarseNow() + checkInterval,
                          std::memory_order_release);
    cache.forget();
}

void StoreCore::judgeOwnership(Access access)
{
    // What is read here is taken as the person's decisions, and what the
    // person answers goes here: another user's file, or one in a folder
    // another user could swap it or plant its journal in, would let them
    // decide for the person and read the answers.
    const consentry::common::PathVerdict verdict =
        consentry::common::judgeFile(d->filePath, consentry::common::TrustedOwners::PersonOrMachine);
    d->untrusted.clear();
    // Also told to the system journal, where an organisation's
    // administrators look.
    const auto toJournal = [this](const std::string& problem) {
        consentry::engine::journal::send(consentry::engine::journal::messageIds::storeRefused, LOG_WARNING,
                                         "consentry: store refused: " + shownPath() + ": " + problem,
                                         {{"CONSENTRY_STORE", d->filePath}, {"CONSENTRY_REASON", problem}});
    };
    if (!verdict.problem.empty()) {
        toJournal(verdict.problem);
        const std::string rule =
            " (a store is used for writing only when it is your own or root's, in folders that only you or root "
            "can change)";
        if (access == Access::ReadWrite) {
            fail("refused: " + verdict.problem + rule);
        }
        d->untrusted = shownPath() + ": " + verdict.problem + rule;
        return;
    }
    if (!verdict.exists || (verdict.mode & (S_IRWXG | S_IRWXO)) == 0) {
        return;
    }
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(verdict.mode & 07777));
    const bool ownFile = verdict.owner == ::geteuid();
    if ((verdict.mode & (S_IWGRP | S_IWOTH)) != 0 && (access == Access::ReadOnly || !ownFile)) {
        const std::string problem =
            "writable by group or others (mode " + std::string(octal) + "): anyone could have changed what it holds";
        toJournal(problem);
        if (access == Access::ReadWrite) {
            fail("refused: " + problem);
        }
        d->untrusted = shownPath() + ": " + problem;
        return;
    }
    if (access == Access::ReadOnly || !ownFile) {
        return;
    }
    // The person's own file with loose modes (a copy, an umask): theirs to
    // close again, as it was made.
    if (::chmod(verdict.resolved.c_str(), 0600) != 0) {
        fail(std::string("refused: open to group or others (mode ") + octal +
             "), and cannot be made private: " + std::strerror(errno));
    }
    Logger::getDefaultInstance()->logError("consentry: " + shownPath() + " was open to group or others (mode " + octal +
                                           "): made private again (0600)");
}

const std::string& StoreCore::untrusted() const
{
    return d->untrusted;
}

StoreCore::~StoreCore()
{
    stopWatching();
    finishRegistering();
}

void StoreCore::register_(std::function<void()> work)
{
    finishRegistering();
    d->registering = std::thread(std::move(work));
}

void StoreCore::finishRegistering()
{
    if (d->registering.joinable()) {
        d->registering.join();
    }
}

std::optional<int> StoreCore::nothingToReadLocked(int whenEmpty)
{
    if (!d->connection && !d->inMemory) {
        // A reader opened before the file held a store opens it once it
        // does; a writer whose file went opens it again.
        freshenLocked(true);
    }
    if (!d->connection) {
        if (!d->unavailable.empty()) {
            noteFailure(d->unavailable);
            return 2;
        }
        return whenEmpty;
    }
    return std::nullopt;
}

std::optional<int> StoreCore::pageStartLocked(bool first, std::uint64_t& openings)
{
    if (first) {
        if (const auto early = nothingToReadLocked(0)) {
            return early;
        }
        openings = d->openings;
        return std::nullopt;
    }
    if (!d->connection || d->openings != openings) {
        noteFailure("cannot read " + shownPath() + ": the file was replaced while it was read");
        return 2;
    }
    return std::nullopt;
}

void StoreCore::freshenLocked(bool now)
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

void StoreCore::reopenLocked()
{
    d->connection.reset();
    d->forgetCommitted();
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

std::string StoreCore::causeOfFailure(const std::string& sqliteMessage) const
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

void StoreCore::fail(const std::string& what) const
{
    throw StoreError(shownPath() + ": " + what);
}

void StoreCore::openExisting(Access access)
{
    sqlite3* const database = d->connection->get();
    d->connection->busyWait.limitMilliseconds = d->busyLimit.count();
    d->connection->busyWait.install(database);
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
    StatementHandle header = prepare(database,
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
        header.reset();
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

void StoreCore::noteError(const std::string& operation)
{
    noteFailure(operation + " " + shownPath() + ": " + causeOfFailure(sqlite3_errmsg(d->connection->get())));
}

bool StoreCore::writableLocked()
{
    if (!d->readOnly) {
        // A decision written to a file that was removed or replaced would be
        // lost with it.
        freshenLocked(true);
    }
    if (!d->connection) {
        noteFailure("cannot write " + shownPath() + ": " +
                    (d->unavailable.empty() ? "opened read-only" : d->unavailable));
        return false;
    }
    return true;
}

namespace {

thread_local FailureNote* innermostNote = nullptr;

}  // namespace

FailureNote::FailureNote() : outer(innermostNote)
{
    innermostNote = this;
}

FailureNote::~FailureNote()
{
    innermostNote = outer;
}

void FailureNote::note(std::string why)
{
    if (innermostNote != nullptr) {
        innermostNote->text = std::move(why);
    }
}

Status StoreCore::statusOf(int result, Status::Code failure, const std::string& why)
{
    switch (result) {
        case 0:
            return Status();
        case 1:
            return failure == Code::ReadFailed ? Status(Code::NotFound, std::string()) : Status(failure, why);
        case 3:
            return Status(Code::Conflict, "the value changed meanwhile: nothing was written");
        case 4:
            return Status(Code::Invalid, why);
        default:
            return Status(Code::ReadFailed, why);
    }
}

bool StoreCore::inTransactionLocked(const char* begin, const std::function<bool()>& work, const char* failure)
{
    sqlite3* const database = d->connection->get();
    std::string message;
    if (!execute(database, begin, message)) {
        noteFailure(std::string(failure) + " " + shownPath() + ": " + message);
        return false;
    }
    if (!work() || !execute(database, "COMMIT", message)) {
        if (!message.empty()) {
            noteFailure(std::string(failure) + " " + shownPath() + ": " + message);
        }
        std::string ignored;
        execute(database, "ROLLBACK", ignored);
        // What the transaction wrote was never committed.
        d->forgetCommitted();
        return false;
    }
    return true;
}

}  // namespace consentry::sqlitestore
