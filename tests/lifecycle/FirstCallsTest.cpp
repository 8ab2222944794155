// Nothing has created the service in this process before this test.
#include <gmock/gmock.h>

#include "Consentry.h"
#include "FreshProcess.h"
#include "HostDoubles.h"
#include "consentry/hostkit/HostKit.h"

namespace {

using testing_host::RecordingDispatcher;

// Calls getInstance twice under a recording dispatcher and compares the pointers, then reads the
// dispatcher's record to show that the second call added no subscription and that nothing was
// unsubscribed.
TEST(FirstCallsTest, FirstCallCreatesAndSubscribesOnceLaterCallsReturnTheSameObject)
{
    ASSERT_TRUE(testing_host::inAFreshProcess());
    RecordingDispatcher dispatcher;
    // Installed before the first getInstance, because the subscription is made during that call.
    consentry::hostkit::ScopedDispatcher install(&dispatcher);

    Consentry* first = Consentry::getInstance();
    Consentry* second = Consentry::getInstance();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);

    const auto subscriptions = dispatcher.subscriptions();
    ASSERT_EQ(subscriptions.size(), 1u);
    EXPECT_EQ(subscriptions[0].sink, static_cast<IMessageSink*>(first));
    EXPECT_EQ(subscriptions[0].pattern, "target://Client/Component/Consentry/*");
    EXPECT_TRUE(dispatcher.unsubscriptions().empty());
}

}  // namespace
