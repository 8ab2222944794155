#include "ReadMostly.h"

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
    // Sequentially consistent, with the value's load after it: a changer that
    // swapped the value before this load sees the mark when it scans.
    slot.epoch.store(globalEpoch.load(std::memory_order_seq_cst), std::memory_order_seq_cst);
    return true;
}

void leave()
{
    mine().epoch.store(0, std::memory_order_release);
}

std::uint64_t advance()
{
    return globalEpoch.fetch_add(1, std::memory_order_seq_cst) + 1;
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
