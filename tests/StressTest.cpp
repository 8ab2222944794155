// Many callers, a busy dispatcher and an unruly user-interface component:
// decisions are kept, forged answers are not, and no mark or waiter is left.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "BusHelpers.h"
#include "Consentry.h"
#include "ConsentryPrivateAccess.h"
#include "HostDoubles.h"
#include "LocalMessage.h"
#include "PolicyEntityPayload.h"
#include "TempDirectory.h"
#include "consentry/hostkit/HostKit.h"
#include "consentry/hostkit/InMemoryConfigurationManager.h"
#include "consentry/hostkit/ThreadPoolDispatcher.h"

namespace {

constexpr int policies = 64;
constexpr int callers = 16;
constexpr int operationsPerCaller = 150;

const char* const serviceSenderTopic = "target://Client/Component/Consentry";
const char* const servicePattern = "target://Client/Component/Consentry/*";

std::string policyName(int index)
{
    return "Policy" + std::to_string(index);
}

std::string policyOf(const LocalMessage& message)
{
    const auto payload = boost::dynamic_pointer_cast<PolicyEntityPayload>(message.getPayload());
    return payload ? payload->getPolicyName() : std::string();
}

// One counter stamps every event, so that events on different threads can be
// ordered. An Interval is open: the event happened strictly between its ends.
std::atomic<long> eventCounter{0};
long nextStamp()
{
    return ++eventCounter;
}

struct Interval {
    long from;
    long to;
    bool overlaps(const Interval& other) const { return from < other.to && to > other.from; }
};

// Per-thread context that the host pieces below read on the same thread.
thread_local long callStart = 0;  // stamped just before a service call
thread_local bool syncRequestPosted = false;
thread_local int answerBeingPosted = -1;  // index of the answer being posted
thread_local std::vector<std::pair<std::string, std::string>>* writesOfDelivery = nullptr;

// What happened on the road. The service keeps its marks to itself, so each
// mark is known only by the interval that must contain the instant it was
// taken (the caller's call start to its post) or dropped (a delivery of an
// answer, a synchronous call that sent a request, a clear).
class Journal {
public:
    struct AsyncRequest {
        std::string policy;
        Interval markTaken;
    };
    struct Answer {
        int request;  // index into asyncRequests, -1 for a synchronous request
        std::string policy;
        std::string value;
        bool first;  // the real answer, not a repeat or a forgery
    };
    struct Delivery {
        std::string policy;
        Interval during;
        int answer;  // -1 when no answer of the user interface is known for it
        std::vector<std::pair<std::string, std::string>> writes;
    };

    void asyncRequestPosted(const boost::shared_ptr<LocalMessage>& message, long postStamp)
    {
        std::lock_guard<std::mutex> lock(mutex);
        requestByMessage[message.get()] = static_cast<int>(asyncRequests.size());
        asyncRequests.push_back({policyOf(*message), {callStart, postStamp}});
        keptAlive.push_back(message);
    }
    int answerSent(const LocalMessage& request, const std::string& policy, const std::string& value, bool first)
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = requestByMessage.find(&request);
        answers.push_back({found == requestByMessage.end() ? -1 : found->second, policy, value, first});
        return static_cast<int>(answers.size()) - 1;
    }
    void replyPosted(const boost::shared_ptr<LocalMessage>& reply, int answer)
    {
        std::lock_guard<std::mutex> lock(mutex);
        answerByReply[reply.get()] = answer;
        keptAlive.push_back(reply);
    }
    void delivered(const LocalMessage& message, Interval during,
                   std::vector<std::pair<std::string, std::string>> writes)
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = answerByReply.find(&message);
        deliveries.push_back(
            {policyOf(message), during, found == answerByReply.end() ? -1 : found->second, std::move(writes)});
    }
    void syncRequestSent(const std::string& policy, Interval during)
    {
        std::lock_guard<std::mutex> lock(mutex);
        syncCallsThatSent[policy].push_back(during);
    }
    void cleared(Interval during)
    {
        std::lock_guard<std::mutex> lock(mutex);
        clears.push_back(during);
    }
    // Every value the user interface sent for each policy, decisions or not.
    std::map<std::string, std::set<std::string>> valuesSent()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::map<std::string, std::set<std::string>> sent;
        for (const Answer& answer : answers) {
            sent[answer.policy].insert(answer.value);
        }
        return sent;
    }
    void stored(const std::string& policy, const std::string& value)
    {
        std::lock_guard<std::mutex> lock(mutex);
        storedValues[policy].insert(value);
    }

    // Whether something other than delivery `exceptDelivery` may have dropped
    // a mark of `policy` within `window`.
    bool markMayHaveDropped(const std::string& policy, Interval window, int exceptDelivery = -1) const
    {
        for (const Interval& clear : clears) {
            if (clear.overlaps(window)) {
                return true;
            }
        }
        const auto sync = syncCallsThatSent.find(policy);
        if (sync != syncCallsThatSent.end()) {
            for (const Interval& call : sync->second) {
                if (call.overlaps(window)) {
                    return true;
                }
            }
        }
        for (std::size_t i = 0; i < deliveries.size(); ++i) {
            if (static_cast<int>(i) != exceptDelivery && deliveries[i].policy == policy &&
                deliveries[i].during.overlaps(window)) {
                return true;
            }
        }
        return false;
    }

    // Read once every thread has stopped.
    std::vector<AsyncRequest> asyncRequests;
    std::vector<Answer> answers;
    std::vector<Delivery> deliveries;
    std::map<std::string, std::set<std::string>> storedValues;

private:
    std::mutex mutex;
    std::map<const LocalMessage*, int> requestByMessage;
    std::map<const LocalMessage*, int> answerByReply;
    std::map<std::string, std::vector<Interval>> syncCallsThatSent;
    std::vector<Interval> clears;
    // Keeps every journaled message alive, so that no address is reused.
    std::vector<boost::shared_ptr<LocalMessage>> keptAlive;
};

// The journal of the run in progress (each run has its own).
Journal* journal = nullptr;

// Forwards to the service and stamps each delivery, with the store writes
// made during it.
class StampingSink : public IMessageSink {
public:
    explicit StampingSink(IMessageSink* theInner) : inner(theInner) { subscribed = false; }
    void onMessage(boost::shared_ptr<LocalMessage> message) override
    {
        std::vector<std::pair<std::string, std::string>> writes;
        const long from = nextStamp();
        writesOfDelivery = &writes;
        inner->onMessage(message);
        writesOfDelivery = nullptr;
        const long to = nextStamp();
        if (message && message->getMessageType() == "PolicyConsentResponse") {
            journal->delivered(*message, {from, to}, std::move(writes));
        }
    }

private:
    IMessageSink* inner;
};

// The real pool, journaling what passes through it.
class JournalingDispatcher : public consentry::hostkit::ThreadPoolDispatcher {
public:
    using ThreadPoolDispatcher::ThreadPoolDispatcher;

    int post(boost::shared_ptr<LocalMessage> message) override
    {
        // Journaled before the post: the message may be delivered before
        // post() returns.
        if (message && message->getMessageType() == "GetPolicyConsent") {
            if (message->getSenderTopic() == serviceSenderTopic) {
                journal->asyncRequestPosted(message, nextStamp());
            } else {
                syncRequestPosted = true;
            }
        } else if (message && answerBeingPosted >= 0) {
            journal->replyPosted(message, answerBeingPosted);
        }
        return ThreadPoolDispatcher::post(message);
    }
    int subscribe(IMessageSink* sink, const std::string& pattern) override
    {
        if (pattern == servicePattern) {
            serviceSink = std::make_unique<StampingSink>(sink);
            return ThreadPoolDispatcher::subscribe(serviceSink.get(), pattern);
        }
        return ThreadPoolDispatcher::subscribe(sink, pattern);
    }

    bool servesTheService() const { return serviceSink != nullptr; }

private:
    std::unique_ptr<StampingSink> serviceSink;
};

class JournalingStore : public consentry::hostkit::InMemoryConfigurationManager {
public:
    int setValue(const std::string& key, const std::string& value, int flags) override
    {
        if (key.rfind("Policies/", 0) == 0) {
            journal->stored(key.substr(9), value);
            if (writesOfDelivery != nullptr) {
                writesOfDelivery->emplace_back(key, value);
            }
        }
        return InMemoryConfigurationManager::setValue(key, value, flags);
    }
};

// The service calls, stamped.
void journaledRequest(Consentry* service, const std::string& name)
{
    callStart = nextStamp();
    EXPECT_EQ(service->requestPolicyValue(name), 0);
}

void journaledWait(Consentry* service, const std::string& name, std::string& value)
{
    callStart = nextStamp();
    syncRequestPosted = false;
    service->requestAndWaitPolicyValue(name, value);
    if (syncRequestPosted) {
        journal->syncRequestSent(name, {callStart, nextStamp()});
    }
}

void journaledClear()
{
    const long from = nextStamp();
    ConsentryPrivateAccess::clearPendingConsents();
    journal->cleared({from, nextStamp()});
}

// Answers from a thread of its own after a small random delay: sometimes
// "Prompt", sometimes twice, and now and then for a policy nobody asked about.
class UnrulyUserInterface : public consentry::SubscribedSink {
public:
    UnrulyUserInterface() : answerer([this] { answerLoop(); }) {}
    ~UnrulyUserInterface() override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            closing = true;
        }
        wake.notify_all();
        answerer.join();
    }

    void onMessage(boost::shared_ptr<LocalMessage> request) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        queue.push_back(request);
        ++received;
        wake.notify_one();
    }

    // From the closing phase on, every answer decides.
    void decideFromNowOn() { deciding = true; }

    int requestsReceived()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }
    bool idle()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return queue.empty() && !busy;
    }

private:
    void answerLoop()
    {
        std::mt19937 random(7);
        while (true) {
            boost::shared_ptr<LocalMessage> request;
            {
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait(lock, [this] { return closing || !queue.empty(); });
                if (queue.empty()) {
                    return;
                }
                // Answer in a shuffled order.
                const std::size_t pick = random() % queue.size();
                request = queue[pick];
                queue.erase(queue.begin() + static_cast<long>(pick));
                busy = true;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
            const auto payload = boost::dynamic_pointer_cast<PolicyEntityPayload>(request->getPayload());
            const int roll = static_cast<int>(random() % 10);
            const std::string value = (!deciding && roll < 2) ? "Prompt" : (roll % 2 == 0 ? "Allow" : "Deny");
            answer(*request, payload->getPolicyName(), value, true);
            if (roll == 9) {
                answer(*request, payload->getPolicyName(), value == "Allow" ? "Deny" : "Allow", false);
            }
            if (roll == 8) {
                // Forged: a policy that was never asked about.
                answer(*request, "Forged" + std::to_string(random() % 4), "Allow", false);
            }
            std::lock_guard<std::mutex> lock(mutex);
            busy = false;
        }
    }

    void answer(const LocalMessage& request, const std::string& name, const std::string& value, bool first)
    {
        answerBeingPosted = journal->answerSent(request, name, value, first);
        consentry::postReply(request, "PolicyConsentResponse",
                             boost::shared_ptr<ISerializable>(new PolicyEntityPayload(name, "", value)));
        answerBeingPosted = -1;
    }

    std::mutex mutex;
    std::condition_variable wake;
    std::vector<boost::shared_ptr<LocalMessage>> queue;
    int received = 0;
    bool busy = false;
    bool closing = false;
    std::atomic<bool> deciding{false};
    std::thread answerer;
    consentry::ScopedSubscription subscription{*this, consentry::protocol::userInterfaceTopic};
};

bool waitUntil(const std::function<bool()>& condition)
{
    return testing_host::eventually(condition, std::chrono::seconds(60));
}

TEST(Stress, ManyCallersKeepEveryDecisionAndNothingForged)
{
    testing_host::RecordingLogger& logger = testing_host::processLogger();
    Journal thisRun;
    journal = &thisRun;
    JournalingDispatcher dispatcher(4);
    consentry::hostkit::ScopedDispatcher dispatcherInstall(&dispatcher);
    JournalingStore store;
    consentry::hostkit::ScopedConfigurationManager storeInstall(&store);
    testing_host::TempDirectory data;
    store.setValue("Directories/DataPath", data.path(), 0);
    store.setValue("Locale/Language", "en", 0);
    for (int i = 0; i < policies; ++i) {
        data.write("locale/en/" + policyName(i) + ".msg", "Consent text " + std::to_string(i));
    }
    Consentry* service = Consentry::getInstance();
    // The service subscribed to the dispatcher installed when it was created;
    // when that was an earlier run's, it is subscribed to this one here, and
    // that run's outstanding requests are forgotten.
    if (!dispatcher.servesTheService()) {
        dispatcher.subscribe(service, consentry::protocol::servicePattern);
    }
    ConsentryPrivateAccess::clearPendingConsents();
    logger.clear();
    UnrulyUserInterface ui;

    std::atomic<int> waitersReturned{0};
    std::atomic<int> waitersStarted{0};
    std::mutex waitsMutex;
    std::vector<std::pair<std::string, std::string>> waitResults;
    std::vector<std::thread> threads;
    for (int caller = 0; caller < callers; ++caller) {
        threads.emplace_back([&, caller] {
            std::mt19937 random(static_cast<unsigned>(1000 + caller));
            for (int op = 0; op < operationsPerCaller; ++op) {
                const std::string name = policyName(static_cast<int>(random() % policies));
                const int roll = static_cast<int>(random() % 100);
                std::string value;
                if (roll < 50) {
                    journaledRequest(service, name);
                } else if (roll < 55) {
                    ++waitersStarted;
                    journaledWait(service, name, value);
                    ++waitersReturned;
                    std::lock_guard<std::mutex> lock(waitsMutex);
                    waitResults.emplace_back(name, value);
                } else if (roll < 99) {
                    service->getPolicyValue(name, value);
                } else {
                    journaledClear();
                }
            }
        });
    }
    // Closing phase: from now on every answer decides, and every undecided
    // policy is asked once more, so that no waiter waits for ever.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ui.decideFromNowOn();
    bool allDecided = waitUntil([&] {
        bool decided = true;
        for (int i = 0; i < policies; ++i) {
            std::string value;
            service->getPolicyValue(policyName(i), value);
            if (value == "Prompt") {
                decided = false;
                journaledRequest(service, policyName(i));
            }
        }
        return decided;
    });
    EXPECT_TRUE(allDecided);
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(waitersReturned.load(), waitersStarted.load());
    ASSERT_TRUE(waitUntil([&] { return ui.idle(); }));

    // Nothing forged was stored, and every stored value is one the user
    // interface sent for that policy.
    const auto sent = journal->valuesSent();
    for (const auto& entry : store.snapshot()) {
        if (entry.first.rfind("Policies/", 0) != 0) {
            continue;
        }
        const std::string name = entry.first.substr(9);
        EXPECT_EQ(name.rfind("Forged", 0), std::string::npos) << name;
        ASSERT_EQ(sent.count(name), 1u) << name;
        EXPECT_EQ(sent.at(name).count(entry.second), 1u) << name << "=" << entry.second;
    }

    // No mark outlives its answer: each policy, undecided again, is asked.
    const int before = ui.requestsReceived();
    for (int i = 0; i < policies; ++i) {
        store.removeValue("Policies/" + policyName(i));
        journaledRequest(service, policyName(i));
    }
    EXPECT_TRUE(waitUntil([&] { return ui.requestsReceived() == before + policies; }));
    EXPECT_TRUE(waitUntil([&] { return ui.idle(); }));

    // The only lines: answers on the bus that no outstanding request
    // explains, and forged replies to a synchronous request that overtook
    // the real one on another delivery thread.
    const std::set<std::string> explained = {
        "CONSENTRY: ERROR: Ignoring consent response for a policy that was not requested.",
        "CONSENTRY: ERROR: Consent response names another policy.",
    };
    for (const std::string& text : logger.messageTexts()) {
        EXPECT_EQ(explained.count(text), 1u) << text;
    }
    dispatcher.stop();  // every delivery has returned once this does

    // A synchronous caller gets a value stored for its policy, or "Prompt"
    // when its reply named another policy and nothing was stored yet.
    for (const auto& result : waitResults) {
        const auto& stored = journal->storedValues[result.first];
        EXPECT_TRUE(result.second == "Prompt" || stored.count(result.second) == 1)
            << result.first << "=" << result.second;
    }

    // No policy had two asynchronous requests out at once: between the marks
    // of any two of its requests, something dropped the first.
    std::map<std::string, std::vector<const Journal::AsyncRequest*>> requestsOf;
    for (const Journal::AsyncRequest& request : journal->asyncRequests) {
        requestsOf[request.policy].push_back(&request);
    }
    int overlapping = 0;
    for (const auto& entry : requestsOf) {
        const auto& requests = entry.second;
        for (std::size_t i = 0; i < requests.size(); ++i) {
            for (std::size_t j = i + 1; j < requests.size(); ++j) {
                const Interval bothMarks{std::min(requests[i]->markTaken.from, requests[j]->markTaken.from),
                                         std::max(requests[i]->markTaken.to, requests[j]->markTaken.to)};
                if (!journal->markMayHaveDropped(entry.first, bothMarks)) {
                    ++overlapping;
                }
            }
        }
    }
    EXPECT_EQ(overlapping, 0);

    // Every real answer to an asynchronous request was stored while it was
    // delivered, unless a clear, a synchronous reply or another answer for the
    // policy dropped the request's mark first.
    int storedAnswers = 0;
    int lostAnswers = 0;
    for (std::size_t i = 0; i < journal->deliveries.size(); ++i) {
        const Journal::Delivery& delivery = journal->deliveries[i];
        if (delivery.answer < 0) {
            continue;
        }
        const Journal::Answer& answer = journal->answers[static_cast<std::size_t>(delivery.answer)];
        if (!answer.first || answer.request < 0) {
            continue;
        }
        const std::pair<std::string, std::string> write("Policies/" + answer.policy, answer.value);
        if (std::find(delivery.writes.begin(), delivery.writes.end(), write) != delivery.writes.end()) {
            ++storedAnswers;
            continue;
        }
        const Interval sinceMark{journal->asyncRequests[static_cast<std::size_t>(answer.request)].markTaken.from,
                                 delivery.during.to};
        if (!journal->markMayHaveDropped(answer.policy, sinceMark, static_cast<int>(i))) {
            ++lostAnswers;
            ADD_FAILURE() << "answer lost: " << answer.policy << "=" << answer.value;
        }
    }
    EXPECT_EQ(lostAnswers, 0);
    // The road was exercised: most answers were stored the ordinary way.
    EXPECT_GT(storedAnswers, policies);
}

}  // namespace
