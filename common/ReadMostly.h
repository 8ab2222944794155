// ReadMostly<T>: a value that many threads read on every lookup and that
// rarely changes. Not installed.
//
// A read takes no lock and writes no cache line but its own thread's: it
// marks the thread as reading, uses the current value and unmarks. A change
// copies the value, edits the copy and publishes it; the old value is freed
// once no thread that could still be looking at it is reading, so a process
// that changes its settings all day holds no more than a few old copies.
#ifndef CONSENTRY_COMMON_READMOSTLY_H
#define CONSENTRY_COMMON_READMOSTLY_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>
#include "Locks.h"

namespace consentry::common {

// The per-thread marks of readers, shared by every ReadMostly.
namespace readers {
// Marks the calling thread as reading from now on; false when it already
// was (an outer read holds the mark). Pair with leave().
bool enter();
void leave();
// The epoch that values retired now carry: a value retired in epoch e is
// free once no thread entered its read before e.
std::uint64_t advance();
// True when no thread is still inside a read that it entered before `epoch`.
bool quiescentBefore(std::uint64_t epoch);
}  // namespace readers

template <typename T>
class ReadMostly {
public:
    explicit ReadMostly(T initial = T()) : current(new T(std::move(initial))) {}
    ~ReadMostly()
    {
        delete current.load();
        for (Retired& retired : retiredValues) {
            delete retired.value;
        }
    }
    ReadMostly(const ReadMostly&) = delete;
    ReadMostly& operator=(const ReadMostly&) = delete;

    // Calls `use` with the current value, which stays valid until `use`
    // returns; returns what `use` returns.
    template <typename Use>
    decltype(auto) read(Use&& use) const
    {
        struct Section {
            bool outer = readers::enter();
            ~Section()
            {
                if (outer) {
                    readers::leave();
                }
            }
        } section;
        return use(*current.load(std::memory_order_acquire));
    }

    // Publishes a copy of the current value after `edit` changed it.
    // Changes are serialised with each other, never with reads.
    template <typename Edit>
    void change(Edit&& edit)
    {
        MutexLock lock(changing);
        auto next = std::make_unique<T>(*current.load(std::memory_order_relaxed));
        edit(*next);
        T* old = current.exchange(next.release(), std::memory_order_seq_cst);
        retiredValues.push_back(Retired{old, readers::advance()});
        reclaim();
    }

    // How many replaced values are still kept (for tests).
    std::size_t retainedForTesting()
    {
        MutexLock lock(changing);
        reclaim();
        return retiredValues.size();
    }

private:
    struct Retired {
        T* value;
        std::uint64_t epoch;
    };
    void reclaim() CONSENTRY_REQUIRES(changing)
    {
        std::vector<Retired> kept;
        for (Retired& retired : retiredValues) {
            if (readers::quiescentBefore(retired.epoch)) {
                delete retired.value;
            } else {
                kept.push_back(retired);
            }
        }
        retiredValues.swap(kept);
    }

    std::atomic<T*> current;
    Mutex changing;
    std::vector<Retired> retiredValues CONSENTRY_GUARDED_BY(changing);
};

}  // namespace consentry::common

#endif
