// StoreCore: the SQLite store's working parts behind SqliteConfigurationManager,
// which forwards to it. Not installed. Its jobs live in files of their own:
// the connection and the file's identity (StoreConnection.cpp), the schema
// and its migrations (StoreSchema.cpp), values and the read cache with the
// commit counter (StoreValues.cpp) and the watchers (StoreWatchers.cpp); the
// records, receipts and uses with their tree, are its ledger (StoreLedger.h),
// which works through the connection's turn kept here. Operations return a
// Status; the parts of one note why it failed in the operation's own
// FailureNote.
#ifndef CONSENTRY_SQLITESTORE_STORECORE_H
#define CONSENTRY_SQLITESTORE_STORECORE_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FolderWatch.h"
#include "MerkleProofs.h"
#include "StoreParts.h"
#include "TreeTiles.h"
#include "consentry/engine/ConsentReceipt.h"
#include "consentry/engine/DecisionStore.h"
#include "consentry/sqlitestore/SqliteConfigurationManager.h"

struct sqlite3_stmt;

namespace consentry::sqlitestore {

class StoreLedger;

using consentry::engine::ConsentReceipt;
using consentry::engine::Status;
using consentry::engine::StoredValue;

// Why the operation under way on this thread failed, as its parts note it
// (noteError(), noteFailure()): each operation of a store keeps a note of
// its own while it runs, the innermost one taking what is noted, so that
// no other operation and no other store reads it.
class FailureNote {
public:
    FailureNote();
    ~FailureNote();
    FailureNote(const FailureNote&) = delete;
    FailureNote& operator=(const FailureNote&) = delete;

    // Into the innermost note of the calling thread; nowhere when none.
    static void note(std::string why);
    const std::string& why() const { return text; }

private:
    FailureNote* const outer;
    std::string text;
};

class StoreCore {
public:
    using Access = SqliteConfigurationManager::Access;
    using InMemory = SqliteConfigurationManager::InMemory;
    using ChangeHandler = SqliteConfigurationManager::ChangeHandler;

    // The schema this code writes; `PRAGMA user_version` of its databases.
    // Opening an older one for writing brings it up to this version.
    static constexpr int schemaVersion = SqliteConfigurationManager::schemaVersion;
    static constexpr std::chrono::milliseconds defaultBusyTimeout = SqliteConfigurationManager::defaultBusyTimeout;

    // Throws StoreError, with the path and the reason, when the file cannot
    // be opened as this store (see above), or cannot be written when opened
    // ReadWrite.
    StoreCore(const std::string& path, Access access, std::chrono::milliseconds busyTimeout = defaultBusyTimeout);
    // A private store in memory, readable and writable, that ends with the
    // object: for tests, and for showing decisions kept elsewhere.
    explicit StoreCore(InMemory);
    ~StoreCore();
    // Runs `work` (a registration in the person's list) on a thread of its
    // own, after the one before; the store's end waits for it.
    void register_(std::function<void()> work);
    void finishRegistering();
    StoreCore(const StoreCore&) = delete;
    StoreCore& operator=(const StoreCore&) = delete;

    // Ok once committed; WriteFailed (read-only store, full disk, busy past
    // the timeout), saying why.
    Status setValue(const std::string& key, const std::string& value, int flags);
    // Ok with the stored bytes; NotFound when the key is not held;
    // ReadFailed, saying why. With the file locked past the busy
    // timeout, a key read or written here before answers as it last did.
    Status getValue(const std::string& key, std::string& value, int flags);

    // getValue() with what is kept beside the value; as fast.
    Status getStoredValue(const std::string& key, StoredValue& stored);
    // getStoredValue() that waits for no lock.
    Status getStoredValueNow(const std::string& key, StoredValue& stored);
    // getValue() with when the value was written, and nothing else to copy.
    Status getValueSetAt(const std::string& key, std::string& value, std::int64_t& setAtMilliseconds);
    // setValue() of a person's answer to the consent text `textSha256`.
    Status setStoredValue(const std::string& key, const std::string& value, const std::string& textSha256);

    // Removes exactly `key`: Ok once it is gone (or was never there).
    Status removeValue(const std::string& key);
    // Writes all pairs in one transaction: all are committed, or none.
    Status setValues(const std::vector<std::pair<std::string, std::string>>& values);
    // Every key that starts with `prefix`, in byte order, with its value.
    Status valuesWithPrefix(const std::string& prefix, std::vector<std::pair<std::string, std::string>>& values,
                            bool mayWait = true);
    // Hands each key under `prefix`, in byte order, with what is kept beside
    // it, to `visit` until it returns false; in one read transaction.
    using StoredValueVisitor = std::function<bool(const std::string& key, const StoredValue& stored)>;
    Status walkValues(const std::string& prefix, const StoredValueVisitor& visit);

    // The receipts' table and the consent texts (see ConsentReceipts.h).
    // The receipts, the uses and their tree (StoreLedger.h).
    StoreLedger& ledger() { return *records; }

    // A key under the watched prefix changed: `value` is its new value, or
    // none when it was removed.
    // Calls `handler` for every key starting with `prefix` whose value
    // changes from what it is now, by this object, by another in this
    // process or by another process; on a thread of the store's, one call
    // at a time, soon after the commit (a key changed twice in quick
    // succession may be told once, with its latest value). Returns an
    // identifier for removeWatcher(), or 0 when the store cannot be read
    // now (saying why).
    std::uint64_t addWatcher(const std::string& prefix, ChangeHandler handler);
    // Once it returns, the handler is not running (unless it is the caller)
    // and will not be called again.
    void removeWatcher(std::uint64_t identifier);

    // True when this object created the database file and its schema.
    bool createdDatabase() const;
    // True for a file opened for writing (not a store in memory).
    bool writable() const;
    // Why this store, opened read-only, is not the person's own, or "".
    // Set as it opens; read right after.
    const std::string& untrusted() const;
    // The file's path; empty for a store in memory.
    const std::string& path() const;

private:
    // The ledger works through the connection, its turn and its notes.
    friend class StoreLedger;

    void open(Access access) CONSENTRY_REQUIRES(d->mutex);
    // What a read answers from memory, if it can: 0 or 1, or none.
    std::optional<int> rememberedValue(const std::string& key, std::string& value, std::int64_t* setAt,
                                       std::string* textSha256) const;
    // Every read of a value: `setAt` and `textSha256` are filled in as well
    // when given.
    // `mayWait` false: no wait for a lock another thread or process holds;
    // what was last committed here, or 2, instead.
    int readValue(const std::string& key, std::string& value, std::int64_t* setAt, std::string* textSha256,
                  bool mayWait = true);
    // Notices, at most once a second unless `now`, a file that was removed,
    // replaced, truncated or written by another program, and opens the file
    // again when it must. The turn is held.
    void freshenLocked(bool now) CONSENTRY_REQUIRES(d->mutex);
    void reopenLocked() CONSENTRY_REQUIRES(d->mutex);
    // After a commit that changed settings: tells readers everywhere, and
    // this object's watchers.
    void committedLocked() CONSENTRY_REQUIRES(d->mutex);
    // The cause of a failure of the connection, named when it is one of the
    // states the store knows.
    std::string causeOfFailure(const std::string& sqliteMessage) const CONSENTRY_REQUIRES(d->mutex);
    // The watchers' thread, its scan of what changed, and its end.
    // The watch thread, woken: scans when anything may have changed.
    void woken(const consentry::common::FolderWatch::Wakeup& wakeup);
    void scanForChanges();
    // Tells one watcher what changed since it was last told: false when the
    // store could not be read (tried again at the next look).
    bool tellWatcher(std::uint64_t identifier);
    void tellWatchers();
    void stopWatching();
    std::string shownPath() const;
    void openExisting(Access access) CONSENTRY_REQUIRES(d->mutex);
    // Before a read: what to answer at once, if anything. `whenEmpty` when
    // nothing is stored; 2, with the reason noted, when a file that appeared
    // for a reader opened before it is not this store (a reader opened
    // before the file held a store opens it once it does).
    std::optional<int> nothingToReadLocked(int whenEmpty) CONSENTRY_REQUIRES(d->mutex);
    // Before each page of a walk read a page at a time: for the first, what
    // nothingToReadLocked(0) says, the file's opening noted in `openings`;
    // for a later one, 2 (with the reason) when the file was replaced since.
    std::optional<int> pageStartLocked(bool first, std::uint64_t& openings) CONSENTRY_REQUIRES(d->mutex);
    void upgradeSchema() CONSENTRY_REQUIRES(d->mutex);
    bool readValuesLocked(const std::string& prefix, std::vector<std::pair<std::string, std::string>>& values)
        CONSENTRY_REQUIRES(d->mutex);
    // Runs `work` in a transaction ("BEGIN IMMEDIATE" to write, "BEGIN" to
    // read); commits when it returns true, else rolls back. The mutex is held.
    bool inTransactionLocked(const char* begin, const std::function<bool()>& work, const char* failure)
        CONSENTRY_REQUIRES(d->mutex);
    [[noreturn]] void fail(const std::string& what) const;
    // Refuses (for a writer) or notes (for a reader) a store that is not the
    // person's own, and makes the person's own private again.
    void judgeOwnership(Access access) CONSENTRY_REQUIRES(d->mutex);
    // The reason of the last failed call on the connection, for `operation`.
    void noteError(const std::string& operation) CONSENTRY_REQUIRES(d->mutex);
    // False, with the reason noted, when the store was opened read-only.
    bool writableLocked() CONSENTRY_REQUIRES(d->mutex);
    // One statement of the connection that writes `key` (and `value` when
    // given); the mutex is held. 0, or 1 with `error` set.
    int writeLocked(sqlite3_stmt* statement, const std::string& key, const std::string* value,
                    const std::string& textSha256 = std::string()) CONSENTRY_REQUIRES(d->mutex);
    // Fills in what schema 4 adds for the values of an older store; within
    // upgradeSchema()'s transaction.
    bool dateOlderValues(std::string& message) CONSENTRY_REQUIRES(d->mutex);

    // Remembers a value once the connection has committed or read it.
    void rememberLocked(const std::string& key, const StoredValue* stored) CONSENTRY_REQUIRES(d->mutex);
    // Notes why the operation under way failed (FailureNote).
    void noteFailure(std::string text) { FailureNote::note(std::move(text)); }
    // Runs an operation's `work`, whose result is 0 or a failure code (1: not
    // held, or not written; 2: not read; 3: changed meanwhile; 4: refused),
    // and says what it came to: `failure` for 1 and what was noted meanwhile.
    template <typename Work>
    static Status noted(Status::Code failure, Work&& work)
    {
        FailureNote note;
        return statusOf(work(), failure, note.why());
    }
    static Status statusOf(int result, Status::Code failure, const std::string& why);

    // Everything the store keeps (StoreParts.h).
    std::unique_ptr<CoreState> d;
    // Made before the file is opened: bringing an older store up brings its
    // records up too.
    std::unique_ptr<StoreLedger> records;
};

}  // namespace consentry::sqlitestore

#endif
