#include "ReadMostly.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <limits>

namespace consentry::common::readers {

namespace {

// One a thread, on a cache line of its own so that readers never share one.
struct alignas(64) Slot {
    // The epoch the thread entered its read in; 0 while it reads nothing.
    std::atomic<std::uint64_t> epoch{0};
    std::atomic<bool> taken{false};
    Slot* next = nullptr;
};

std::atomic<std::uint64_t> globalEpoch{1};

// With the kernel's expedited barrier, a changer (rare) makes every thread of
// the process pass a full barrier, so a reader (on every lookup) needs none:
// its mark is a plain store. Without it, or under ThreadSanitizer, which
// cannot see that barrier, the reader's mark is sequentially consistent.
bool registerExpeditedBarrier()
{
#if defined(__SANITIZE_THREAD__)
    return false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    return false;
#endif
#endif
    return syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}
const bool expeditedBarrier = registerExpeditedBarrier();
// Slots are never freed: a thread that ends gives its slot back for the next
// one, so a scan never meets freed memory.
std::atomic<Slot*> slots{nullptr};

Slot* claimSlot()
{
    for (Slot* slot = slots.load(std::memory_order_acquire); slot != nullptr; slot = slot->next) {
        bool expected = false;
        if (!slot->taken.load(std::memory_order_relaxed) && slot->taken.compare_exchange_strong(expected, true)) {
            return slot;
        }
    }
    auto* slot = new Slot;
    slot->taken.store(true, std::memory_order_relaxed);
    Slot* head = slots.load(std::memory_order_relaxed);
    do {
        slot->next = head;
    } while (!slots.compare_exchange_weak(head, slot, std::memory_order_release, std::memory_order_relaxed));
    return slot;
}

struct ThreadSlot {
    Slot* slot = claimSlot();
    ~ThreadSlot()
    {
        slot->epoch.store(0, std::memory_order_release);
        slot->taken.store(false, std::memory_order_release);
    }
};

Slot& mine()
{
    thread_local ThreadSlot own;
    return *own.slot;
}

}  // namespace

bool enter()
{
    Slot& slot = mine();
    if (slot.epoch.load(std::memory_order_relaxed) != 0) {
        return false;
    }
    // Ordered before the value's load after it: a changer that swapped the
    // value before that load sees the mark when it scans.
    if (expeditedBarrier) {
        // The epoch's load is an acquire: the value's load after it cannot
        // be satisfied before it (a weakly ordered CPU such as arm64 may
        // otherwise take the value first). A changer swaps the value and then
        // advances the epoch; a reader that reads the new epoch (and marks
        // itself with it, which the scan of the old value's epoch does not
        // count) therefore reads the new value. One that reads the old epoch
        // marks itself with it: the changer's barrier makes that mark seen by
        // the scan, or, when the mark is made after the barrier, makes the
        // value loaded after it the new one. Either way the old value is
        // freed only when no reader can hold it.
        slot.epoch.store(globalEpoch.load(std::memory_order_acquire), std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
    } else {
        slot.epoch.store(globalEpoch.load(std::memory_order_seq_cst), std::memory_order_seq_cst);
    }
    return true;
}

void leave()
{
    mine().epoch.store(0, std::memory_order_release);
}

std::uint64_t advance()
{
    const std::uint64_t epoch = globalEpoch.fetch_add(1, std::memory_order_seq_cst) + 1;
    if (expeditedBarrier) {
        // Every reader's mark made before this point is seen by the scan that
        // follows, and every load after it sees the value swapped in before.
        syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
    }
    return epoch;
}

bool quiescentBefore(std::uint64_t epoch)
{
    for (Slot* slot = slots.load(std::memory_order_acquire); slot != nullptr; slot = slot->next) {
        const std::uint64_t entered = slot->epoch.load(std::memory_order_seq_cst);
        if (entered != 0 && entered < epoch) {
            return false;
        }
    }
    return true;
}

}  // namespace consentry::common::readers
