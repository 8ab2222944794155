// Both roads end to end through hostkit's real dispatcher, with a
// user-interface component that answers on the dispatcher's threads.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "BusHelpers.h"
#include "Consentry.h"
#include "HostDoubles.h"
#include "IMessageSink.h"
#include "LocalMessage.h"
#include "PolicyEntityPayload.h"
#include "TempDirectory.h"
#include "consentry/hostkit/HostKit.h"
#include "consentry/hostkit/InMemoryConfigurationManager.h"
#include "consentry/hostkit/ThreadPoolDispatcher.h"

namespace {

using ::testing::IsEmpty;
using testing_host::RecordingLogger;
using testing_host::TempDirectory;

// Answers each consent request by posting its answer to the request's
// sender topic, as every component on the bus does.
class UserInterface : public consentry::SubscribedSink {
public:
    using Decide = std::function<std::string(const std::string& policyName, const std::string& consentText)>;

    // `theDecide` runs on the dispatcher thread that delivers the request, so one that blocks
    // keeps that thread busy until it returns.
    explicit UserInterface(Decide theDecide) : decide(std::move(theDecide)) {}

    void onMessage(boost::shared_ptr<LocalMessage> request) override
    {
        if (request->getMessageType() != "GetPolicyConsent") {
            return;
        }
        const auto payload = boost::dynamic_pointer_cast<PolicyEntityPayload>(request->getPayload());
        // Counted before the decision is made, so a request whose answer is still held back
        // already shows in the count.
        ++requests;
        {
            // The lock ends before `decide` is called; a slow decision would otherwise block
            // `consentTexts()` and other deliveries for as long as it took.
            std::lock_guard<std::mutex> lock(mutex);
            texts.push_back(payload->getMessageText());
        }
        consentry::postConsentAnswer(*request, decide(payload->getPolicyName(), payload->getMessageText()));
    }

    // Returns a copy made under the lock, because a delivery may append to `texts` while the test
    // examines the result.
    std::vector<std::string> consentTexts()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return texts;
    }

    std::atomic<int> requests{0};

private:
    Decide decide;
    std::mutex mutex;
    std::vector<std::string> texts;
    // Declared last: it is made after the members `onMessage` uses and is destroyed before them.
    consentry::ScopedSubscription subscription{*this, consentry::protocol::userInterfaceTopic};
};

class RoadTest : public ::testing::Test {
protected:
    static RecordingLogger& logger() { return testing_host::processLogger(); }

    // Logger, store and service are shared by the whole process, so traces of the previous test
    // are cleared first. Several tests use the policy "UsageStatistics"; a decision left in the
    // store would be found there and nobody would be asked. The settings must follow the clear,
    // which would otherwise remove them.
    RoadTest()
    {
        logger().clear();
        store().clear();
        service = Consentry::getInstance();
        store().setValue("Directories/DataPath", data.path(), 0);
        store().setValue("Locale/Language", "de", 0);
        // The path is built from the two settings above: data path, "locale", language, then the
        // policy's name with ".msg". The final newline belongs to the text the component is
        // expected to receive.
        data.write("locale/de/UsageStatistics.msg", "Dürfen wir anonyme Nutzungsstatistiken senden?\n");
    }

    static consentry::hostkit::InMemoryConfigurationManager& store()
    {
        return consentry::hostkit::defaultConfigurationManager();
    }

    std::string readPolicy(const std::string& name)
    {
        std::string value;
        service->getPolicyValue(name, value);
        return value;
    }

    // Waits until the policy reads other than "Prompt", for at most 20 s.
    std::string awaitDecision(const std::string& name)
    {
        std::string value;
        // Each poll overwrites `value`, so the last reading is what is returned: "Prompt" if time
        // runs out. An empty reading also ends the wait and then fails the caller's comparison.
        testing_host::eventually([&] { return (value = readPolicy(name)) != "Prompt"; });
        return value;
    }

    TempDirectory data;
    Consentry* service = nullptr;
};

TEST_F(RoadTest, AsynchronousRequestIsAnsweredAndStored)
{
    UserInterface ui([](const std::string&, const std::string&) { return "Allow"; });
    EXPECT_EQ(service->requestPolicyValue("UsageStatistics"), 0);
    // The request returns without its answer, so the decision has to be polled for.
    EXPECT_EQ(awaitDecision("UsageStatistics"), "Allow");
    EXPECT_EQ(ui.requests.load(), 1);
    EXPECT_THAT(ui.consentTexts(), ::testing::ElementsAre("Dürfen wir anonyme Nutzungsstatistiken senden?\n"));
    // A decided policy also gives 0, but the component is not asked again: the count stays at 1.
    EXPECT_EQ(service->requestPolicyValue("UsageStatistics"), 0);
    EXPECT_EQ(ui.requests.load(), 1);
    EXPECT_THAT(logger().lines(), IsEmpty());
}

TEST_F(RoadTest, SynchronousRequestReturnsTheAnswer)
{
    UserInterface ui([](const std::string&, const std::string&) { return "Deny"; });
    std::string value;
    EXPECT_EQ(service->requestAndWaitPolicyValue("UsageStatistics", value), 0);
    EXPECT_EQ(value, "Deny");
    // Read without polling: the decision must already be stored when the waiting call returns.
    EXPECT_EQ(readPolicy("UsageStatistics"), "Deny");
    EXPECT_THAT(logger().lines(), IsEmpty());
}

// Makes a synchronous request from inside its own delivery, so the delivering thread stays blocked
// until the answer comes.
class AskingSink : public consentry::SubscribedSink {
public:
    explicit AskingSink(std::string thePolicyName) : policyName(std::move(thePolicyName)) {}
    void onMessage(boost::shared_ptr<LocalMessage>) override
    {
        std::string result;
        Consentry::getInstance()->requestAndWaitPolicyValue(policyName, result);
        // Locked only after the request has returned, so `result()` can be polled meanwhile; it
        // gives an empty string until then.
        std::lock_guard<std::mutex> lock(mutex);
        value = result;
    }
    std::string result()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return value;
    }

    const std::string policyName;

private:
    std::mutex mutex;
    std::string value;
    consentry::ScopedSubscription subscription{*this, "target://Test/Asker/" + policyName};
};

// Collects requests on dispatcher threads and answers them from a thread of
// its own, as a real user-interface component does.
class DeferredUserInterface : public consentry::SubscribedSink {
public:
    // Only queues the request and returns, leaving the dispatcher thread free for the deliveries
    // that are still to come.
    void onMessage(boost::shared_ptr<LocalMessage> request) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        requests.push_back(request);
    }
    // Answers "Allow" to all once `count` requests wait at the same time.
    bool answerWhenWaiting(std::size_t count)
    {
        std::vector<boost::shared_ptr<LocalMessage>> waiting;
        testing_host::eventually([&] {
            std::lock_guard<std::mutex> lock(mutex);
            // Takes all requests in one swap or none. With a count of 8, seven queued requests
            // leave `waiting` empty and polling goes on; the eighth releases the batch. On a
            // timeout nothing is answered and the result is false.
            if (requests.size() >= count) {
                waiting.swap(requests);
            }
            return !waiting.empty();
        });
        // The mutex is free here, so new requests can be queued while the answers are posted.
        for (const auto& request : waiting) {
            consentry::postConsentAnswer(*request, "Allow");
        }
        return waiting.size() == count;
    }

private:
    std::mutex mutex;
    std::vector<boost::shared_ptr<LocalMessage>> requests;
    consentry::ScopedSubscription subscription{*this, consentry::protocol::userInterfaceTopic};
};

TEST_F(RoadTest, SynchronousRequestsFromWithinDeliveriesAreAnsweredWhileAllWait)
{
    constexpr int askers = 8;  // twice the dispatcher's workers
    DeferredUserInterface ui;
    std::vector<std::unique_ptr<AskingSink>> sinks;
    for (int i = 0; i < askers; ++i) {
        // Each asker has a policy of its own, since callers of one undecided policy share a single
        // request and eight would never gather.
        const std::string name = "Asked" + std::to_string(i);
        data.write("locale/de/" + name + ".msg", "text");
        sinks.push_back(std::make_unique<AskingSink>(name));
    }
    for (const auto& sink : sinks) {
        ASSERT_EQ(MessageDispatcher::getInstance()->post(
                      testing_host::messageFromUserInterface("Go", "target://Test/Asker/" + sink->policyName, nullptr)),
                  0);
    }
    // Every asker blocks a dispatcher thread in its request before any answer.
    EXPECT_TRUE(ui.answerWhenWaiting(askers));
    for (const auto& sink : sinks) {
        testing_host::eventually([&] { return !sink->result().empty(); });
        EXPECT_EQ(sink->result(), "Allow") << sink->policyName;
    }
}

TEST_F(RoadTest, ManyCallersOfAnUndecidedPolicyCauseOneRequest)
{
    std::atomic<bool> release{false};
    // Holds the answer back until `release` is set, so the policy stays undecided while callers
    // pile up. `release` is declared before `ui` because the lambda refers to it.
    UserInterface ui([&](const std::string&, const std::string&) {
        while (!release.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return std::string("Allow");
    });
    std::vector<std::thread> callers;
    // Sized before the threads start: each writes only its own element, so no lock is needed.
    std::vector<std::string> waited(4);
    for (int i = 0; i < 12; ++i) {
        callers.emplace_back([this] { EXPECT_EQ(service->requestPolicyValue("UsageStatistics"), 0); });
    }
    // These joins finish although the answer is still held back, because an asynchronous request
    // does not wait for it.
    for (auto& thread : callers) {
        thread.join();
    }
    callers.clear();
    // Synchronous callers now find the policy pending and wait for its answer.
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([this, &waited, i] { service->requestAndWaitPolicyValue("UsageStatistics", waited[i]); });
    }
    // Gives the four callers time to start waiting. The release must come before their joins, as
    // they return only once the answer is out.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release = true;
    for (auto& thread : callers) {
        thread.join();
    }
    EXPECT_EQ(ui.requests.load(), 1);
    for (const std::string& value : waited) {
        EXPECT_EQ(value, "Allow");
    }
    EXPECT_THAT(logger().lines(), IsEmpty());
}

class CallingSink : public consentry::SubscribedSink {
public:
    // Subscribes to the given pool instead of the default dispatcher. `seen` is declared earlier,
    // so it is initialised before a delivery can write to it.
    explicit CallingSink(MessageDispatcher& pool) : subscription(*this, "target://Test/Caller", &pool) {}
    void onMessage(boost::shared_ptr<LocalMessage>) override { seen = Consentry::getInstance(); }
    std::atomic<Consentry*> seen{nullptr};

private:
    consentry::ScopedSubscription subscription;
};

TEST_F(RoadTest, CallFromWithinADeliveryReturnsTheObject)
{
    // Declared before the sink, so that the pool still exists when the sink's subscription ends.
    consentry::hostkit::ThreadPoolDispatcher pool(2);
    CallingSink sink(pool);
    ASSERT_EQ(pool.post(testing_host::messageFromUserInterface("Ping", "target://Test/Caller", nullptr)), 0);
    // `seen` stays null until the delivery has got the object back, so a call that never returned
    // would fail here.
    ASSERT_TRUE(testing_host::eventually([&] { return sink.seen.load() != nullptr; }));
    EXPECT_EQ(sink.seen.load(), Consentry::getInstance());
}

}  // namespace
