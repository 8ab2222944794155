#include "SqliteConfigurationManager.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <sqlite3.h>

#include "SqliteSupport.h"

namespace hostkit {

using namespace sqlite_support;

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
};
static_assert(sizeof schemaSteps / sizeof schemaSteps[0] == SqliteConfigurationManager::schemaVersion,
              "one step per schema version");

}  // namespace

SqliteConfigurationManager::SqliteConfigurationManager(const std::string& path, Access access) : filePath(path)
{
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
    // A reader opens for writing too where it may, so that SQLite can roll
    // back the journal of a writer that was killed; query_only below keeps
    // it from changing anything else.
    const int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_READWRITE |
                      (access == Access::ReadWrite ? SQLITE_OPEN_CREATE : 0);
    if (sqlite3_open_v2(path.c_str(), &database, flags, nullptr) != SQLITE_OK) {
        const std::string reason = database ? sqlite3_errmsg(database) : "out of memory";
        sqlite3_close(database);
        database = nullptr;
        fail(reason);
    }
    try {
        openExisting(access);
    } catch (...) {
        sqlite3_close(database);
        database = nullptr;
        throw;
    }
}

SqliteConfigurationManager::~SqliteConfigurationManager()
{
    for (sqlite3_stmt* statement : {selectValue, upsertValue, deleteValue, selectRange}) {
        sqlite3_finalize(statement);
    }
    sqlite3_close(database);
}

void SqliteConfigurationManager::fail(const std::string& what) const
{
    throw StoreError(filePath + ": " + what);
}


void SqliteConfigurationManager::openExisting(Access access)
{
    sqlite3_busy_timeout(database, static_cast<int>(busyTimeout.count()));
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

    long long id = 0;
    long long version = 0;
    long long tables = 0;
    // One statement, so one read transaction: read apart, another process
    // could create the schema in between and the file would look foreign.
    sqlite3_stmt* header = nullptr;
    if (sqlite3_prepare_v2(database,
                           "SELECT (SELECT application_id FROM pragma_application_id),"
                           " (SELECT user_version FROM pragma_user_version),"
                           " (SELECT count(*) FROM sqlite_schema)",
                           -1, &header, nullptr) != SQLITE_OK ||
        sqlite3_step(header) != SQLITE_ROW) {
        message = failureMessage(database);
        sqlite3_finalize(header);
        fail(message);
    }
    id = sqlite3_column_int64(header, 0);
    version = sqlite3_column_int64(header, 1);
    tables = sqlite3_column_int64(header, 2);
    sqlite3_finalize(header);
    const bool blank = id == 0 && version == 0 && tables == 0;
    if (!blank && id != applicationId) {
        fail("a database of another application, not a Consentry store");
    }
    if (version > schemaVersion) {
        fail("made by a newer Consentry (schema " + std::to_string(version) + ", this one knows up to " +
             std::to_string(schemaVersion) + ")");
    }
    if (blank && access == Access::ReadOnly) {
        sqlite3_close(database);
        database = nullptr;
        return;  // An empty file: nothing stored, nothing to create here.
    }
    if (access == Access::ReadWrite && version < schemaVersion) {
        upgradeSchema();
        version = schemaVersion;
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
    if (access == Access::ReadWrite &&
        !(execute(database, "PRAGMA journal_mode = DELETE", message) &&
          execute(database, "PRAGMA synchronous = FULL", message))) {
        fail(message);
    }

    const std::pair<sqlite3_stmt**, const char*> statements[] = {
        {&selectValue, "SELECT value FROM settings WHERE key = ?1"},
        {&upsertValue,
         "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value = excluded.value"},
        {&deleteValue, "DELETE FROM settings WHERE key = ?1"},
        {&selectRange, "SELECT key, value FROM settings WHERE key >= ?1 ORDER BY key"},
    };
    for (const auto& [statement, sql] : statements) {
        if (sqlite3_prepare_v3(database, sql, -1, SQLITE_PREPARE_PERSISTENT, statement, nullptr) != SQLITE_OK) {
            fail(sqlite3_errmsg(database));
        }
    }
}

void SqliteConfigurationManager::upgradeSchema()
{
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
    }
    if (ok && version < schemaVersion) {
        const std::string stamp = "PRAGMA application_id = " + std::to_string(applicationId) +
                                  "; PRAGMA user_version = " + std::to_string(schemaVersion) + ";";
        ok = execute(database, stamp.c_str(), message);
    }
    if (!ok || !execute(database, "COMMIT", message)) {
        execute(database, "ROLLBACK", message);
        fail(message);
    }
    created = blank;
}

void SqliteConfigurationManager::noteError(const std::string& operation)
{
    error = operation + " " + filePath + ": " + sqlite3_errmsg(database);
}

std::string SqliteConfigurationManager::lastError() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return error;
}

int SqliteConfigurationManager::setValue(const std::string& key, const std::string& value, int)
{
    std::lock_guard<std::mutex> lock(mutex);
    return writeLocked(upsertValue, key, &value);
}

int SqliteConfigurationManager::getValue(const std::string& key, std::string& value, int)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!database) {
        return 1;
    }
    StatementUse use(selectValue);
    bindBytes(selectValue, 1, key);
    switch (sqlite3_step(selectValue)) {
    case SQLITE_ROW:
        value = columnBytes(selectValue, 0);
        return 0;
    case SQLITE_DONE:
        return 1;
    default:
        noteError("cannot read");
        return 2;
    }
}

int SqliteConfigurationManager::removeValue(const std::string& key)
{
    std::lock_guard<std::mutex> lock(mutex);
    return writeLocked(deleteValue, key, nullptr);
}

int SqliteConfigurationManager::writeLocked(sqlite3_stmt* statement, const std::string& key, const std::string* value)
{
    if (!database) {
        error = "cannot write " + filePath + ": opened read-only";
        return 1;
    }
    StatementUse use(statement);
    bindBytes(statement, 1, key);
    if (value != nullptr) {
        bindBytes(statement, 2, *value);
    }
    if (sqlite3_step(statement) != SQLITE_DONE) {
        noteError("cannot write");
        return 1;
    }
    return 0;
}

int SqliteConfigurationManager::setValues(const std::vector<std::pair<std::string, std::string>>& values)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!database) {
        error = "cannot write " + filePath + ": opened read-only";
        return 1;
    }
    std::string message;
    if (!execute(database, "BEGIN IMMEDIATE", message)) {
        error = "cannot write " + filePath + ": " + message;
        return 1;
    }
    for (const auto& [key, value] : values) {
        if (writeLocked(upsertValue, key, &value) != 0) {
            execute(database, "ROLLBACK", message);
            return 1;
        }
    }
    if (!execute(database, "COMMIT", message)) {
        error = "cannot write " + filePath + ": " + message;
        execute(database, "ROLLBACK", message);
        return 1;
    }
    return 0;
}

int SqliteConfigurationManager::valuesWithPrefix(const std::string& prefix,
                                                 std::vector<std::pair<std::string, std::string>>& values)
{
    std::lock_guard<std::mutex> lock(mutex);
    values.clear();
    if (!database) {
        return 0;
    }
    StatementUse use(selectRange);
    bindBytes(selectRange, 1, prefix);
    while (true) {
        const int result = sqlite3_step(selectRange);
        if (result == SQLITE_DONE) {
            return 0;
        }
        if (result != SQLITE_ROW) {
            noteError("cannot read");
            values.clear();
            return 2;
        }
        std::string key = columnBytes(selectRange, 0);
        // Keys are in byte order, so the first one past the prefix ends it.
        if (key.compare(0, prefix.size(), prefix) != 0) {
            return 0;
        }
        values.emplace_back(std::move(key), columnBytes(selectRange, 1));
    }
}

}  // namespace hostkit
