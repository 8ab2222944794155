/*
 * Publishes one unowned pointer by release store and reads it back by acquire load.
 */
#include "CallProbe.h"

#include <atomic>

namespace consentry_bench {

namespace {
// Loads give null until the first store.
std::atomic<void*> probed{nullptr};
}

void setProbedPointer(void* pointer)
{
    probed.store(pointer, std::memory_order_release);
}

void* loadProbedPointer()
{
    return probed.load(std::memory_order_acquire);
}

}  // namespace consentry_bench
