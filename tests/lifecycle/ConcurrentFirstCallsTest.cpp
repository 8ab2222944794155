// Nothing has created the service in this process before this test.
#include <atomic>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "Consentry.h"
#include "FreshProcess.h"
#include "HostDoubles.h"
#include "consentry/hostkit/HostKit.h"

namespace {

// Lines up 32 threads so that their first getInstance calls overlap, then checks that all of them
// got the same non-null object and that the dispatcher recorded one subscription.
TEST(ConcurrentFirstCallsTest, ConcurrentFirstCallsCreateOneObjectAndSubscribeOnce)
{
    ASSERT_TRUE(testing_host::inAFreshProcess());
    testing_host::RecordingDispatcher dispatcher;
    consentry::hostkit::ScopedDispatcher install(&dispatcher);

    constexpr int callers = 32;
    std::atomic<int> ready{0};
    std::vector<Consentry*> seen(callers, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            // Each thread spins until the count reaches 32, so none calls getInstance before the
            // last one has started.
            while (ready.load() < callers) {
                std::this_thread::yield();
            }
            // Each thread writes only its own element, so no lock is needed; the joins order these
            // writes before the reads.
            seen[i] = Consentry::getInstance();
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (Consentry* pointer : seen) {
        EXPECT_EQ(pointer, seen[0]);
    }
    EXPECT_NE(seen[0], nullptr);
    EXPECT_EQ(dispatcher.subscriptions().size(), 1u);
}

}  // namespace
