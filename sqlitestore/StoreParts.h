// The SQLite store's parts that StoreCore holds: the connection, what reads
// remember, the watchers and the connection's turn, with what each guards.
// Not installed: only the store's own files include it.
#ifndef CONSENTRY_SQLITESTORE_STOREPARTS_H
#define CONSENTRY_SQLITESTORE_STOREPARTS_H

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "FolderWatch.h"
#include "Locks.h"
#include "ReadMostly.h"
#include "SqliteSupport.h"
#include "consentry/engine/DecisionStore.h"
#include "consentry/sqlitestore/SqliteConfigurationManager.h"

namespace consentry::sqlitestore {

using consentry::engine::StoredValue;
using ChangeHandler = SqliteConfigurationManager::ChangeHandler;
using support::BusyWait;
using support::DatabaseHandle;
using support::StatementHandle;

// The connection and the statements prepared on it for the life of the
// store; the statements are finalized before the connection closes.
struct Connection {
    // Before the database: SQLite calls it until the connection is closed.
    BusyWait busyWait;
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
struct ReadCache {
    // Null: nothing to share with (another user's file, no shared memory);
    // then only a store in memory remembers. Both change when the file is
    // opened again, while reads may look.
    std::atomic<std::atomic<std::uint64_t>*> commits{nullptr};
    std::atomic<bool> usable{false};
    std::atomic<std::uint64_t> noticed{0};
    // When freshenLocked() is next due (the wall clock's seconds).
    std::atomic<std::int64_t> nextCheck{0};

    // What was read, and the counts it holds for. Read without a lock, so
    // that threads reading one decided policy do not queue on each other;
    // filled under the connection's turn, a copy at a time.
    struct Table {
        bool filled = false;
        std::uint64_t commitsAt = 0;
        std::uint64_t noticedAt = 0;
        std::unordered_map<std::string, std::optional<StoredValue>> entries;
    };
    consentry::common::ReadMostly<Table> table;
    // A read that remembers copies the table: it holds the values a host
    // reads again and again, not a whole store of a million, whose every
    // first read would copy all the others.
    static constexpr std::size_t mostRemembered = 256;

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
struct Watchers {
    struct Watcher {
        std::string prefix;
        ChangeHandler handler;
        // The last numbered change this watcher was told of, or was there
        // before it started.
        std::int64_t toldUpTo = 0;
        // The file's opening those numbers are of.
        std::uint64_t openingsAt = 0;
        // For a store of an older schema, read-only, whose changes are not
        // numbered: every value under the prefix, as last read.
        std::map<std::string, std::string> seen;
    };

    consentry::common::Mutex guard;
    std::map<std::uint64_t, Watcher> list CONSENTRY_GUARDED_BY(guard);
    std::uint64_t next CONSENTRY_GUARDED_BY(guard) = 1;
    bool stopping CONSENTRY_GUARDED_BY(guard) = false;
    std::string fileName;
    // Held while handlers run, so that removeWatcher() can wait for them.
    consentry::common::Mutex calling;
    // The watch thread's own: the commit count it last scanned at, and when.
    std::uint64_t commitsScanned = 0;
    // What the file and this object said at the last whole scan: SQLite's
    // count of other connections' commits, the commits shared with other
    // processes, and this object's own commits and reopenings. While none
    // has moved, nothing under any prefix can have changed.
    bool scannedOnce = false;
    std::int64_t dataVersionScanned = -1;
    std::uint64_t sharedScanned = 0;
    std::uint64_t noticedScanned = 0;
    std::chrono::steady_clock::time_point lastScan = std::chrono::steady_clock::now();
    // Last: its thread ends before the rest goes.
    std::unique_ptr<consentry::common::FolderWatch> watch CONSENTRY_GUARDED_BY(guard);
};

// The connection's turn: a mutex whose wait can end at a deadline. (Made of
// a mutex and a condition variable, whose waits the thread sanitizer sees,
// unlike std::timed_mutex's clock lock.)
class CONSENTRY_CAPABILITY("turn") Turn {
public:
    void lock() CONSENTRY_ACQUIRE()
    {
        std::unique_lock<std::mutex> guard(state);
        released.wait(guard, [this] { return !taken; });
        taken = true;
        holder = std::this_thread::get_id();
    }
    bool tryLockUntil(std::chrono::steady_clock::time_point deadline) CONSENTRY_TRY_ACQUIRE(true)
    {
        std::unique_lock<std::mutex> guard(state);
        if (!released.wait_until(guard, deadline, [this] { return !taken; })) {
            return false;
        }
        taken = true;
        holder = std::this_thread::get_id();
        return true;
    }
    void unlock() CONSENTRY_RELEASE()
    {
        {
            std::lock_guard<std::mutex> guard(state);
            taken = false;
            holder = std::thread::id();
        }
        released.notify_one();
    }
    // Where the analysis cannot follow the turn from one part to another:
    // ends the process when this thread does not hold it.
    void assertHeld() const CONSENTRY_ASSERT_CAPABILITY(this)
    {
        std::lock_guard<std::mutex> guard(state);
        if (!taken || holder != std::this_thread::get_id()) {
            std::abort();
        }
    }

private:
    // The turn's own state, beneath the analysis: the turn is the
    // capability the store's parts name.
    mutable std::mutex state;
    std::condition_variable released;
    bool taken = false;
    std::thread::id holder;
};

// Holds the turn for a scope.
using TurnHeld = consentry::common::Holding<Turn>;

struct CoreState {
    CoreState(std::string path, bool reader, bool memory, std::chrono::milliseconds busyTimeout)
        : filePath(std::move(path)), readOnly(reader), inMemory(memory), busyLimit(busyTimeout)
    {}

    const std::string filePath;
    const bool readOnly;
    const bool inMemory;
    const std::chrono::milliseconds busyLimit;
    // Why the file cannot be used now, when a reopening failed.
    std::string unavailable CONSENTRY_GUARDED_BY(mutex);
    // Set when opening failed on a journal left by a killed writer.
    bool recoverable = false;
    // Why a store opened read-only is not the person's own, or "".
    std::string untrusted;
    // Lists the store in the person's registry, off the thread that opened
    // it (the registry's lock may be another process's for seconds).
    std::thread registering;
    // Null for a read-only store whose file does not exist (or is empty).
    std::unique_ptr<Connection> connection CONSENTRY_GUARDED_BY(mutex);
    bool created = false;
    long long storedVersion CONSENTRY_GUARDED_BY(mutex) = 0;
    // How often the file was opened: 1 from the start, one more each time a
    // replaced or recreated file is opened again.
    std::uint64_t openings CONSENTRY_GUARDED_BY(mutex) = 0;
    // Serves the connection to one operation at a time.
    mutable Turn mutex;
    // The last committed value of each key read or written here (null: not
    // held), for reads that find the file locked or cannot have the turn.
    consentry::common::Mutex lastCommittedMutex;
    std::map<std::string, std::optional<StoredValue>> lastCommitted CONSENTRY_GUARDED_BY(lastCommittedMutex);
    void forgetCommitted()
    {
        consentry::common::MutexLock lock(lastCommittedMutex);
        lastCommitted.clear();
    }
    ReadCache remembered;
    // Last, so that its thread ends before the rest goes.
    Watchers watchers;
};

}  // namespace consentry::sqlitestore

#endif
