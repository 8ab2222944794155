// The promises of the in-process host that the service and tests rely on.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include <boost/weak_ptr.hpp>

#include "BusHelpers.h"
#include "ComponentProxy.h"
#include "HostDoubles.h"
#include "IMessageSink.h"
#include "LocalMessage.h"
#include "PolicyEntityPayload.h"
#include "consentry/hostkit/HostKit.h"
#include "consentry/hostkit/InMemoryConfigurationManager.h"
#include "consentry/hostkit/StderrLogger.h"
#include "consentry/hostkit/ThreadPoolDispatcher.h"

namespace {

using consentry::hostkit::ThreadPoolDispatcher;
using testing_host::messageFromUserInterface;

TEST(InMemoryStore, UnwrittenKeysFailAndWritesAreSeenOnOtherThreads)
{
    consentry::hostkit::InMemoryConfigurationManager store;
    std::string value;
    // Zero is success and anything else is failure, so a missing key is told by the result and not
    // by what is left in value.
    EXPECT_NE(store.getValue("Policies/X", value, 0), 0);
    // Joined in the same statement, so the write is complete before the read below. The NUL in the
    // middle must survive: a store that went through C strings would hand back "a".
    std::thread([&] { EXPECT_EQ(store.setValue("Policies/X", std::string("a\0b", 3), 0), 0); }).join();
    EXPECT_EQ(store.getValue("Policies/X", value, 0), 0);
    EXPECT_EQ(value, std::string("a\0b", 3));
    store.removeValue("Policies/X");
    EXPECT_NE(store.getValue("Policies/X", value, 0), 0);
}

TEST(StderrLogger, LinesFromManyThreadsStayWhole)
{
    std::FILE* sink = std::tmpfile();
    ASSERT_NE(sink, nullptr);
    {
        // The logger borrows sink: the test reads the file after the logger is gone and closes it
        // itself, so the logger must leave it open.
        consentry::hostkit::StderrLogger logger(sink);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&logger, t] {
                for (int i = 0; i < 200; ++i) {
                    logger.logError("thread " + std::to_string(t) + " " + std::string(300, char('a' + t)));
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    std::rewind(sink);
    char buffer[1024];
    int lines = 0;
    while (std::fgets(buffer, sizeof buffer, sink) != nullptr) {
        const std::string line(buffer);
        // "thread 0 " is 9 characters, so a whole line is 9 + 300 + 1 = 310 and fits the buffer in
        // one fgets. Thread numbers have one digit, which keeps the lengths equal. The assertion
        // stops the test before a short line is indexed below.
        ASSERT_EQ(line.size(), std::string("thread 0 ").size() + 300 + 1) << line;
        const char letter = line[line.size() - 2];
        // From position 9 on, the first character that is not the thread's letter has to be the
        // line feed at 309; a piece of another thread's line would show up earlier.
        EXPECT_EQ(line.find_first_not_of(letter, 9), line.size() - 1) << line;
        ++lines;
    }
    std::fclose(sink);
    EXPECT_EQ(lines, 8 * 200);
}

struct CoverageCase {
    const char* pattern;
    const char* topic;
    bool covered;
};

TEST(ThreadPoolDispatcher, PatternsCoverTheirAddressAndWhatLiesBelowIt)
{
    const CoverageCase cases[] = {
        {"target://A/B/*", "target://A/B", true},
        {"target://A/B/*", "target://A/B/", true},
        {"target://A/B/*", "target://A/B/C", true},
        {"target://A/B/*", "target://A/B/C/D", true},
        {"target://A/B/*", "target://A/BC", false},
        {"target://A/B/*", "target://A", false},
        {"target://A/B/*", "target://A/B/*x", true},
        {"target://A/B", "target://A/B", true},
        {"target://A/B", "target://A/B/C", false},
        {"target://A/B", "target://A/b", false},
        {"*", "*", true},
        {"*", "anything", false},
        {"/*", "", true},
        {"/*", "/x", true},
    };
    for (const CoverageCase& row : cases) {
        SCOPED_TRACE(std::string(row.pattern) + " ~ " + row.topic);
        EXPECT_EQ(ThreadPoolDispatcher::covers(row.pattern, row.topic), row.covered);
    }
}

class CountingSink : public IMessageSink {
public:
    explicit CountingSink(std::chrono::milliseconds theDelay = std::chrono::milliseconds(0)) : delay(theDelay) {}
    ~CountingSink() override { subscribed = false; }  // each test unsubscribes from its own pool

    void onMessage(boost::shared_ptr<LocalMessage>) override
    {
        const int now = ++running;
        int seen = maxRunning.load();
        // Raises the maximum without a lock. A failed exchange loads the current maximum into
        // seen: with now at 3, finding 2 leads to another try, and finding 4 ends the loop.
        while (now > seen && !maxRunning.compare_exchange_weak(seen, now)) {
        }
        {
            // Held for the insertion only; held over the sleep, it would make deliveries run one
            // after another.
            std::lock_guard<std::mutex> lock(mutex);
            threads.insert(std::this_thread::get_id());
        }
        if (delay.count() > 0) {
            std::this_thread::sleep_for(delay);
        }
        // Lowered before delivered is raised, so a test that sees a delivery counted knows it is
        // no longer part of running.
        --running;
        ++delivered;
    }

    std::set<std::thread::id> deliveryThreads()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return threads;
    }

    void waitFor(int count)
    {
        testing_host::eventually([&] { return delivered.load() >= count; });
    }

    std::chrono::milliseconds delay;
    std::atomic<int> running{0};
    std::atomic<int> maxRunning{0};
    std::atomic<int> delivered{0};

private:
    std::mutex mutex;
    std::set<std::thread::id> threads;
};

TEST(ThreadPoolDispatcher, DeliversOnWorkerThreadsAfterPostReturns)
{
    ThreadPoolDispatcher pool(3);
    // Thirty deliveries of 5 milliseconds are work enough for a second worker to take a share,
    // which the check for two threads needs.
    CountingSink sink(std::chrono::milliseconds(5));
    pool.subscribe(&sink, "target://Test/Sink/*");
    pool.subscribe(&sink, "target://Test/Sink");  // covered twice, delivered once
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(pool.post(messageFromUserInterface("Ping", "target://Test/Sink", nullptr)), 0);
        EXPECT_EQ(sink.deliveryThreads().count(std::this_thread::get_id()), 0u);
    }
    sink.waitFor(30);
    EXPECT_EQ(sink.delivered.load(), 30);
    EXPECT_EQ(sink.deliveryThreads().count(std::this_thread::get_id()), 0u);
    EXPECT_GE(sink.deliveryThreads().size(), 2u);
    // The pool was given a bare pointer to sink, and sink is destroyed before pool, so it has to
    // be taken out first.
    pool.unsubscribe(&sink, "");
}

TEST(ThreadPoolDispatcher, RefusesWhatNobodyReceivesAndEverythingOnceStopped)
{
    ThreadPoolDispatcher pool(2);
    CountingSink sink;
    pool.subscribe(&sink, "target://Test/Sink/*");
    EXPECT_NE(pool.post(messageFromUserInterface("Ping", "target://Test/Other", nullptr)), 0);
    EXPECT_NE(pool.post(boost::shared_ptr<LocalMessage>()), 0);
    EXPECT_EQ(pool.post(messageFromUserInterface("Ping", "target://Test/Sink/x", nullptr)), 0);
    pool.unsubscribe(&sink, "target://Test/Sink/*");
    EXPECT_NE(pool.post(messageFromUserInterface("Ping", "target://Test/Sink/x", nullptr)), 0);
    // Subscribed again so that the refusal after stop() is due to the stop and not to the lack of
    // a receiver.
    pool.subscribe(&sink, "target://Test/Sink/*");
    pool.stop();
    EXPECT_NE(pool.post(messageFromUserInterface("Ping", "target://Test/Sink/x", nullptr)), 0);
    pool.unsubscribe(&sink, "");
}

TEST(ThreadPoolDispatcher, NoDeliveryRunsOrStartsOnceUnsubscribeReturns)
{
    ThreadPoolDispatcher pool(4);
    for (int round = 0; round < 20; ++round) {
        auto sink = std::make_unique<CountingSink>(std::chrono::milliseconds(1));
        pool.subscribe(sink.get(), "target://Test/Sink");
        std::atomic<bool> posting{true};
        std::thread poster([&] {
            while (posting.load()) {
                // The result is ignored, because once the sink is unsubscribed a refusal is
                // expected.
                pool.post(messageFromUserInterface("Ping", "target://Test/Sink", nullptr));
            }
        });
        // Deliveries must be under way when unsubscribe is called, or there would be nothing for
        // it to wait for.
        sink->waitFor(5);
        pool.unsubscribe(sink.get(), "");
        EXPECT_EQ(sink->running.load(), 0);
        const int afterwards = sink->delivered.load();
        // Several times a delivery's own delay of 1 millisecond, so one that ran on or started
        // late would have time to be counted.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(sink->delivered.load(), afterwards);
        // Freed while messages for it may still be queued: none may reach it.
        sink.reset();
        posting = false;
        poster.join();
    }
}

class SelfRemovingSink : public IMessageSink {
public:
    explicit SelfRemovingSink(ThreadPoolDispatcher& thePool) : pool(thePool) {}
    ~SelfRemovingSink() override { subscribed = false; }
    void onMessage(boost::shared_ptr<LocalMessage>) override
    {
        // Runs on the thread of this very delivery, so unsubscribe must leave it out of its wait
        // or it would wait for itself. Since done is set afterwards, a test that sees it knows
        // that unsubscribe has returned.
        pool.unsubscribe(this, "");
        done = true;
    }
    ThreadPoolDispatcher& pool;
    std::atomic<bool> done{false};
};

TEST(ThreadPoolDispatcher, SinkMayUnsubscribeFromWithinItsOwnDelivery)
{
    ThreadPoolDispatcher pool(2);
    SelfRemovingSink sink(pool);
    pool.subscribe(&sink, "target://Test/Self");
    ASSERT_EQ(pool.post(messageFromUserInterface("Ping", "target://Test/Self", nullptr)), 0);
    ASSERT_TRUE(testing_host::eventually([&] { return sink.done.load(); }));
    EXPECT_NE(pool.post(messageFromUserInterface("Ping", "target://Test/Self", nullptr)), 0);
}

// Answers every request at once with "Allow" for the policy it names,
// unless told to stay silent.
class Responder : public consentry::SubscribedSink {
public:
    explicit Responder(MessageDispatcher& pool) : subscription(*this, consentry::protocol::userInterfaceTopic, &pool) {}
    void onMessage(boost::shared_ptr<LocalMessage> request) override
    {
        // Counted before silent is looked at, so a test can tell that a request arrived though no
        // answer comes.
        ++requests;
        if (!silent) {
            consentry::postConsentAnswer(*request, "Allow");
        }
    }
    std::atomic<int> requests{0};
    std::atomic<bool> silent{false};

private:
    // Declared last, so it is made after the counters and destroyed before them: no delivery
    // through it meets a member that is not there.
    consentry::ScopedSubscription subscription;
};

boost::shared_ptr<ISerializable> requestPayload(const std::string& name)
{
    return boost::shared_ptr<ISerializable>(new PolicyEntityPayload(name, "text", ""));
}

std::string replyName(const boost::shared_ptr<LocalMessage>& reply)
{
    // A missing reply and one with another kind of payload both come out as "<no reply>", since
    // the cast yields null in either case.
    const auto payload = reply ? boost::dynamic_pointer_cast<PolicyEntityPayload>(reply->getPayload())
                               : boost::shared_ptr<PolicyEntityPayload>();
    return payload ? payload->getPolicyName() : "<no reply>";
}

TEST(DispatcherProxy, ReturnsTheReplyToItsOwnRequest)
{
    ThreadPoolDispatcher pool(2);
    // sendAndWait takes no dispatcher, so the pool is installed for it to use. Declared after
    // pool, this guard is destroyed first.
    consentry::hostkit::ScopedDispatcher install(&pool);
    Responder responder(pool);

    const auto reply =
        ComponentProxy::sendAndWait("event://Client/Component/UIManager", "GetPolicyConsent", requestPayload("X"), -1);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->getMessageType(), "PolicyConsentResponse");
    EXPECT_EQ(replyName(reply), "X");
    EXPECT_EQ(reply->getTargetTopic().rfind("target://Client/Component/Proxy/", 0), 0u);
}

TEST(DispatcherProxy, GivesUpAfterItsTimeLimitOrWhenThePostIsRefused)
{
    ThreadPoolDispatcher pool(2);
    consentry::hostkit::ScopedDispatcher install(&pool);
    // Nothing subscribes to this topic, so the post is refused and the call has to return without
    // waiting for a reply that cannot come.
    EXPECT_FALSE(ComponentProxy::sendAndWait("event://Nobody", "GetPolicyConsent", requestPayload("X"), -1));

    Responder responder(pool);
    responder.silent = true;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(
        ComponentProxy::sendAndWait("event://Client/Component/UIManager", "GetPolicyConsent", requestPayload("X"), 50));
    // Only the lower bound is checked, since a busy machine may add to the wait. The count below
    // shows that the request was delivered, so it was the time that ran out.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(50));
    EXPECT_EQ(responder.requests.load(), 1);
}

class WaitingSink : public IMessageSink {
public:
    ~WaitingSink() override { subscribed = false; }
    void onMessage(boost::shared_ptr<LocalMessage> message) override
    {
        const auto payload = boost::dynamic_pointer_cast<PolicyEntityPayload>(message->getPayload());
        const auto reply = ComponentProxy::sendAndWait("event://Client/Component/UIManager", "GetPolicyConsent",
                                                       requestPayload(payload->getPolicyName()), -1);
        // Taken only after the wait: held during it, it would block the test's own polling and the
        // other deliveries.
        std::lock_guard<std::mutex> lock(mutex);
        answered.push_back(replyName(reply));
    }
    std::mutex mutex;
    std::vector<std::string> answered;
};

TEST(DispatcherProxy, RequestsFromWithinDeliveriesAreAnsweredWhenEveryWorkerWaits)
{
    ThreadPoolDispatcher pool(2);
    consentry::hostkit::ScopedDispatcher install(&pool);
    Responder responder(pool);
    WaitingSink waiter;
    pool.subscribe(&waiter, "target://Test/Waiter");

    // Both workers can sit in sendAndWait while the requests they wait for go through the same
    // pool. It has to deliver those all the same, or nothing would move.
    constexpr int waits = 6;  // three times the workers
    for (int i = 0; i < waits; ++i) {
        ASSERT_EQ(
            pool.post(messageFromUserInterface("Go", "target://Test/Waiter", requestPayload("P" + std::to_string(i)))),
            0);
    }
    testing_host::eventually([&] {
        std::lock_guard<std::mutex> lock(waiter.mutex);
        return waiter.answered.size() == waits;
    });
    {
        std::lock_guard<std::mutex> lock(waiter.mutex);
        std::set<std::string> names(waiter.answered.begin(), waiter.answered.end());
        // The names P0 to P5 differ, so one reply handed to two waits would leave fewer than six
        // in the set.
        EXPECT_EQ(names.size(), static_cast<std::size_t>(waits));
        EXPECT_EQ(names.count("<no reply>"), 0u);
    }
    pool.unsubscribe(&waiter, "");
}

TEST(DispatcherProxy, StoppingThePoolEndsAWaitWithoutAReply)
{
    ThreadPoolDispatcher pool(2);
    consentry::hostkit::ScopedDispatcher install(&pool);
    Responder responder(pool);
    responder.silent = true;
    std::thread stopper([&] {
        // Stops only once the request has arrived, so stop() ends a wait and does not merely cause
        // the post to be refused.
        testing_host::eventually([&] { return responder.requests.load() != 0; });
        pool.stop();
    });
    EXPECT_FALSE(
        ComponentProxy::sendAndWait("event://Client/Component/UIManager", "GetPolicyConsent", requestPayload("X"), -1));
    stopper.join();
}

TEST(HostMessages, MessageKeepsItsPropertiesAndPayloadOutlivesItWhileHeld)
{
    boost::shared_ptr<ISerializable> payload(new PolicyEntityPayload("N", "T", "V"));
    boost::weak_ptr<LocalMessage> watch;
    {
        CommonMessageProperties properties;
        properties.messageType = "GetPolicyConsent";
        properties.targetTopic = "event://Client/Component/UIManager";
        boost::shared_ptr<LocalMessage> message(new LocalMessage(properties));
        properties.messageType = "changed afterwards";
        message->setPayload(payload);
        EXPECT_EQ(message->getMessageType(), "GetPolicyConsent");
        EXPECT_EQ(message->getPayload(), payload);
        // A weak pointer does not keep the message alive, so it tells below whether something else
        // still does.
        watch = message;
    }
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(payload.use_count(), 1);
    EXPECT_EQ(payload->getSerializableType(), "PolicyEntity");
    // The cast gives null for a null pointer and for a payload of another type; replyName relies
    // on both.
    EXPECT_FALSE(boost::dynamic_pointer_cast<PolicyEntityPayload>(boost::shared_ptr<ISerializable>()));
    EXPECT_FALSE(boost::dynamic_pointer_cast<PolicyEntityPayload>(
        boost::shared_ptr<ISerializable>(new testing_host::OtherPayload())));
}

TEST(HostMessages, IdentifiersAreFreshAndCopiedMemberWise)
{
    const UUId first = UUId::generate();
    const UUId second = UUId::generate();
    EXPECT_NE(first.toString(), second.toString());
    // 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(first.toString().size(), 36u);
    UUId copy = first;
    EXPECT_EQ(copy.toString(), first.toString());
    copy = second;
    EXPECT_EQ(copy.toString(), second.toString());
}

}  // namespace
