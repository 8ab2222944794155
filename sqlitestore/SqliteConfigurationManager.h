// SqliteConfigurationManager: a durable configuration store in one SQLite
// database file, shared by threads and by processes.
//
// Keys and values are byte strings, kept as BLOBs: any bytes in (NUL
// included), the same bytes out, and "Policies/x", "Policies//x" and
// "Policies/x/" are three keys. A setValue() that returned 0 is committed
// with a synchronous rollback journal: it survives the process being killed
// at any instant and a power cut, and the next read on any thread or in any
// process sees it. A process killed mid-write leaves a journal that the next
// opener rolls back at once; locks die with their process, so nothing stalls.
//
// Processes that meet on the file wait on SQLite's busy handler, at most
// `busyTimeout`; an operation still blocked after that fails (1 or 2).
//
// Opening never changes a file it does not recognise: a path that is not a
// regular file, a file that is not a database, a database of another
// application, a corrupt one or one of a newer schema make the constructor
// throw StoreError and stay as they were. A missing file is created (with its
// schema) only when opened ReadWrite; opened ReadOnly, the store writes
// nothing at all, and a missing file reads as an empty store. The path
// ":memory:" opens a private store in memory that ends with the object.
//
// Thread safety: every operation may be called from any thread at once; one
// connection serves them in turn.
#ifndef CONSENTRY_SQLITESTORE_SQLITECONFIGURATIONMANAGER_H
#define CONSENTRY_SQLITESTORE_SQLITECONFIGURATIONMANAGER_H

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ConfigurationManager.h"

struct sqlite3;
struct sqlite3_stmt;

namespace hostkit {

class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SqliteConfigurationManager : public ConfigurationManager {
public:
    enum class Access { ReadOnly, ReadWrite };

    // The schema this code writes; `PRAGMA user_version` of its databases.
    // Opening an older one for writing brings it up to this version.
    static constexpr int schemaVersion = 2;
    static constexpr std::chrono::milliseconds busyTimeout{10000};

    // Throws StoreError, with the path and the reason, when the file cannot
    // be opened as this store (see above), or cannot be written when opened
    // ReadWrite.
    SqliteConfigurationManager(const std::string& path, Access access);
    ~SqliteConfigurationManager() override;
    SqliteConfigurationManager(const SqliteConfigurationManager&) = delete;
    SqliteConfigurationManager& operator=(const SqliteConfigurationManager&) = delete;

    // 0 once committed; 1 when the write failed (read-only store, full disk,
    // busy past the timeout), with lastError() saying why.
    int setValue(const std::string& key, const std::string& value, int flags) override;
    // 0 with the stored bytes; 1 when the key is not held; 2 when it could
    // not be read (lastError() says why).
    int getValue(const std::string& key, std::string& value, int flags) override;

    // Removes exactly `key`. 0 once it is gone (or was never there); 1 when
    // the write failed.
    int removeValue(const std::string& key);
    // Writes all pairs in one transaction: all are committed, or none (1).
    int setValues(const std::vector<std::pair<std::string, std::string>>& values);
    // Every key that starts with `prefix`, in byte order, with its value.
    // 0, or 2 when the store could not be read.
    int valuesWithPrefix(const std::string& prefix, std::vector<std::pair<std::string, std::string>>& values);

    // True when this object created the database file and its schema.
    bool createdDatabase() const { return created; }
    const std::string& path() const { return filePath; }
    std::string lastError() const;

private:
    friend class ConsentReceipts;

    void openExisting(Access access);
    void upgradeSchema();
    void fail(const std::string& what) const;
    void noteError(const std::string& operation);
    // One statement that writes `key` (and `value` when given); the mutex
    // is held. 0, or 1 with `error` set.
    int writeLocked(sqlite3_stmt* statement, const std::string& key, const std::string* value);

    const std::string filePath;
    sqlite3* database = nullptr;
    bool created = false;
    sqlite3_stmt* selectValue = nullptr;
    sqlite3_stmt* upsertValue = nullptr;
    sqlite3_stmt* deleteValue = nullptr;
    sqlite3_stmt* selectRange = nullptr;
    mutable std::mutex mutex;
    std::string error;
};

}  // namespace hostkit

#endif
