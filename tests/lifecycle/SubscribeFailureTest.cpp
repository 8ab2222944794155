// Nothing has created the service in this process before this test.
#include <stdexcept>

#include <gmock/gmock.h>

#include "Consentry.h"
#include "FreshProcess.h"
#include "HostDoubles.h"
#include "consentry/hostkit/HostKit.h"

namespace {

// Makes the first subscribe throw and follows what remains: the exception reaches the caller, yet
// the object is kept and the next call returns it without subscribing again.
TEST(SubscribeFailureTest, FailedSubscribeReachesTheFirstCallerAndIsNotRetried)
{
    ASSERT_TRUE(testing_host::inAFreshProcess());
    testing_host::RecordingDispatcher dispatcher;
    bool thrown = false;
    dispatcher.onSubscribe = [&] {
        // Only the first attempt throws, so a retry would succeed and show up as a second recorded
        // subscription.
        if (!thrown) {
            thrown = true;
            throw std::runtime_error("dispatcher not ready");
        }
    };
    consentry::hostkit::ScopedDispatcher install(&dispatcher);

    EXPECT_THROW(Consentry::getInstance(), std::runtime_error);
    // The attempt is recorded although it threw, which gives the sink to compare with later.
    ASSERT_EQ(dispatcher.subscriptions().size(), 1u);

    Consentry* kept = nullptr;
    EXPECT_NO_THROW(kept = Consentry::getInstance());
    EXPECT_EQ(static_cast<IMessageSink*>(kept), dispatcher.subscriptions()[0].sink);
    EXPECT_EQ(dispatcher.subscriptions().size(), 1u);
}

}  // namespace
