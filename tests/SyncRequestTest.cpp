// The synchronous road: requestAndWaitPolicyValue over a scripted proxy.
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <boost/thread/thread.hpp>

#include "ServiceFixture.h"

namespace testing_host {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const char* const policyName = "AutomaticUpdates";

// The constructor writes a message text for the policy because a request whose text cannot be read
// returns "Prompt" and never reaches the proxy. Tests derived from this fixture can therefore
// count on the proxy being asked while the policy is undecided and not already pending.
class SyncRequestTest : public ServiceTest {
protected:
    SyncRequestTest() { writeMessage(policyName, "Install updates automatically?"); }

    void replyWith(boost::shared_ptr<LocalMessage> message)
    {
        // The lambda holds its own shared pointer, so the message lives as long as the scripted
        // reply does, and repeated calls get the same object. A null message is allowed and plays
        // the part of a missing reply.
        proxy.reply = [message](const FakeProxy::Call&) {
            return message;
        };
    }

    std::string requestAndWait(const std::string& name = policyName)
    {
        // The leftover text shows up in the comparison if the service returns without writing its
        // output argument.
        std::string value = "left over from before";
        // Zero is expected even where the policy stays undecided. The outcome is carried by the
        // value, not by the return code.
        EXPECT_EQ(service->requestAndWaitPolicyValue(name, value), 0);
        return value;
    }
};

TEST_F(SyncRequestTest, DecidedPolicyIsReturnedAtOnce)
{
    // Lower-case "prompt" is not the undecided value "Prompt": it comes back as stored and nobody
    // is asked.
    for (const std::string value : {"Allow", "", "prompt"}) {
        SCOPED_TRACE("stored value [" + value + "]");
        store.put("Policies/AutomaticUpdates", value);
        // Clears the record of earlier accesses, so the single key expected below belongs to this
        // round's request alone.
        store.forgetCalls();
        EXPECT_EQ(requestAndWait(), value);
        EXPECT_THAT(store.keysRead(), ElementsAre("Policies/AutomaticUpdates"));
        EXPECT_TRUE(proxy.calls().empty());
        EXPECT_THAT(logged(), IsEmpty());
    }
}

TEST_F(SyncRequestTest, UndecidedPolicyIsAskedThroughTheProxyAndTheReplyStored)
{
    replyWith(makeConsentResponse(policyName, "Allow"));
    EXPECT_EQ(requestAndWait(), "Allow");

    const auto calls = proxy.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].targetTopic, "event://Client/Component/UIManager");
    EXPECT_EQ(calls[0].messageType, "GetPolicyConsent");
    EXPECT_EQ(calls[0].timeoutMs, -1);
    // The recorded call holds the payload by its base type. The cast must be asserted before the
    // getters below dereference it.
    const auto payload = boost::dynamic_pointer_cast<PolicyEntityPayload>(calls[0].payload);
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->getPolicyName(), policyName);
    EXPECT_EQ(payload->getMessageText(), "Install updates automatically?");
    EXPECT_EQ(payload->getPolicyValue(), "");
    EXPECT_EQ(policy(policyName), "Allow");
    EXPECT_THAT(logged(), IsEmpty());
    // The dispatcher carries the asynchronous requests. A synchronous one must go through the
    // proxy only, or the user would be asked twice.
    EXPECT_TRUE(dispatcher.posts().empty());
}

// The value handed to the caller and the value left in the store are kept apart because they
// differ for an unusable reply: the caller gets "Prompt" while the store stays "<unset>".
struct ReplyCase {
    const char* label;
    boost::shared_ptr<LocalMessage> reply;
    std::string expectedValue;
    std::string expectedStored;
    std::vector<std::string> lines;
};

TEST_F(SyncRequestTest, RepliesDecideOnlyThePolicyAskedAbout)
{
    // The first row shows that message type and target are ignored and the payload alone counts.
    // Of the unusable replies, a wrong policy name and a missing reply are logged, while a missing
    // or foreign payload passes without a log line.
    const ReplyCase cases[] = {
        {"any type and target",
         messageFromUserInterface("Whatever", "nowhere",
                                  boost::shared_ptr<ISerializable>(new PolicyEntityPayload(policyName, "", "Deny"))),
         "Deny",
         "Deny",
         {}},
        {"Prompt stored", makeConsentResponse(policyName, "Prompt"), "Prompt", "Prompt", {}},
        {"empty value stored", makeConsentResponse(policyName, ""), "", "", {}},
        {"another policy",
         makeConsentResponse("UsageStatistics", "Allow"),
         "Prompt",
         "<unset>",
         {"CONSENTRY: ERROR: Consent response names another policy."}},
        {"no payload", messageFromUserInterface("PolicyConsentResponse", "x", nullptr), "Prompt", "<unset>", {}},
        {"payload of another class",
         messageFromUserInterface("PolicyConsentResponse", "x", boost::shared_ptr<ISerializable>(new OtherPayload())),
         "Prompt",
         "<unset>",
         {}},
        {"no reply at all",
         boost::shared_ptr<LocalMessage>(),
         "Prompt",
         "<unset>",
         {"CONSENTRY: ERROR: No consent response received."}},
    };
    for (const ReplyCase& row : cases) {
        SCOPED_TRACE(row.label);
        // A value left by the previous row, such as "Deny" from the first, would be returned at
        // once and the new reply would never be fetched. The log is emptied for the same reason:
        // its lines accumulate.
        store.erase("Policies/AutomaticUpdates");
        serviceLogger().clear();
        replyWith(row.reply);
        EXPECT_EQ(requestAndWait(), row.expectedValue);
        EXPECT_EQ(policy(policyName), row.expectedStored);
        EXPECT_EQ(policy("UsageStatistics"), "<unset>");
        EXPECT_THAT(logged(), ::testing::ElementsAreArray(row.lines));
    }
}

TEST_F(SyncRequestTest, ReplyNamingAnotherPolicyLeavesThatPolicysMarkAlone)
{
    writeMessage("UsageStatistics", "text");
    // This marks the second policy as pending. Had the stray "Allow" below been applied and the
    // mark removed, the later "Deny" would not be the value found in the store.
    ASSERT_EQ(service->requestPolicyValue("UsageStatistics"), 0);
    replyWith(makeConsentResponse("UsageStatistics", "Allow"));
    EXPECT_EQ(requestAndWait(), "Prompt");
    // Still pending, so its own answer is applied.
    service->onMessage(makeConsentResponse("UsageStatistics", "Deny"));
    EXPECT_EQ(policy("UsageStatistics"), "Deny");
}

TEST_F(SyncRequestTest, UnreadableTextSendsNothing)
{
    std::string value;
    // No message file was written for this name. The caller still gets 0 and "Prompt", so only the
    // log tells this failure from a policy left undecided.
    EXPECT_EQ(service->requestAndWaitPolicyValue("NoSuchPolicy", value), 0);
    EXPECT_EQ(value, "Prompt");
    EXPECT_TRUE(proxy.calls().empty());
    EXPECT_THAT(logged(), ElementsAre("CONSENTRY: Could not open message file [" + data.path() +
                                          "locale/en/NoSuchPolicy.msg] for reading.",
                                      "CONSENTRY: Policy message could not be read"));
}

TEST_F(SyncRequestTest, StoreFailuresOnThisRoadReachTheCaller)
{
    replyWith(makeConsentResponse(policyName, "Allow"));
    // A refused write is turned into a log line and "Prompt": the user's "Allow" is not reported
    // to the caller, since it was not kept.
    store.setWriteFault(FakeStore::WriteFault::Refuse);
    EXPECT_EQ(requestAndWait(), "Prompt");
    EXPECT_THAT(logged(), ElementsAre("CONSENTRY: ERROR: Could not set policy value."));

    serviceLogger().clear();
    store.setWriteFault(FakeStore::WriteFault::ThrowStandard, "disk full");
    std::string value;
    // The refused write left the policy undecided, so this request gets as far as writing again.
    // This time the store's exception passes through the service unchanged and nothing is logged.
    EXPECT_THROW(service->requestAndWaitPolicyValue(policyName, value), std::runtime_error);
    EXPECT_THAT(logged(), IsEmpty());
}

TEST_F(SyncRequestTest, ReplyClearsTheMarkOfAnAsynchronousRequestMadeMeanwhile)
{
    // The callback runs inside the outer request, before its reply is handled. The nested request
    // is posted, so the synchronous one in progress does not count as a pending asynchronous one.
    proxy.reply = [this](const FakeProxy::Call&) {
        // While the user decides, another component asks asynchronously.
        EXPECT_EQ(service->requestPolicyValue(policyName), 0);
        EXPECT_EQ(dispatcher.posts().size(), 1u);
        return makeConsentResponse(policyName, "Prompt");
    };
    EXPECT_EQ(requestAndWait(), "Prompt");
    // The mark is gone: the still undecided policy is asked about again.
    EXPECT_EQ(service->requestPolicyValue(policyName), 0);
    EXPECT_EQ(dispatcher.posts().size(), 2u);
}

TEST_F(SyncRequestTest, CallerOnAPendingPolicyWaitsForAStoredDecision)
{
    ASSERT_EQ(service->requestPolicyValue(policyName), 0);
    store.forgetCalls();

    std::atomic<bool> returned{false};
    std::string value;
    // Taken before the thread starts, so the measured time covers the caller's whole wait.
    const auto started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration waited{};
    std::thread caller([&] {
        // The value and the duration are plain variables, which is sound because the test reads
        // them only after join. The flag is atomic because it is read while the thread still runs.
        service->requestAndWaitPolicyValue(policyName, value);
        waited = std::chrono::steady_clock::now() - started;
        returned = true;
    });

    // Once the caller is in its wait (its second read of the policy), an
    // answer of "Prompt" removes the mark without a decision: the caller goes
    // on waiting.
    while (store.keysRead().size() < 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    service->onMessage(makeConsentResponse(policyName, "Prompt"));
    // Three more of its 100 ms reads, and it still waits.
    while (store.keysRead().size() < 5) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Reads two to five have three pauses of 100 ms between them, which is also where the lower
    // bound of 300 ms further down comes from.
    EXPECT_FALSE(returned.load());

    // The decision is put straight into the store without a message to the service, so only the
    // caller's own polling can notice it.
    store.put("Policies/AutomaticUpdates", "Deny");
    caller.join();
    EXPECT_EQ(value, "Deny");
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_TRUE(proxy.calls().empty());
    for (const std::string& key : store.keysRead()) {
        EXPECT_EQ(key, "Policies/AutomaticUpdates");
    }
}

TEST_F(SyncRequestTest, CallerOnAPendingPolicyWaitsOnePauseEvenWhenDecidedAtOnce)
{
    ASSERT_EQ(service->requestPolicyValue(policyName), 0);
    // Decided by the time the caller's first read in the wait happens: the
    // store says "Prompt" once more (the caller's first look), then "Allow".
    struct DecidingStore : FakeStore {
        std::atomic<int> policyReads{0};
        int getValue(const std::string& key, std::string& value, int flags) override
        {
            // Read one falls through and finds the policy undecided. Read two stores "Allow"
            // before the base class looks it up, so that same read already returns it. Other keys
            // do not advance the counter.
            if (key == "Policies/AutomaticUpdates" && ++policyReads == 2) {
                put(key, "Allow");
            }
            return FakeStore::getValue(key, value, flags);
        }
    } decidingStore;
    // Declared after the store it points to, so it is destroyed first and never refers to a dead
    // object.
    consentry::hostkit::ScopedConfigurationManager install(&decidingStore);

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(requestAndWait(), "Allow");
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
}

TEST_F(SyncRequestTest, WaitIsABoostInterruptionPoint)
{
    ASSERT_EQ(service->requestPolicyValue(policyName), 0);
    std::atomic<bool> interrupted{false};
    // A Boost thread is needed because a standard one has no interrupt(). The exception is caught
    // inside the thread function to record it, as Boost would otherwise end the thread quietly.
    boost::thread caller([&] {
        std::string value;
        try {
            service->requestAndWaitPolicyValue(policyName, value);
        } catch (const boost::thread_interrupted&) {
            interrupted = true;
        }
    });
    // No handshake is needed: an interruption requested early stays pending until the thread
    // reaches an interruption point. The policy is never decided here, so without such a point in
    // the wait the join would not return.
    caller.interrupt();
    caller.join();
    EXPECT_TRUE(interrupted.load());
}

}  // namespace
}  // namespace testing_host
