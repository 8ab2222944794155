// Nothing has created the service in this process before this test.
#include <gmock/gmock.h>

#include "Consentry.h"
#include "FreshProcess.h"
#include "HostDoubles.h"
#include "consentry/hostkit/HostKit.h"

namespace {

// Creates the service under a recording dispatcher, deletes it through its IMessageSink pointer
// and checks that this deletion alone caused the one unsubscription.
TEST(DestructionTest, DestroyingTheObjectUnsubscribesItOnceWithTheEmptyTopic)
{
    ASSERT_TRUE(testing_host::inAFreshProcess());
    testing_host::RecordingDispatcher dispatcher;
    consentry::hostkit::ScopedDispatcher install(&dispatcher);

    IMessageSink* sink = Consentry::getInstance();
    ASSERT_TRUE(dispatcher.unsubscriptions().empty());
    // The pointer's value is still compared below, but it is not dereferenced after this.
    delete sink;

    const auto unsubscriptions = dispatcher.unsubscriptions();
    ASSERT_EQ(unsubscriptions.size(), 1u);
    EXPECT_EQ(unsubscriptions[0].sink, sink);
    EXPECT_EQ(unsubscriptions[0].pattern, "");
}

}  // namespace
