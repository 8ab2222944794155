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
// the busy timeout (10 s unless the constructor is given another); an
// operation still blocked after that fails (1 or 2). A read waits at most
// that long in all, its turn at the connection included, whatever other
// threads wait too; and a read of a key that this store has read or written
// before answers its last committed value when the lock cannot be had in
// time, so that a busy file never reads as an undecided policy.
//
// Opening never changes a file it does not recognise: a path that is not a
// regular file, a file that is not a database, a database of another
// application, one of a newer schema, or (for a writer, which checks the
// whole file when it opens) a corrupt one make the constructor throw
// StoreError and stay as they were. A missing file is created (with its
// schema) only when opened ReadWrite, readable and writable by its owner
// alone (0600). Opened ReadOnly, the store never writes to the file, not
// even to recover from a writer that was killed mid-write (the next writer
// does); a missing file reads as an empty store until another process
// creates it. A path is a file's path, never an SQLite URI nor SQLite's
// name for memory: a private store in memory has its own constructor.
//
// Reads are answered from memory while the file is unchanged: every commit
// through this store, in any process of the file's owner, counts in memory
// those processes share, so the next read anywhere sees it once the write
// has returned, without a system call on the way. A write made by another
// program, or by a process that cannot share that memory (another user, a
// sandbox with its own), and a file removed, replaced or truncated are
// noticed within a second. A read that cannot use memory goes to the file.
//
// Watchers (addWatcher()) are told of every key under their prefix that
// changes, here or in another process, within a fraction of a second.
//
// The same database keeps the consent receipts (see ConsentReceipts.h):
// appendReceipt() and receipts() are their table's only doors.
//
// The store implements the host's ConfigurationManager and needs nothing
// else of the host: it works behind any host's accessors.
//
// Thread safety: every operation may be called from any thread at once;
// reads answered from memory run side by side, and one connection serves the
// rest in turn.
#ifndef CONSENTRY_SQLITESTORE_SQLITECONFIGURATIONMANAGER_H
#define CONSENTRY_SQLITESTORE_SQLITECONFIGURATIONMANAGER_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ConfigurationManager.h"
#include "consentry/sqlitestore/SqliteStoreExport.h"

struct sqlite3_stmt;

namespace sqlitestore {

struct ConsentReceipt;

class SQLITESTORE_EXPORT StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A stored value with what the store keeps beside it.
struct StoredValue {
    std::string value;
    // When it was written (milliseconds since 1970, UTC); for a value kept
    // by an older store, when that store's last receipt of it says it was
    // answered, else when the store was brought up.
    std::int64_t setAtMilliseconds = 0;
    // The SHA-256 of the consent text the value answers, when it is a
    // person's answer to one ("" otherwise).
    std::string textSha256;
};

class SQLITESTORE_EXPORT SqliteConfigurationManager : public ConfigurationManager {
public:
    enum class Access { ReadOnly, ReadWrite };

    // The schema this code writes; `PRAGMA user_version` of its databases.
    // Opening an older one for writing brings it up to this version.
    static constexpr int schemaVersion = 4;
    static constexpr std::chrono::milliseconds defaultBusyTimeout{10000};

    // Throws StoreError, with the path and the reason, when the file cannot
    // be opened as this store (see above), or cannot be written when opened
    // ReadWrite.
    SqliteConfigurationManager(const std::string& path, Access access,
                               std::chrono::milliseconds busyTimeout = defaultBusyTimeout);
    // A private store in memory, readable and writable, that ends with the
    // object: for tests, and for showing decisions kept elsewhere.
    struct InMemory {};
    explicit SqliteConfigurationManager(InMemory);
    ~SqliteConfigurationManager() override;
    SqliteConfigurationManager(const SqliteConfigurationManager&) = delete;
    SqliteConfigurationManager& operator=(const SqliteConfigurationManager&) = delete;

    // 0 once committed; 1 when the write failed (read-only store, full disk,
    // busy past the timeout), with lastError() saying why.
    int setValue(const std::string& key, const std::string& value, int flags) override;
    // 0 with the stored bytes; 1 when the key is not held; 2 when it could
    // not be read (lastError() says why). With the file locked past the busy
    // timeout, a key read or written here before answers as it last did.
    int getValue(const std::string& key, std::string& value, int flags) override;

    // getValue() with what is kept beside the value; as fast.
    int getStoredValue(const std::string& key, StoredValue& stored);
    // getValue() with when the value was written, and nothing else to copy.
    int getValueSetAt(const std::string& key, std::string& value, std::int64_t& setAtMilliseconds);
    // setValue() of a person's answer to the consent text `textSha256`.
    int setStoredValue(const std::string& key, const std::string& value, const std::string& textSha256);

    // Removes exactly `key`. 0 once it is gone (or was never there); 1 when
    // the write failed.
    int removeValue(const std::string& key);
    // Writes all pairs in one transaction: all are committed, or none (1).
    int setValues(const std::vector<std::pair<std::string, std::string>>& values);
    // Every key that starts with `prefix`, in byte order, with its value.
    // 0, or 2 when the store could not be read.
    int valuesWithPrefix(const std::string& prefix, std::vector<std::pair<std::string, std::string>>& values);

    // The receipts' table and the consent texts (see ConsentReceipts.h).
    // Appends `receipt`, and `text` under its SHA-256 when given (a text is
    // kept once), chained to the last receipt: previousHash and recordHash
    // are set here, in the same write transaction, so that two processes
    // cannot fork the chain. 0 once committed; 1 when not (read-only store,
    // full disk, busy), with lastError() saying why.
    int appendReceipt(ConsentReceipt& receipt, const std::string* text);
    // Removes exactly `key` and appends `receipt` (as appendReceipt() does)
    // in one transaction: both are committed, or neither (1).
    int removeValueWithReceipt(const std::string& key, ConsentReceipt& receipt);
    // The same, only while `key` still holds the value written at
    // `setAtMilliseconds`: 0 once both are committed; 3 when the key holds
    // another value by now, or none (nothing is written); 1 when the write
    // failed. So that of two processes that find the same stale value, one
    // records it.
    int removeValueSetAtWithReceipt(const std::string& key, std::int64_t setAtMilliseconds,
                                    ConsentReceipt& receipt);
    // The receipts of `policyName` (of every policy when empty), oldest
    // first. 0, or 2 when they could not be read. A store of an older
    // schema, opened read-only, shows its receipts with what they kept.
    int receipts(const std::string& policyName, std::vector<ConsentReceipt>& found);
    // Every value under `prefix` and every receipt, read in one read
    // transaction, so that a decision committed with its receipt by another
    // process is seen with it or not at all. 0, or 2.
    int valuesAndReceipts(const std::string& prefix, std::vector<std::pair<std::string, std::string>>& values,
                          std::vector<ConsentReceipt>& found);
    // Every receipt and every kept text (SHA-256 as stored, bytes), read in
    // one read transaction. 0, or 2.
    int receiptsAndTexts(std::vector<ConsentReceipt>& found, std::vector<std::pair<std::string, std::string>>& texts);
    // The bytes kept under `sha256`. 0 found; 1 none; 2 when they could not
    // be read.
    int consentText(const std::string& sha256, std::string& bytes);

    // A key under the watched prefix changed: `value` is its new value, or
    // none when it was removed.
    using ChangeHandler = std::function<void(const std::string& key, const std::optional<std::string>& value)>;
    // Calls `handler` for every key starting with `prefix` whose value
    // changes from what it is now, by this object, by another in this
    // process or by another process; on a thread of the store's, one call
    // at a time, soon after the commit (a key changed twice in quick
    // succession may be told once, with its latest value). Returns an
    // identifier for removeWatcher(), or 0 when the store cannot be read
    // now (lastError() says why).
    std::uint64_t addWatcher(const std::string& prefix, ChangeHandler handler);
    // Once it returns, the handler is not running (unless it is the caller)
    // and will not be called again.
    void removeWatcher(std::uint64_t identifier);

    // True when this object created the database file and its schema.
    bool createdDatabase() const;
    // The file's path; empty for a store in memory.
    const std::string& path() const;
    // Why the last operation of the calling thread failed.
    std::string lastError() const;

private:
    struct Connection;
    struct ReadCache;
    struct Watchers;
    class Turn;

    SQLITESTORE_NO_EXPORT void open(Access access);
    // What a read answers from memory, if it can: 0 or 1, or none.
    SQLITESTORE_NO_EXPORT std::optional<int> rememberedValue(const std::string& key, std::string& value,
                                                             std::int64_t* setAt, std::string* textSha256) const;
    // Every read of a value: `setAt` and `textSha256` are filled in as well
    // when given.
    SQLITESTORE_NO_EXPORT int readValue(const std::string& key, std::string& value, std::int64_t* setAt,
                                        std::string* textSha256);
    // Notices, at most once a second unless `now`, a file that was removed,
    // replaced, truncated or written by another program, and opens the file
    // again when it must. The turn is held.
    SQLITESTORE_NO_EXPORT void freshenLocked(bool now);
    SQLITESTORE_NO_EXPORT void reopenLocked();
    // After a commit that changed settings: tells readers everywhere, and
    // this object's watchers.
    SQLITESTORE_NO_EXPORT void committedLocked();
    // The cause of a failure of the connection, named when it is one of the
    // states the store knows.
    SQLITESTORE_NO_EXPORT std::string causeOfFailure(const std::string& sqliteMessage) const;
    // The watchers' thread, its scan of what changed, and its end.
    SQLITESTORE_NO_EXPORT void watch();
    SQLITESTORE_NO_EXPORT void scanForChanges();
    SQLITESTORE_NO_EXPORT void tellWatchers();
    SQLITESTORE_NO_EXPORT void stopWatching();
    SQLITESTORE_NO_EXPORT std::string shownPath() const;
    SQLITESTORE_NO_EXPORT void openExisting(Access access);
    // Before a read: what to answer at once, if anything. `whenEmpty` when
    // nothing is stored; 2, with the reason noted, when a file that appeared
    // for a reader opened before it is not this store (a reader opened
    // before the file held a store opens it once it does).
    SQLITESTORE_NO_EXPORT std::optional<int> nothingToReadLocked(int whenEmpty);
    SQLITESTORE_NO_EXPORT void upgradeSchema();
    // Fills in what schema 3 adds for the receipts of an older store, and
    // chains them; within upgradeSchema()'s transaction.
    SQLITESTORE_NO_EXPORT bool chainOlderReceipts(std::string& message);
    // The two halves of appendReceipt(), in a transaction the caller holds.
    SQLITESTORE_NO_EXPORT bool appendReceiptLocked(ConsentReceipt& receipt, const std::string* text);
    // With `ids`, also each receipt's row identifier.
    SQLITESTORE_NO_EXPORT bool readReceiptsLocked(const std::string& policyName, std::vector<ConsentReceipt>& found,
                                                  std::vector<long long>* ids = nullptr);
    SQLITESTORE_NO_EXPORT bool readValuesLocked(const std::string& prefix,
                                                std::vector<std::pair<std::string, std::string>>& values);
    // Runs `work` in a transaction ("BEGIN IMMEDIATE" to write, "BEGIN" to
    // read); commits when it returns true, else rolls back. The mutex is held.
    SQLITESTORE_NO_EXPORT bool inTransactionLocked(const char* begin, const std::function<bool()>& work,
                                                   const char* failure);
    [[noreturn]] SQLITESTORE_NO_EXPORT void fail(const std::string& what) const;
    // The reason of the last failed call on the connection, for `operation`.
    SQLITESTORE_NO_EXPORT void noteError(const std::string& operation);
    // False, with the reason noted, when the store was opened read-only.
    SQLITESTORE_NO_EXPORT bool writableLocked();
    // One statement of the connection that writes `key` (and `value` when
    // given); the mutex is held. 0, or 1 with `error` set.
    SQLITESTORE_NO_EXPORT int writeLocked(sqlite3_stmt* statement, const std::string& key, const std::string* value,
                                          const std::string& textSha256 = std::string());
    // Fills in what schema 4 adds for the values of an older store; within
    // upgradeSchema()'s transaction.
    SQLITESTORE_NO_EXPORT bool dateOlderValues(std::string& message);

    // Remembers a value once the connection has committed or read it.
    SQLITESTORE_NO_EXPORT void rememberLocked(const std::string& key, const StoredValue* stored);
    // Each thread's last failure: what one thread did wrong is not another's
    // to read.
    SQLITESTORE_NO_EXPORT void setThreadError(std::string text);

    // Everything the store keeps, out of the installed header, so that what
    // it keeps can change without changing the class's size.
    struct State;
    std::unique_ptr<State> d;
};

}  // namespace sqlitestore

#endif
