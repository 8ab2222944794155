#include "consentry/sqlitestore/SqliteConfigurationManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <sqlite3.h>
#include <QUuid>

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
};

// The chain's start: what the first receipt names as the one before it.
const std::string chainStart(64, '0');

const char* const receiptColumns3 =
    "SELECT receipt_id, schema_version, time, policy, language, text_sha256, choices, answer, event, actor, method,"
    " application, application_version, controller, controller_contact, jurisdiction, purpose, previous_hash,"
    " record_hash, id FROM receipts";
const char* const receiptColumns2 =
    "SELECT '', 2, time, policy, language, text_sha256, choices, answer, '', '', method, application,"
    " application_version, x'', x'', x'', x'', '', '', id FROM receipts";
static_assert(sizeof schemaSteps / sizeof schemaSteps[0] == SqliteConfigurationManager::schemaVersion,
              "one step per schema version");

}  // namespace

// The connection and the statements prepared on it for the life of the
// store; the statements are finalized before the connection closes.
struct SqliteConfigurationManager::Connection {
    DatabaseHandle database;
    StatementHandle selectValue;
    StatementHandle upsertValue;
    StatementHandle deleteValue;
    StatementHandle selectRange;

    ~Connection()
    {
        selectValue.reset();
        upsertValue.reset();
        deleteValue.reset();
        selectRange.reset();
    }
    sqlite3* get() const { return database.get(); }
};

SqliteConfigurationManager::SqliteConfigurationManager(const std::string& path, Access access,
                                                       std::chrono::milliseconds busyTimeout)
    : filePath(path), readOnly(access == Access::ReadOnly), busyLimit(busyTimeout)
{
    open(access);
}

void SqliteConfigurationManager::open(Access access)
{
    const std::string& path = filePath;
    const bool inMemory = path == ":memory:";
    struct stat status {};
    const bool exists = !inMemory && ::stat(path.c_str(), &status) == 0;
    if (!inMemory && !exists && errno != ENOENT) {
        fail(std::strerror(errno));
    }
    if (exists && !S_ISREG(status.st_mode)) {
        fail("not a regular file");
    }
    if (!exists && access == Access::ReadOnly) {
        return;  // Nothing stored yet, and a reader creates nothing.
    }
    if (!exists && !inMemory) {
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
    // A path is a path, never an SQLite URI: "file:x.db" names the file of
    // that name here.
    const std::string openedPath = path.rfind("file:", 0) == 0 ? "./" + path : path;
    // A reader opens for writing too where it may, so that SQLite can roll
    // back the journal of a writer that was killed; query_only below keeps
    // it from changing anything else.
    const int flags =
        SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_READWRITE | (access == Access::ReadWrite ? SQLITE_OPEN_CREATE : 0);
    sqlite3* opened = nullptr;
    const int result = sqlite3_open_v2(openedPath.c_str(), &opened, flags, nullptr);
    connection = std::make_unique<Connection>();
    connection->database.reset(opened);
    if (result != SQLITE_OK) {
        fail(opened ? sqlite3_errmsg(opened) : "out of memory");
    }
    openExisting(access);
}

SqliteConfigurationManager::~SqliteConfigurationManager() = default;

std::optional<int> SqliteConfigurationManager::nothingToReadLocked(int whenEmpty)
{
    if (!connection && readOnly && filePath != ":memory:") {
        // A reader opened before the file held a store opens it once it does.
        struct stat status {};
        if (::stat(filePath.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size != 0) {
            try {
                open(Access::ReadOnly);
            } catch (const StoreError& problem) {
                connection.reset();
                setThreadError(problem.what());
                return 2;
            }
        }
    }
    if (!connection) {
        return whenEmpty;
    }
    return std::nullopt;
}

void SqliteConfigurationManager::fail(const std::string& what) const
{
    throw StoreError(filePath + ": " + what);
}

void SqliteConfigurationManager::openExisting(Access access)
{
    sqlite3* const database = connection->get();
    sqlite3_busy_timeout(database, static_cast<int>(busyLimit.count()));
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

    // One statement, so one read transaction: read apart, another process
    // could create the schema in between and the file would look foreign.
    const StatementHandle header = prepare(database,
                                           "SELECT (SELECT application_id FROM pragma_application_id),"
                                           " (SELECT user_version FROM pragma_user_version),"
                                           " (SELECT count(*) FROM sqlite_schema)");
    if (!header || sqlite3_step(header.get()) != SQLITE_ROW) {
        fail(failureMessage(database));
    }
    const long long id = sqlite3_column_int64(header.get(), 0);
    long long version = sqlite3_column_int64(header.get(), 1);
    storedVersion = version;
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
        connection.reset();
        return;  // An empty file: nothing stored, nothing to create here.
    }
    if (access == Access::ReadWrite && version < schemaVersion) {
        upgradeSchema();
        version = schemaVersion;
        storedVersion = schemaVersion;
    }
    if (!blank) {
        long long problems = 0;
        if (!queryInteger(database, "SELECT count(*) FROM pragma_quick_check WHERE quick_check <> 'ok'", problems,
                          message)) {
            fail(message);
        }
        if (problems != 0) {
            fail("the database is corrupt (it is left as it is)");
        }
    }
    if (access == Access::ReadWrite) {
        // Every commit writes a journal beside the file: a folder that cannot
        // take it makes every write fail, so say so before anyone is asked.
        const std::string folder = filePath.find('/') == std::string::npos
                                       ? std::string(".")
                                       : filePath.substr(0, std::max<std::size_t>(filePath.rfind('/'), 1));
        if (filePath != ":memory:" && ::access(folder.c_str(), W_OK) != 0) {
            fail("the folder cannot take the journal (" + folder + " is not writable)");
        }
        std::string mode;
        const StatementHandle journal = prepare(database, "PRAGMA journal_mode = DELETE");
        if (journal && sqlite3_step(journal.get()) == SQLITE_ROW) {
            mode = columnBytes(journal.get(), 0);
        }
        if (mode != "delete" && !(filePath == ":memory:" && mode == "memory")) {
            fail(mode == "wal"
                     ? "the database is in WAL mode, and another process keeps it there"
                     : "the journal mode cannot be set (" + (mode.empty() ? failureMessage(database) : mode) + ")");
        }
        if (!execute(database, "PRAGMA synchronous = FULL", message)) {
            fail(message);
        }
    }

    const std::pair<StatementHandle Connection::*, const char*> statements[] = {
        {&Connection::selectValue, "SELECT value FROM settings WHERE key = ?1"},
        {&Connection::upsertValue,
         "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value = excluded.value"},
        {&Connection::deleteValue, "DELETE FROM settings WHERE key = ?1"},
        {&Connection::selectRange, "SELECT key, value FROM settings WHERE key >= ?1 ORDER BY key"},
    };
    for (const auto& [statement, sql] : statements) {
        (*connection).*statement = prepare(database, sql, SQLITE_PREPARE_PERSISTENT);
        if (!((*connection).*statement)) {
            fail(sqlite3_errmsg(database));
        }
    }
}

void SqliteConfigurationManager::upgradeSchema()
{
    sqlite3* const database = connection->get();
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
    created = blank;
}

void SqliteConfigurationManager::noteError(const std::string& operation)
{
    setThreadError(operation + " " + filePath + ": " + sqlite3_errmsg(connection->get()));
}

bool SqliteConfigurationManager::writableLocked()
{
    if (!connection) {
        setThreadError("cannot write " + filePath + ": opened read-only");
        return false;
    }
    return true;
}

std::string SqliteConfigurationManager::lastError() const
{
    std::lock_guard<std::mutex> lock(errorsMutex);
    const auto found = errors.find(std::this_thread::get_id());
    return found == errors.end() ? std::string() : found->second;
}

void SqliteConfigurationManager::setThreadError(std::string text)
{
    std::lock_guard<std::mutex> lock(errorsMutex);
    errors[std::this_thread::get_id()] = std::move(text);
}

int SqliteConfigurationManager::setValue(const std::string& key, const std::string& value, int)
{
    std::lock_guard<Turn> lock(mutex);
    return writableLocked() ? writeLocked(connection->upsertValue.get(), key, &value) : 1;
}

int SqliteConfigurationManager::getValue(const std::string& key, std::string& value, int)
{
    // One limit for the whole read: waiting for the connection's turn
    // counts, so that waits on several threads do not add up.
    const auto deadline = std::chrono::steady_clock::now() + busyLimit;
    std::unique_lock<Turn> lock(mutex, deadline);
    const auto fromMemory = [&]() -> int {
        const auto known = lastCommitted.find(key);
        if (known == lastCommitted.end()) {
            return 2;
        }
        if (!known->second) {
            return 1;
        }
        value = *known->second;
        return 0;
    };
    if (!lock.owns_lock()) {
        // (The error of another thread's read is not this one's to note.)
        return fromMemory();
    }
    if (const auto early = nothingToReadLocked(1)) {
        return *early;
    }
    sqlite3* const database = connection->get();
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    sqlite3_busy_timeout(database, static_cast<int>(std::max<long long>(left.count(), 1)));
    sqlite3_stmt* const select = connection->selectValue.get();
    int result = 2;
    {
        StatementUse use(select);
        if (!bindBytes(select, 1, key)) {
            noteError("cannot read");
        } else {
            switch (sqlite3_step(select)) {
                case SQLITE_ROW:
                    value = columnBytes(select, 0);
                    rememberLocked(key, &value);
                    result = 0;
                    break;
                case SQLITE_DONE:
                    rememberLocked(key, nullptr);
                    result = 1;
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
    sqlite3_busy_timeout(database, static_cast<int>(busyLimit.count()));
    return result;
}

void SqliteConfigurationManager::rememberLocked(const std::string& key, const std::string* value)
{
    lastCommitted[key] = value != nullptr ? std::optional<std::string>(*value) : std::nullopt;
}

int SqliteConfigurationManager::removeValue(const std::string& key)
{
    std::lock_guard<Turn> lock(mutex);
    return writableLocked() ? writeLocked(connection->deleteValue.get(), key, nullptr) : 1;
}

int SqliteConfigurationManager::writeLocked(sqlite3_stmt* statement, const std::string& key, const std::string* value)
{
    StatementUse use(statement);
    if (!bindBytes(statement, 1, key) || (value != nullptr && !bindBytes(statement, 2, *value)) ||
        sqlite3_step(statement) != SQLITE_DONE) {
        noteError("cannot write");
        return 1;
    }
    // Within a transaction this counts only once committed: a rollback
    // forgets everything remembered (any rollback clears it).
    rememberLocked(key, value);
    return 0;
}

int SqliteConfigurationManager::setValues(const std::vector<std::pair<std::string, std::string>>& values)
{
    std::lock_guard<Turn> lock(mutex);
    if (!writableLocked()) {
        return 1;
    }
    sqlite3* const database = connection->get();
    std::string message;
    if (!execute(database, "BEGIN IMMEDIATE", message)) {
        setThreadError("cannot write " + filePath + ": " + message);
        return 1;
    }
    for (const auto& [key, value] : values) {
        if (writeLocked(connection->upsertValue.get(), key, &value) != 0) {
            execute(database, "ROLLBACK", message);
            lastCommitted.clear();
            return 1;
        }
    }
    if (!execute(database, "COMMIT", message)) {
        setThreadError("cannot write " + filePath + ": " + message);
        execute(database, "ROLLBACK", message);
        lastCommitted.clear();
        return 1;
    }
    return 0;
}

bool SqliteConfigurationManager::readValuesLocked(const std::string& prefix,
                                                  std::vector<std::pair<std::string, std::string>>& values)
{
    values.clear();
    sqlite3_stmt* const select = connection->selectRange.get();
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
    std::lock_guard<Turn> lock(mutex);
    values.clear();
    if (const auto early = nothingToReadLocked(0)) {
        return *early;
    }
    return readValuesLocked(prefix, values) ? 0 : 2;
}

bool SqliteConfigurationManager::chainOlderReceipts(std::string& message)
{
    sqlite3* const database = connection->get();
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
    sqlite3* const database = connection->get();
    std::string message;
    if (!execute(database, begin, message)) {
        setThreadError(std::string(failure) + " " + filePath + ": " + message);
        return false;
    }
    if (!work() || !execute(database, "COMMIT", message)) {
        if (!message.empty()) {
            setThreadError(std::string(failure) + " " + filePath + ": " + message);
        }
        std::string ignored;
        execute(database, "ROLLBACK", ignored);
        // What the transaction wrote was never committed.
        lastCommitted.clear();
        return false;
    }
    return true;
}

bool SqliteConfigurationManager::appendReceiptLocked(ConsentReceipt& receipt, const std::string* text)
{
    sqlite3* const database = connection->get();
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
        " purpose, previous_hash, record_hash)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)");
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
                                         &receipt.recordHash};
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
    std::lock_guard<Turn> lock(mutex);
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
    std::lock_guard<Turn> lock(mutex);
    if (!writableLocked()) {
        return 1;
    }
    return inTransactionLocked(
               "BEGIN IMMEDIATE",
               [&] {
                   return writeLocked(connection->deleteValue.get(), key, nullptr) == 0 &&
                          appendReceiptLocked(receipt, nullptr);
               },
               "cannot write")
               ? 0
               : 1;
}

bool SqliteConfigurationManager::readReceiptsLocked(const std::string& policyName, std::vector<ConsentReceipt>& found,
                                                    std::vector<long long>* ids)
{
    found.clear();
    sqlite3* const database = connection->get();
    long long tables = 0;
    std::string message;
    if (!queryInteger(database, "SELECT count(*) FROM sqlite_schema WHERE name = 'receipts'", tables, message)) {
        setThreadError("cannot read " + filePath + ": " + message);
        return false;
    }
    if (tables == 0) {
        return true;
    }
    const std::string sql = std::string(storedVersion >= 3 ? receiptColumns3 : receiptColumns2) +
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
    std::lock_guard<Turn> lock(mutex);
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
    std::lock_guard<Turn> lock(mutex);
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
    std::lock_guard<Turn> lock(mutex);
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
            if (storedVersion < 3) {
                return true;
            }
            const StatementHandle select =
                prepare(connection->get(), "SELECT sha256, bytes FROM texts ORDER BY sha256");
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
    std::lock_guard<Turn> lock(mutex);
    if (const auto early = nothingToReadLocked(1)) {
        return *early;
    }
    if (storedVersion < 3) {
        return 1;
    }
    const StatementHandle select = prepare(connection->get(), "SELECT bytes FROM texts WHERE sha256 = ?1");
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
