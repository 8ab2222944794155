#include "SqliteConfigurationManager.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <sqlite3.h>

namespace hostkit {

namespace {

// "Cnsy": tells our databases from every other SQLite file.
constexpr int applicationId = 0x436e7379;

const char* const schema =
    "CREATE TABLE settings (key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL) WITHOUT ROWID";

void bindBytes(sqlite3_stmt* statement, int index, const std::string& bytes)
{
    // A zero-length BLOB, never NULL, for the empty string.
    // The bytes outlive the statement's use (StatementUse resets it first).
    sqlite3_bind_blob(statement, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
}

std::string columnBytes(sqlite3_stmt* statement, int column)
{
    const void* data = sqlite3_column_blob(statement, column);
    const int size = sqlite3_column_bytes(statement, column);
    return data == nullptr ? std::string() : std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

// Leaves the statement ready for its next use, whatever happened, so that no
// read transaction stays open and holds other processes' writers back.
class StatementUse {
public:
    explicit StatementUse(sqlite3_stmt* statement) : statement(statement) {}
    ~StatementUse()
    {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }
    StatementUse(const StatementUse&) = delete;
    StatementUse& operator=(const StatementUse&) = delete;

private:
    sqlite3_stmt* statement;
};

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

namespace {

// One integer from a query such as "PRAGMA user_version"; SQLite's own
// message when the file cannot answer it (not a database, corrupt, locked).
bool queryInteger(sqlite3* database, const char* sql, long long& result, std::string& message)
{
    sqlite3_stmt* statement = nullptr;
    bool ok = sqlite3_prepare_v2(database, sql, -1, &statement, nullptr) == SQLITE_OK &&
              sqlite3_step(statement) == SQLITE_ROW;
    if (ok) {
        result = sqlite3_column_int64(statement, 0);
    } else if (sqlite3_errcode(database) == SQLITE_CORRUPT) {
        message = "the database is corrupt (it is left as it is)";
    } else {
        message = sqlite3_errmsg(database);
    }
    sqlite3_finalize(statement);
    return ok;
}

bool execute(sqlite3* database, const char* sql, std::string& message)
{
    char* text = nullptr;
    if (sqlite3_exec(database, sql, nullptr, nullptr, &text) == SQLITE_OK) {
        return true;
    }
    message = text ? text : sqlite3_errmsg(database);
    sqlite3_free(text);
    return false;
}

}  // namespace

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
    if (!queryInteger(database, "PRAGMA application_id", id, message) ||
        !queryInteger(database, "PRAGMA user_version", version, message) ||
        !queryInteger(database, "SELECT count(*) FROM sqlite_schema", tables, message)) {
        fail(message);
    }
    const bool blank = id == 0 && version == 0 && tables == 0;
    if (!blank && id != applicationId) {
        fail("a database of another application, not a Consentry store");
    }
    if (version > schemaVersion) {
        fail("made by a newer Consentry (schema " + std::to_string(version) + ", this one knows up to " +
             std::to_string(schemaVersion) + ")");
    }
    if (blank) {
        if (access == Access::ReadOnly) {
            sqlite3_close(database);
            database = nullptr;
            return;  // An empty file: nothing stored, nothing to create here.
        }
        createSchema();
    } else {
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

void SqliteConfigurationManager::createSchema()
{
    // Another process may be creating it at the same moment: the immediate
    // transaction makes one of them wait, and the second finds it made.
    std::string message;
    if (!execute(database, "BEGIN IMMEDIATE", message)) {
        fail(message);
    }
    long long tables = 0;
    bool ok = queryInteger(database, "SELECT count(*) FROM sqlite_schema", tables, message);
    if (ok && tables == 0) {
        const std::string setup = std::string(schema) + "; PRAGMA application_id = " + std::to_string(applicationId) +
                                  "; PRAGMA user_version = " + std::to_string(schemaVersion) + ";";
        ok = execute(database, setup.c_str(), message);
        created = ok;
    }
    if (!ok || !execute(database, "COMMIT", message)) {
        execute(database, "ROLLBACK", message);
        created = false;
        fail(message);
    }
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
    if (!database) {
        error = "cannot write " + filePath + ": opened read-only";
        return 1;
    }
    StatementUse use(upsertValue);
    bindBytes(upsertValue, 1, key);
    bindBytes(upsertValue, 2, value);
    if (sqlite3_step(upsertValue) != SQLITE_DONE) {
        noteError("cannot write");
        return 1;
    }
    return 0;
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
    if (!database) {
        error = "cannot write " + filePath + ": opened read-only";
        return 1;
    }
    StatementUse use(deleteValue);
    bindBytes(deleteValue, 1, key);
    if (sqlite3_step(deleteValue) != SQLITE_DONE) {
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
        StatementUse use(upsertValue);
        bindBytes(upsertValue, 1, key);
        bindBytes(upsertValue, 2, value);
        if (sqlite3_step(upsertValue) != SQLITE_DONE) {
            noteError("cannot write");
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
