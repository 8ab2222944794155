// Nothing has created the service in this process before this test.
#include <thread>

#include <gmock/gmock.h>

#include "Consentry.h"
#include "FreshProcess.h"
#include "HostDoubles.h"
#include "consentry/hostkit/HostKit.h"

namespace {

// A delivery may reach the service while subscribe() is still running, on
// the subscribing thread or on another one; it must find the object.
TEST(ReentrantCallTest, CallsMadeWhileSubscribingFindTheObject)
{
    ASSERT_TRUE(testing_host::inAFreshProcess());
    testing_host::RecordingDispatcher dispatcher;
    Consentry* sameThread = nullptr;
    Consentry* otherThread = nullptr;
    dispatcher.onSubscribe = [&] {
        sameThread = Consentry::getInstance();
        std::thread([&] { otherThread = Consentry::getInstance(); }).join();
    };
    consentry::hostkit::ScopedDispatcher install(&dispatcher);

    Consentry* created = Consentry::getInstance();
    EXPECT_EQ(sameThread, created);
    EXPECT_EQ(otherThread, created);
    EXPECT_EQ(dispatcher.subscriptions().size(), 1u);
}

}  // namespace
