// Nothing has created the service in this process before this test.
#include <new>

#include <gmock/gmock.h>

#include "Consentry.h"
#include "FreshProcess.h"
#include "HostDoubles.h"
#include "HostKit.h"
#include "HostKitTesting.h"

namespace {

void failOnce()
{
    static bool failed = false;
    if (!failed) {
        failed = true;
        throw std::bad_alloc();
    }
}

TEST(ConstructionRetryTest, FailedConstructionLeavesNothingAndTheNextCallTriesAgain)
{
    ASSERT_TRUE(testing_host::inAFreshProcess());
    testing_host::RecordingDispatcher dispatcher;
    hostkit::ScopedDispatcher install(&dispatcher);
    hostkit::setLoggerAccessorHook(failOnce);

    EXPECT_THROW(Consentry::getInstance(), std::bad_alloc);
    EXPECT_TRUE(dispatcher.subscriptions().empty());
    // The sink part was built before the logger was fetched; unwinding ran
    // its destructor, which ends a subscription that never began.
    ASSERT_EQ(dispatcher.unsubscriptions().size(), 1u);
    EXPECT_EQ(dispatcher.unsubscriptions()[0].pattern, "");

    Consentry* created = Consentry::getInstance();
    ASSERT_NE(created, nullptr);
    ASSERT_EQ(dispatcher.subscriptions().size(), 1u);
    EXPECT_EQ(dispatcher.subscriptions()[0].sink, static_cast<IMessageSink*>(created));
    EXPECT_EQ(Consentry::getInstance(), created);
    hostkit::setLoggerAccessorHook(nullptr);
}

}  // namespace
