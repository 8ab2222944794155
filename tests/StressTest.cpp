// Many callers, a busy dispatcher and an unruly user-interface component:
// decisions are kept, forged answers are not, and no mark or waiter is left.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "Consentry.h"
#include "ConsentryPrivateAccess.h"
#include "HostFakes.h"
#include "HostKit.h"
#include "InMemoryConfigurationManager.h"
#include "LocalMessage.h"
#include "PolicyEntityPayload.h"
#include "TempDirectory.h"
#include "ThreadPoolDispatcher.h"

namespace {

constexpr int policies = 64;
constexpr int callers = 16;
constexpr int operationsPerCaller = 150;

std::string policyName(int index)
{
    return "Policy" + std::to_string(index);
}

// Answers from a thread of its own after a small random delay: sometimes
// "Prompt", sometimes twice, and now and then for a policy nobody asked about.
class UnrulyUserInterface : public IMessageSink {
public:
    UnrulyUserInterface() : answerer([this] { answerLoop(); })
    {
        MessageDispatcher::getInstance()->subscribe(this, "event://Client/Component/UIManager");
    }
    ~UnrulyUserInterface() override
    {
        MessageDispatcher::getInstance()->unsubscribe(this, "");
        subscribed = false;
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

    std::map<std::string, std::set<std::string>> valuesSent()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return sent;
    }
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
            answer(*request, payload->getPolicyName(), value);
            if (roll == 9) {
                answer(*request, payload->getPolicyName(), value == "Allow" ? "Deny" : "Allow");
            }
            if (roll == 8) {
                // Forged: a policy that was never asked about.
                answer(*request, "Forged" + std::to_string(random() % 4), "Allow");
            }
            std::lock_guard<std::mutex> lock(mutex);
            busy = false;
        }
    }

    void answer(const LocalMessage& request, const std::string& name, const std::string& value)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            sent[name].insert(value);
        }
        hostkit::postReply(request, "PolicyConsentResponse",
                           boost::shared_ptr<ISerializable>(new PolicyEntityPayload(name, "", value)));
    }

    std::mutex mutex;
    std::condition_variable wake;
    std::vector<boost::shared_ptr<LocalMessage>> queue;
    std::map<std::string, std::set<std::string>> sent;
    int received = 0;
    bool busy = false;
    bool closing = false;
    std::atomic<bool> deciding{false};
    std::thread answerer;
};

bool waitUntil(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(Stress, ManyCallersKeepEveryDecisionAndNothingForged)
{
    testing_host::RecordingLogger& logger = testing_host::processLogger();
    hostkit::ThreadPoolDispatcher dispatcher(4);
    hostkit::ScopedDispatcher dispatcherInstall(&dispatcher);
    hostkit::InMemoryConfigurationManager store;
    hostkit::ScopedConfigurationManager storeInstall(&store);
    testing_host::TempDirectory data;
    store.setValue("Directories/DataPath", data.path(), 0);
    store.setValue("Locale/Language", "en", 0);
    for (int i = 0; i < policies; ++i) {
        data.write("locale/en/" + policyName(i) + ".msg", "Consent text " + std::to_string(i));
    }
    Consentry* service = Consentry::getInstance();
    // The service was subscribed to the dispatcher installed when it was
    // created: this one.
    UnrulyUserInterface ui;

    std::atomic<int> waitersReturned{0};
    std::atomic<int> waitersStarted{0};
    std::mutex wrongMutex;
    std::vector<std::string> wrongWaits;
    std::vector<std::thread> threads;
    for (int caller = 0; caller < callers; ++caller) {
        threads.emplace_back([&, caller] {
            std::mt19937 random(static_cast<unsigned>(1000 + caller));
            for (int op = 0; op < operationsPerCaller; ++op) {
                const std::string name = policyName(static_cast<int>(random() % policies));
                const int roll = static_cast<int>(random() % 100);
                std::string value;
                if (roll < 50) {
                    EXPECT_EQ(service->requestPolicyValue(name), 0);
                } else if (roll < 55) {
                    ++waitersStarted;
                    service->requestAndWaitPolicyValue(name, value);
                    ++waitersReturned;
                    if (value != "Prompt" && value != "Allow" && value != "Deny") {
                        std::lock_guard<std::mutex> lock(wrongMutex);
                        wrongWaits.push_back(name + "=" + value);
                    }
                } else if (roll < 99) {
                    service->getPolicyValue(name, value);
                } else {
                    ConsentryPrivateAccess::clearPendingConsents();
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
                service->requestPolicyValue(policyName(i));
            }
        }
        return decided;
    });
    EXPECT_TRUE(allDecided);
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(waitersReturned.load(), waitersStarted.load());
    EXPECT_TRUE(wrongWaits.empty());
    ASSERT_TRUE(waitUntil([&] { return ui.idle(); }));

    // Nothing forged was stored, and every stored value is one the user
    // interface sent for that policy.
    const auto sent = ui.valuesSent();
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
        EXPECT_EQ(service->requestPolicyValue(policyName(i)), 0);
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
    dispatcher.stop();
}

}  // namespace
