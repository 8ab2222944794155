// Small pieces shared by the SQLite store's code: owning handles for the
// connection and its statements, binding and reading byte strings,
// statements that always end reset, one-shot queries. Not installed.
#ifndef CONSENTRY_SQLITESTORE_SQLITESUPPORT_H
#define CONSENTRY_SQLITESTORE_SQLITESUPPORT_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "Note.h"

namespace consentry::sqlitestore::support {

// close_v2: a statement still open when its connection goes (one destroyed
// after it) finishes the close when it is finalized, instead of the
// connection being kept open for good.
struct CloseDatabase {
    void operator()(sqlite3* database) const { sqlite3_close_v2(database); }
};
struct FinalizeStatement {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using DatabaseHandle = std::unique_ptr<sqlite3, CloseDatabase>;
using StatementHandle = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// How long a connection waits for another connection's lock. SQLite's own
// busy wait sleeps up to 100 ms between tries, and so misses the short
// gaps another process leaves between its transactions (an upgrade's
// slices); this one tries every few milliseconds, until the limit.
struct BusyWait {
    long long limitMilliseconds = 0;
    std::chrono::steady_clock::time_point since;

    static int another(void* context, int tries)
    {
        BusyWait& wait = *static_cast<BusyWait*>(context);
        const auto now = std::chrono::steady_clock::now();
        if (tries == 0) {
            wait.since = now;
        }
        if (now - wait.since >= std::chrono::milliseconds(wait.limitMilliseconds)) {
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(tries < 4 ? 1 : 3));
        return 1;
    }
    void install(sqlite3* database) { sqlite3_busy_handler(database, &BusyWait::another, this); }
};

// A prepared statement, or null with the connection's error set.
inline StatementHandle prepare(sqlite3* database, const char* sql, unsigned flags = 0)
{
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(database, sql, -1, flags, &statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        return StatementHandle();
    }
    return StatementHandle(statement);
}

// A zero-length BLOB, never NULL, for the empty string. The bytes must
// outlive the statement's use (StatementUse resets it first). False when
// SQLite refused them (too big, out of memory).
inline bool bindBytes(sqlite3_stmt* statement, int index, const std::string& bytes)
{
    return sqlite3_bind_blob64(statement, index, bytes.data(), static_cast<sqlite3_uint64>(bytes.size()),
                               SQLITE_STATIC) == SQLITE_OK;
}

inline std::string columnBytes(sqlite3_stmt* statement, int column)
{
    const void* data = sqlite3_column_blob(statement, column);
    const int size = sqlite3_column_bytes(statement, column);
    return data == nullptr ? std::string()
                           : std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

// Leaves the statement ready for its next use, whatever happened, so that no
// read transaction stays open and holds other processes' writers back.
class StatementUse {
public:
    explicit StatementUse(sqlite3_stmt* theStatement) : statement(theStatement) {}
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

// Why the last call on `database` failed, in the store's words for a
// corrupt file and in SQLite's for anything else.
inline std::string failureMessage(sqlite3* database)
{
    return (sqlite3_errcode(database) & 0xff) == SQLITE_CORRUPT ? "the database is corrupt (it is left as it is)"
                                                                : sqlite3_errmsg(database);
}

// One integer from a query such as "PRAGMA user_version"; the failure's
// message when the file cannot answer it (not a database, corrupt, locked).
inline bool queryInteger(sqlite3* database, const char* sql, long long& result, std::string& message)
{
    const StatementHandle statement = prepare(database, sql);
    const bool ok = statement && sqlite3_step(statement.get()) == SQLITE_ROW;
    if (ok) {
        result = sqlite3_column_int64(statement.get(), 0);
    } else {
        message = failureMessage(database);
    }
    return ok;
}

// A hash as its 32 bytes, and back; false for what is not 64 hex digits.
inline bool bytesOfHex(const std::string& hex, std::string& bytes)
{
    if (hex.size() != 64) {
        return false;
    }
    bytes.assign(32, '\0');
    for (std::size_t i = 0; i < 64; ++i) {
        const char c = hex[i];
        const int nibble = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (nibble < 0) {
            return false;
        }
        bytes[i / 2] = static_cast<char>(bytes[i / 2] | (i % 2 == 0 ? nibble << 4 : nibble));
    }
    return true;
}

inline std::string hexOf(const std::string& bytes)
{
    return consentry::tlog::hexEncode(bytes);
}

inline bool execute(sqlite3* database, const char* sql, std::string& message)
{
    char* text = nullptr;
    if (sqlite3_exec(database, sql, nullptr, nullptr, &text) == SQLITE_OK) {
        return true;
    }
    message = text ? text : sqlite3_errmsg(database);
    sqlite3_free(text);
    return false;
}

}  // namespace consentry::sqlitestore::support

#endif
