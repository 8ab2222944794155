// FolderWatch: a thread that sleeps until a folder changes (inotify), until
// it is woken, or until a timeout passes, and then tells its handler what
// woke it. The SQLite store's watchers and the managed-policy reader both
// stand on it. Not installed.
#ifndef CONSENTRY_COMMON_FOLDERWATCH_H
#define CONSENTRY_COMMON_FOLDERWATCH_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace consentry::common {

class FolderWatch {
public:
    struct Options {
        // Empty: no folder; only wake() and the timeout wake the thread.
        std::string folder;
        std::uint32_t events = 0;  // inotify's IN_* mask
        // The longest sleep while the folder is watched, and while it cannot
        // be (no inotify, or no folder yet).
        int timeoutMilliseconds = 1000;
        int unwatchedTimeoutMilliseconds = 1000;
        // A folder that is missing now may come later: it is watched once it
        // does. Otherwise a folder that cannot be watched is not tried again.
        bool folderMayComeLater = false;
        // After a change, the thread waits until none has come for this long,
        // so that a burst (an editor's, a package's) is told once.
        int settleMilliseconds = 0;
    };
    struct Wakeup {
        bool woken = false;              // wake() was called
        bool timedOut = false;           // nothing came within the timeout
        bool overflow = false;           // the kernel dropped events: anything may have changed
        bool folderItself = false;       // the folder went, moved, or changed its own attributes
        std::vector<std::string> names;  // the folder's entries that changed
    };
    using Handler = std::function<void(const Wakeup&)>;

    // Starts the thread; `handler` runs on it, one call at a time.
    FolderWatch(Options options, Handler handler);
    // Stops the thread and waits for it (never call it from the handler).
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Wakes the thread soon, from any thread.
    void wake();
    // Whether the folder is watched by inotify now.
    bool watching() const { return watched.load(std::memory_order_acquire); }
    std::thread::id threadId() const { return thread.get_id(); }

private:
    void run();
    bool addWatch();

    const Options options;
    const Handler handler;
    int wakeDescriptor = -1;
    int inotifyDescriptor = -1;
    int watchDescriptor = -1;
    std::atomic<bool> watched{false};
    std::atomic<bool> stopping{false};
    std::thread thread;
};

}  // namespace consentry::common

#endif
