// Nothing has created the service in this process before this test.
#include <thread>

#include <gmock/gmock.h>

#include "Consentry.h"
#include "HostDoubles.h"
#include "HostKit.h"
#include "ThreadPoolDispatcher.h"

namespace {

// A delivery may reach the service while subscribe() is still running, on
// the subscribing thread or on another one; it must find the object.
TEST(ServiceLifecycle, CallsMadeWhileSubscribingFindTheObject)
{
    testing_host::RecordingDispatcher dispatcher;
    Consentry* sameThread = nullptr;
    Consentry* otherThread = nullptr;
    dispatcher.onSubscribe = [&] {
        sameThread = Consentry::getInstance();
        std::thread([&] { otherThread = Consentry::getInstance(); }).join();
    };
    hostkit::ScopedDispatcher install(&dispatcher);

    Consentry* created = Consentry::getInstance();
    EXPECT_EQ(sameThread, created);
    EXPECT_EQ(otherThread, created);
    EXPECT_EQ(dispatcher.subscriptions().size(), 1u);
}

class CallingSink : public IMessageSink {
public:
    void onMessage(boost::shared_ptr<LocalMessage>) override { seen = Consentry::getInstance(); }
    std::atomic<Consentry*> seen{nullptr};
};

TEST(ServiceLifecycle, CallFromWithinADeliveryReturnsTheObject)
{
    hostkit::ThreadPoolDispatcher pool(2);
    hostkit::ScopedDispatcher install(&pool);
    CallingSink sink;
    pool.subscribe(&sink, "target://Test/Caller");
    ASSERT_EQ(pool.post(testing_host::makeMessage("Ping", "target://Test/Caller", nullptr)), 0);
    while (sink.seen.load() == nullptr) {
        std::this_thread::yield();
    }
    EXPECT_EQ(sink.seen.load(), Consentry::getInstance());
    pool.unsubscribe(&sink, "");
}

}  // namespace
