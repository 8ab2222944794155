// The watchers: told of every change under their prefix, made here or in another process.
#include "StoreState.h"

namespace sqlitestore {

std::uint64_t StoreCore::addWatcher(const std::string& prefix, ChangeHandler handler)
{
    std::vector<std::pair<std::string, std::string>> now;
    if (valuesWithPrefix(prefix, now) != 0) {
        return 0;
    }
    Watchers& state = d->watchers;
    std::lock_guard<std::mutex> lock(state.guard);
    const std::uint64_t identifier = state.next++;
    state.list[identifier] = Watchers::Watcher{prefix, std::move(handler), {now.begin(), now.end()}};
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
        std::lock_guard<std::mutex> lock(state.guard);
        state.list.erase(identifier);
        fromHandler = state.watch && std::this_thread::get_id() == state.watch->threadId();
    }
    if (!fromHandler) {
        std::lock_guard<std::mutex> wait(state.calling);
    }
}

void StoreCore::tellWatchers()
{
    std::lock_guard<std::mutex> lock(d->watchers.guard);
    if (d->watchers.watch) {
        d->watchers.watch->wake();
    }
}

void StoreCore::stopWatching()
{
    Watchers& state = d->watchers;
    std::unique_ptr<consentry::common::FolderWatch> watch;
    {
        std::lock_guard<std::mutex> lock(state.guard);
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
        std::lock_guard<Turn> turn(d->mutex);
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
    bool everyPrefixRead = true;
    std::vector<std::pair<std::uint64_t, std::string>> watched;
    {
        std::lock_guard<std::mutex> lock(state.guard);
        for (const auto& [identifier, watcher] : state.list) {
            watched.emplace_back(identifier, watcher.prefix);
        }
    }
    using Change = std::pair<std::string, std::optional<std::string>>;
    std::vector<std::pair<std::uint64_t, std::vector<Change>>> told;
    for (const auto& [identifier, prefix] : watched) {
        std::vector<std::pair<std::string, std::string>> now;
        if (valuesWithPrefix(prefix, now) != 0) {
            everyPrefixRead = false;
            continue;  // tried again at the next change, or in a second
        }
        std::lock_guard<std::mutex> lock(state.guard);
        const auto found = state.list.find(identifier);
        if (found == state.list.end()) {
            continue;
        }
        std::map<std::string, std::string>& seen = found->second.seen;
        std::vector<Change> changes;
        std::map<std::string, std::string> current(now.begin(), now.end());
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
        seen = std::move(current);
        if (!changes.empty()) {
            std::sort(changes.begin(), changes.end(),
                      [](const Change& left, const Change& right) { return left.first < right.first; });
            told.emplace_back(identifier, std::move(changes));
        }
    }
    if (everyPrefixRead && dataVersion >= 0) {
        state.scannedOnce = true;
        state.dataVersionScanned = dataVersion;
        state.sharedScanned = shared;
        state.noticedScanned = noticed;
    }
    std::lock_guard<std::mutex> calls(state.calling);
    for (const auto& [identifier, changes] : told) {
        ChangeHandler handler;
        {
            std::lock_guard<std::mutex> lock(state.guard);
            const auto found = state.list.find(identifier);
            if (found == state.list.end()) {
                continue;  // removed meanwhile
            }
            handler = found->second.handler;
        }
        for (const auto& [key, value] : changes) {
            handler(key, value);
        }
    }
}

}  // namespace sqlitestore
