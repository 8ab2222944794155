// The watchers: told of every change under their prefix, made here or in another process.
#include "Locks.h"
#include "StoreState.h"

using consentry::common::Mutex;
using consentry::common::MutexLock;

namespace consentry::sqlitestore {

namespace {

using Change = std::pair<std::string, std::optional<std::string>>;

// What one look reads at most, so that a burst of changes (or a whole store
// told again) is read and told in bounded memory.
constexpr int pageRows = 4096;

// The number of the store's last change (0: none yet).
bool readLastChange(sqlite3* database, std::int64_t& number)
{
    const StatementHandle last = prepare(database, "SELECT coalesce(max(seq), 0) FROM changes");
    if (!last || sqlite3_step(last.get()) != SQLITE_ROW) {
        return false;
    }
    number = sqlite3_column_int64(last.get(), 0);
    return true;
}

// The changes numbered after `after`, oldest first, at most a page: the key,
// its value now (none: removed) and its number.
bool readChangesAfter(sqlite3* database, std::int64_t after, std::vector<std::pair<Change, std::int64_t>>& page)
{
    page.clear();
    const StatementHandle select = prepare(database,
                                           "SELECT c.seq, c.key, s.value FROM changes c"
                                           " LEFT JOIN settings s ON s.key = c.key"
                                           " WHERE c.seq > ?1 ORDER BY c.seq LIMIT ?2");
    if (!select || sqlite3_bind_int64(select.get(), 1, after) != SQLITE_OK ||
        sqlite3_bind_int(select.get(), 2, pageRows) != SQLITE_OK) {
        return false;
    }
    int result = SQLITE_ROW;
    while ((result = sqlite3_step(select.get())) == SQLITE_ROW) {
        std::optional<std::string> value;
        if (sqlite3_column_type(select.get(), 2) != SQLITE_NULL) {
            value = columnBytes(select.get(), 2);
        }
        page.push_back({{columnBytes(select.get(), 1), std::move(value)}, sqlite3_column_int64(select.get(), 0)});
    }
    return result == SQLITE_DONE;
}

// The keys under `prefix` from `from` on (inclusive), in byte order, at most
// a page.
bool readValuesFrom(sqlite3* database, const std::string& prefix, const std::string& from,
                    std::vector<std::pair<std::string, std::string>>& page)
{
    page.clear();
    const StatementHandle select =
        prepare(database, "SELECT key, value FROM settings WHERE key >= ?1 ORDER BY key LIMIT ?2");
    if (!select || !bindBytes(select.get(), 1, from) || sqlite3_bind_int(select.get(), 2, pageRows) != SQLITE_OK) {
        return false;
    }
    int result = SQLITE_ROW;
    while ((result = sqlite3_step(select.get())) == SQLITE_ROW) {
        std::string key = columnBytes(select.get(), 0);
        if (key.compare(0, prefix.size(), prefix) != 0) {
            return true;
        }
        page.emplace_back(std::move(key), columnBytes(select.get(), 1));
    }
    return result == SQLITE_DONE;
}

}  // namespace

std::uint64_t StoreCore::addWatcher(const std::string& prefix, ChangeHandler handler)
{
    Watchers::Watcher watcher{prefix, std::move(handler), 0, 0, {}};
    {
        TurnHeld turn(d->mutex);
        if (const auto early = nothingToReadLocked(0)) {
            if (*early != 0) {
                return 0;
            }
            // Nothing stored yet: whatever the file comes to hold is a change.
        } else if (d->storedVersion >= changesNumbered) {
            // Only where the store's changes stand now: what is stored is not
            // read, however much it is.
            if (!readLastChange(d->connection->get(), watcher.toldUpTo)) {
                noteError("cannot watch");
                return 0;
            }
        } else {
            std::vector<std::pair<std::string, std::string>> now;
            if (!readValuesLocked(prefix, now)) {
                return 0;
            }
            watcher.seen = {now.begin(), now.end()};
        }
        watcher.openingsAt = d->openings;
    }
    Watchers& state = d->watchers;
    MutexLock lock(state.guard);
    const std::uint64_t identifier = state.next++;
    state.list[identifier] = std::move(watcher);
    if (!state.watch && !state.stopping) {
        consentry::common::FolderWatch::Options options;
        if (!d->inMemory) {
            const std::size_t slash = d->filePath.rfind('/');
            state.fileName = slash == std::string::npos ? d->filePath : d->filePath.substr(slash + 1);
            options.folder = folderOf(d->filePath);
            options.events = IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                             IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
        }
        // Without inotify, the count of commits shared with other processes
        // is looked at often, and the file itself once a second.
        options.timeoutMilliseconds = 1000;
        options.unwatchedTimeoutMilliseconds = d->inMemory ? 1000 : 50;
        state.commitsScanned = d->remembered.sharedCount();
        state.watch = std::make_unique<consentry::common::FolderWatch>(
            options, [this](const consentry::common::FolderWatch::Wakeup& wakeup) { woken(wakeup); });
    }
    return identifier;
}

void StoreCore::removeWatcher(std::uint64_t identifier)
{
    Watchers& state = d->watchers;
    bool fromHandler = false;
    {
        MutexLock lock(state.guard);
        state.list.erase(identifier);
        fromHandler = state.watch && std::this_thread::get_id() == state.watch->threadId();
    }
    if (!fromHandler) {
        MutexLock wait(state.calling);
    }
}

void StoreCore::tellWatchers()
{
    MutexLock lock(d->watchers.guard);
    if (d->watchers.watch) {
        d->watchers.watch->wake();
    }
}

void StoreCore::stopWatching()
{
    Watchers& state = d->watchers;
    std::unique_ptr<consentry::common::FolderWatch> watch;
    {
        MutexLock lock(state.guard);
        state.stopping = true;
        watch = std::move(state.watch);
    }
    watch.reset();
}

void StoreCore::woken(const consentry::common::FolderWatch::Wakeup& wakeup)
{
    Watchers& state = d->watchers;
    // What inotify cannot see (another IPC namespace, a file system without
    // it) is looked for once a second.
    const auto now = std::chrono::steady_clock::now();
    bool changed = wakeup.woken || wakeup.overflow || wakeup.folderItself ||
                   (wakeup.timedOut && now - state.lastScan >= std::chrono::seconds(1));
    for (const std::string& name : wakeup.names) {
        changed = changed || name == state.fileName || name == state.fileName + "-journal";
    }
    const std::uint64_t commits = d->remembered.sharedCount();
    if (changed || commits != state.commitsScanned) {
        state.commitsScanned = commits;
        state.lastScan = now;
        scanForChanges();
    }
}

void StoreCore::scanForChanges()
{
    Watchers& state = d->watchers;
    std::int64_t dataVersion = -1;
    {
        TurnHeld turn(d->mutex);
        freshenLocked(true);
        // One small read of the file's header: another connection's commit
        // moves it, wherever it came from.
        if (d->connection && d->connection->get() != nullptr) {
            const StatementHandle pragma = prepare(d->connection->get(), "PRAGMA data_version");
            if (pragma && sqlite3_step(pragma.get()) == SQLITE_ROW) {
                dataVersion = sqlite3_column_int64(pragma.get(), 0);
            }
        }
    }
    const std::uint64_t shared = d->remembered.sharedCount();
    const std::uint64_t noticed = d->remembered.noticed.load(std::memory_order_acquire);
    // An idle watcher costs one header read a second, not a read of every
    // value it watches.
    if (dataVersion >= 0 && state.scannedOnce && dataVersion == state.dataVersionScanned &&
        shared == state.sharedScanned && noticed == state.noticedScanned) {
        return;
    }
    std::vector<std::uint64_t> watched;
    {
        MutexLock lock(state.guard);
        for (const auto& entry : state.list) {
            watched.push_back(entry.first);
        }
    }
    bool everyChangeRead = true;
    for (const std::uint64_t identifier : watched) {
        everyChangeRead = tellWatcher(identifier) && everyChangeRead;
    }
    if (everyChangeRead && dataVersion >= 0) {
        state.scannedOnce = true;
        state.dataVersionScanned = dataVersion;
        state.sharedScanned = shared;
        state.noticedScanned = noticed;
    }
}

bool StoreCore::tellWatcher(std::uint64_t identifier)
{
    Watchers& state = d->watchers;
    std::string prefix;
    std::int64_t toldUpTo = 0;
    std::uint64_t openingsAt = 0;
    {
        MutexLock lock(state.guard);
        const auto found = state.list.find(identifier);
        if (found == state.list.end()) {
            return true;
        }
        prefix = found->second.prefix;
        toldUpTo = found->second.toldUpTo;
        openingsAt = found->second.openingsAt;
    }
    // Tells `changes` in the order of their keys, unless the watcher was
    // removed meanwhile; then notes where it stands.
    const auto tell = [&](std::vector<Change>& changes, const std::function<void(Watchers::Watcher&)>& note) {
        std::sort(changes.begin(), changes.end(),
                  [](const Change& left, const Change& right) { return left.first < right.first; });
        MutexLock calls(state.calling);
        ChangeHandler handler;
        {
            MutexLock lock(state.guard);
            const auto found = state.list.find(identifier);
            if (found == state.list.end()) {
                return false;
            }
            note(found->second);
            handler = found->second.handler;
        }
        for (const auto& [key, value] : changes) {
            handler(key, value);
        }
        return true;
    };

    std::int64_t last = 0;
    std::uint64_t openings = 0;
    bool numbered = false;
    {
        TurnHeld turn(d->mutex);
        if (const auto early = nothingToReadLocked(0); early && *early != 0) {
            return false;  // tried again at the next change, or in a second
        }
        openings = d->openings;
        numbered = d->connection && d->storedVersion >= changesNumbered;
        if (numbered && !readLastChange(d->connection->get(), last)) {
            return false;
        }
    }

    if (!numbered) {
        // An older store, read-only: what differs from the values last read.
        std::vector<std::pair<std::string, std::string>> now;
        if (!valuesWithPrefix(prefix, now).ok()) {
            return false;
        }
        std::map<std::string, std::string> current(now.begin(), now.end());
        std::vector<Change> changes;
        {
            MutexLock lock(state.guard);
            const auto found = state.list.find(identifier);
            if (found == state.list.end()) {
                return true;
            }
            const std::map<std::string, std::string>& seen = found->second.seen;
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
        }
        tell(changes, [&](Watchers::Watcher& watcher) {
            watcher.seen = std::move(current);
            watcher.openingsAt = openings;
        });
        return true;
    }

    if (openings != openingsAt || last < toldUpTo) {
        // Another file (replaced, recreated, or first read): its numbers say
        // nothing of what this watcher was told, so every value it holds is
        // told, page by page, and what an older store's watcher had seen and
        // the file no longer holds is told as removed.
        std::map<std::string, std::string> seen;
        {
            MutexLock lock(state.guard);
            const auto found = state.list.find(identifier);
            if (found == state.list.end()) {
                return true;
            }
            seen = std::move(found->second.seen);
            found->second.seen.clear();
        }
        std::string from = prefix;
        std::vector<std::pair<std::string, std::string>> page;
        do {
            {
                TurnHeld turn(d->mutex);
                if (!d->connection || d->openings != openings ||
                    !readValuesFrom(d->connection->get(), prefix, from, page)) {
                    return false;
                }
            }
            std::vector<Change> changes;
            for (auto& [key, value] : page) {
                const auto before = seen.find(key);
                if (before == seen.end() || before->second != value) {
                    changes.emplace_back(key, value);
                }
                if (before != seen.end()) {
                    seen.erase(before);
                }
            }
            if (!page.empty()) {
                from = page.back().first + std::string(1, '\0');  // the next key in byte order
            }
            if (!tell(changes, [](Watchers::Watcher&) {})) {
                return true;
            }
        } while (page.size() == static_cast<std::size_t>(pageRows));
        std::vector<Change> removed;
        for (const auto& entry : seen) {
            removed.emplace_back(entry.first, std::nullopt);
        }
        tell(removed, [&](Watchers::Watcher& watcher) {
            watcher.toldUpTo = last;
            watcher.openingsAt = openings;
        });
        return true;
    }

    // The changes numbered since this watcher was last told, a page at a
    // time; each key once, with its value now.
    std::vector<std::pair<Change, std::int64_t>> page;
    do {
        {
            TurnHeld turn(d->mutex);
            if (!d->connection || d->openings != openings || !readChangesAfter(d->connection->get(), toldUpTo, page)) {
                return false;
            }
        }
        std::vector<Change> changes;
        for (auto& [change, number] : page) {
            toldUpTo = number;
            if (change.first.compare(0, prefix.size(), prefix) == 0) {
                changes.push_back(std::move(change));
            }
        }
        if (!tell(changes, [&](Watchers::Watcher& watcher) { watcher.toldUpTo = toldUpTo; })) {
            return true;
        }
    } while (page.size() == static_cast<std::size_t>(pageRows));
    return true;
}

}  // namespace consentry::sqlitestore
