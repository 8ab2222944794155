// The asynchronous road: requestPolicyValue and the pending mark.
#include <atomic>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>

#include "ServiceFixture.h"

namespace testing_host {
namespace {

// Each test writes a consent text when it needs one, calls requestPolicyValue and compares what
// the fixture's dispatcher, store and log then hold. A return of 0 covers both a request that was
// posted and a call that had nothing to post, so the number of posts has to be checked beside it.
class AsyncRequestTest : public testing_host::ServiceTest {};

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const char* const policyName = "UsageStatistics";

TEST_F(AsyncRequestTest, RequestForAnUndecidedPolicyPostsOneConsentRequestAndMarksItPending)
{
    writeMessage(policyName, "May we collect anonymous usage statistics?");

    EXPECT_EQ(service->requestPolicyValue(policyName), 0);

    // The list is copied here and the reference below points into its first message, so the size
    // is asserted before the index is used.
    const auto posts = dispatcher.posts();
    ASSERT_EQ(posts.size(), 1u);
    const CommonMessageProperties& properties = posts[0]->getProperties();
    EXPECT_EQ(properties.messageType, "GetPolicyConsent");
    EXPECT_EQ(properties.targetTopic, "event://Client/Component/UIManager");
    EXPECT_EQ(properties.senderTopic, "target://Client/Component/Consentry");
    EXPECT_EQ(properties.protocolVersion, 1);
    // Default-constructed properties serve as the yardstick: the service is expected to leave the
    // message id and the flags as they come.
    const CommonMessageProperties defaults;
    EXPECT_EQ(properties.messageId.toString(), defaults.messageId.toString());
    EXPECT_EQ(properties.flags, defaults.flags);
    const auto payload = postedPayload();
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->getPolicyName(), policyName);
    EXPECT_EQ(payload->getMessageText(), "May we collect anonymous usage statistics?");
    EXPECT_EQ(payload->getPolicyValue(), "");
    EXPECT_EQ(payload->getSerializableType(), "PolicyEntity");
    EXPECT_THAT(logged(), IsEmpty());

    // Pending now: a second call reads the policy and nothing else.
    store.forgetCalls();
    // The calls were forgotten just above, so the one key listed below belongs to this second
    // request.
    EXPECT_EQ(service->requestPolicyValue(policyName), 0);
    EXPECT_EQ(dispatcher.posts().size(), 1u);
    EXPECT_THAT(store.keysRead(), ElementsAre("Policies/UsageStatistics"));
    EXPECT_THAT(logged(), IsEmpty());
}

TEST_F(AsyncRequestTest, RequestForADecidedPolicyOnlyReadsIt)
{
    writeMessage(policyName, "text");
    // Case and a trailing blank both matter: "prompt" and "Prompt " count as decisions like any
    // other value, and no consent request goes out.
    for (const std::string value : {"Allow", "", "prompt", "PROMPT", "Prompt "}) {
        SCOPED_TRACE("stored value [" + value + "]");
        store.put("Policies/UsageStatistics", value);
        // Without this the second round would list two reads, its own and the first round's.
        store.forgetCalls();
        EXPECT_EQ(service->requestPolicyValue(policyName), 0);
        EXPECT_THAT(store.keysRead(), ElementsAre("Policies/UsageStatistics"));
        EXPECT_TRUE(dispatcher.posts().empty());
        EXPECT_THAT(logged(), IsEmpty());
    }
}

TEST_F(AsyncRequestTest, RequestWithoutAReadableTextSendsNothingAndRemembersNothing)
{
    // The call still returns 0. The failure shows in the log, first the file that could not be
    // opened and then the consequence.
    EXPECT_EQ(service->requestPolicyValue(policyName), 0);
    EXPECT_THAT(logged(), ElementsAre("CONSENTRY: Could not open message file [" + data.path() +
                                          "locale/en/UsageStatistics.msg] for reading.",
                                      "CONSENTRY: Policy message could not be read"));
    EXPECT_TRUE(dispatcher.posts().empty());

    // Not pending: once the file exists the next call asks.
    writeMessage(policyName, "now readable");
    EXPECT_EQ(service->requestPolicyValue(policyName), 0);
    ASSERT_EQ(dispatcher.posts().size(), 1u);
    EXPECT_EQ(postedPayload()->getMessageText(), "now readable");
}

TEST_F(AsyncRequestTest, RefusedPostIsReportedAndLeavesThePolicyUnmarked)
{
    writeMessage(policyName, "text");
    dispatcher.postResult = 3;
    // The dispatcher's 3 is not passed through; a refused post comes back as 1.
    EXPECT_EQ(service->requestPolicyValue(policyName), 1);
    EXPECT_THAT(logged(), ElementsAre("CONSENTRY: ERROR: Could not post message."));

    dispatcher.postResult = 0;
    EXPECT_EQ(service->requestPolicyValue(policyName), 0);
    // The dispatcher counts attempts, so the refused post and the repeated one make 2. A mark left
    // behind by the refusal would have kept this at 1.
    EXPECT_EQ(dispatcher.posts().size(), 2u);
}

TEST_F(AsyncRequestTest, PostThatThrowsPassesTheExceptionOnAndReleasesTheMark)
{
    writeMessage(policyName, "text");
    dispatcher.onPost = [](const boost::shared_ptr<LocalMessage>&) {
        throw std::runtime_error("bus down");
    };
    EXPECT_THROW(service->requestPolicyValue(policyName), std::runtime_error);
    EXPECT_THAT(logged(), IsEmpty());

    dispatcher.onPost = nullptr;
    EXPECT_EQ(service->requestPolicyValue(policyName), 0);
    // The post that threw is counted too: 1 for it and 1 for the retry, which goes out because the
    // exception took the mark with it.
    EXPECT_EQ(dispatcher.posts().size(), 2u);
}

TEST_F(AsyncRequestTest, AnswerDeliveredBeforePostReturnsFindsItsMark)
{
    writeMessage(policyName, "text");
    // The user-interface component answers "Prompt" at once, on the posting
    // thread, before post() has returned.
    dispatcher.onPost = [this](const boost::shared_ptr<LocalMessage>&) {
        service->onMessage(makeConsentResponse(policyName, "Prompt"));
    };
    // The mark has to be set before post() is called. Set afterwards, it would be missing when the
    // nested onMessage looks for it, and the answer would be dropped as not requested. A lock that
    // onMessage also needs must not be held across post() either, or this call would hang.
    EXPECT_EQ(service->requestPolicyValue(policyName), 0);
    EXPECT_EQ(policy(policyName), "Prompt");
    EXPECT_THAT(logged(), IsEmpty());

    // The answer took the mark, so the still undecided policy is asked again.
    dispatcher.onPost = nullptr;
    EXPECT_EQ(service->requestPolicyValue(policyName), 0);
    EXPECT_EQ(dispatcher.posts().size(), 2u);
}

TEST_F(AsyncRequestTest, ClearingPendingConsentsLetsTheNextRequestAskAgainAndDropsLateAnswers)
{
    writeMessage(policyName, "text");
    ASSERT_EQ(service->requestPolicyValue(policyName), 0);
    // Returns 0 whether a mark was there to clear, as here, or none was left, as in the last call
    // of this test.
    EXPECT_EQ(ConsentryPrivateAccess::clearPendingConsents(), 0);

    service->onMessage(makeConsentResponse(policyName, "Allow"));
    // The late answer is logged and dropped without a write, so a cleared request cannot decide
    // the policy afterwards.
    EXPECT_EQ(policy(policyName), "<unset>");
    EXPECT_THAT(logged(),
                ElementsAre("CONSENTRY: ERROR: Ignoring consent response for a policy that was not requested."));

    EXPECT_EQ(service->requestPolicyValue(policyName), 0);
    EXPECT_EQ(dispatcher.posts().size(), 2u);
    EXPECT_EQ(ConsentryPrivateAccess::clearPendingConsents(), 0);
    EXPECT_EQ(ConsentryPrivateAccess::clearPendingConsents(), 0);
}

TEST_F(AsyncRequestTest, PendingMarksAreExactNames)
{
    for (const std::string name : {"Policy", "policy", "Policy ", ""}) {
        writeMessage(name, "text");
    }
    for (const std::string name : {"Policy", "policy", "Policy ", ""}) {
        EXPECT_EQ(service->requestPolicyValue(name), 0);
    }
    // Four names give four posts. If marks were compared without case or with blanks trimmed,
    // "policy" and "Policy " would find the mark of "Policy" and the count would fall short.
    EXPECT_EQ(dispatcher.posts().size(), 4u);
}

TEST_F(AsyncRequestTest, OverlappingRequestsForOnePolicySendOneRequest)
{
    writeMessage(policyName, "text");
    constexpr int callers = 16;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i) {
        threads.emplace_back([&] {
            ++ready;
            // Holds every thread until all 16 have started, so that the calls really overlap
            // instead of running one after another.
            while (ready.load() < callers) {
                std::this_thread::yield();
            }
            // The callers that find the mark already set get 0 as well; they cannot tell from the
            // result that another thread posted.
            EXPECT_EQ(service->requestPolicyValue(policyName), 0);
        });
    }
    // The threads use this function's locals by reference, so they are joined before the results
    // are read and the locals go.
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(dispatcher.posts().size(), 1u);
    EXPECT_THAT(logged(), IsEmpty());
}

}  // namespace
}  // namespace testing_host
