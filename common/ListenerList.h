// ListenerList: the one listener mechanism of the SDK's libraries. Not
// installed.
//
// A listener may remove itself, or any other, while it is being called, and
// may add others (they hear the next call, not this one). Once remove()
// returns, the listener is not running on another thread and is not called
// again; a listener that removes itself returns from remove() at once. Calls
// made from several threads at once run side by side.
#ifndef CONSENTRY_COMMON_LISTENERLIST_H
#define CONSENTRY_COMMON_LISTENERLIST_H

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>
#include "Locks.h"

namespace consentry::common {

template <typename... Args>
class ListenerList {
public:
    using Function = std::function<void(Args...)>;

    std::uint64_t add(Function function)
    {
        MutexLock lock(mutex);
        const std::uint64_t identifier = next++;
        entries.push_back(Entry{identifier, std::make_shared<Function>(std::move(function))});
        return identifier;
    }

    void remove(std::uint64_t identifier)
    {
        MutexLock lock(mutex);
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [&](const Entry& entry) { return entry.identifier == identifier; }),
                      entries.end());
        const auto self = std::this_thread::get_id();
        idle.wait(lock.forWaiting(), [&]() CONSENTRY_REQUIRES(mutex) {
            return std::none_of(running.begin(), running.end(),
                                [&](const Call& call) { return call.identifier == identifier && call.thread != self; });
        });
    }

    bool empty() const
    {
        MutexLock lock(mutex);
        return entries.empty();
    }

    // Calls every listener registered now, in the order they were added,
    // passing over any removed before its turn.
    void call(const Args&... args)
    {
        std::vector<Entry> now;
        {
            MutexLock lock(mutex);
            if (entries.empty()) {
                return;
            }
            now = entries;
        }
        const auto self = std::this_thread::get_id();
        for (const Entry& entry : now) {
            {
                MutexLock lock(mutex);
                const bool registered = std::any_of(entries.begin(), entries.end(), [&](const Entry& current) {
                    return current.identifier == entry.identifier;
                });
                if (!registered) {
                    continue;
                }
                running.push_back(Call{entry.identifier, self});
            }
            // Unmarked even when the listener throws, so that remove() never
            // waits for a call that ended.
            struct Unmark {
                ListenerList& list;
                std::uint64_t identifier;
                std::thread::id thread;
                ~Unmark()
                {
                    {
                        MutexLock lock(list.mutex);
                        const auto found = std::find_if(list.running.begin(), list.running.end(), [&](const Call& c) {
                            return c.identifier == identifier && c.thread == thread;
                        });
                        if (found != list.running.end()) {
                            list.running.erase(found);
                        }
                    }
                    list.idle.notify_all();
                }
            } unmark{*this, entry.identifier, self};
            (*entry.function)(args...);
        }
    }

private:
    struct Entry {
        std::uint64_t identifier;
        std::shared_ptr<Function> function;
    };
    struct Call {
        std::uint64_t identifier;
        std::thread::id thread;
    };

    mutable Mutex mutex;
    std::condition_variable idle;
    std::vector<Entry> entries CONSENTRY_GUARDED_BY(mutex);
    std::vector<Call> running CONSENTRY_GUARDED_BY(mutex);
    std::uint64_t next CONSENTRY_GUARDED_BY(mutex) = 1;
};

}  // namespace consentry::common

#endif
