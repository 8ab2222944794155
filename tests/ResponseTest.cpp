// Answers arriving on the bus: which are applied, which are ignored, and
// what a failing store does.
#include <gmock/gmock.h>

#include "ServiceFixture.h"

namespace testing_host {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The store keeps this policy under "Policies/" plus the name, so the tests below look for
// "Policies/CrashReports" there.
const char* const policyName = "CrashReports";
const char* const ownAddress = "target://Client/Component/Consentry";
const char* const notRequestedLine = "CONSENTRY: ERROR: Ignoring consent response for a policy that was not requested.";

// A payload class derived from the one the service knows, defined on this
// side of the library boundary.
class AnnotatedPolicyPayload : public PolicyEntityPayload {
public:
    using PolicyEntityPayload::PolicyEntityPayload;
};

class ResponseTest : public ServiceTest {
protected:
    // Puts the policy into the pending state that an answer needs, then empties the log so that
    // logged() holds just the lines the answer causes. ASSERT_EQ leaves this helper, not the test
    // that called it.
    void requestConsent()
    {
        writeMessage(policyName, "Send crash reports?");
        ASSERT_EQ(service->requestPolicyValue(policyName), 0);
        serviceLogger().clear();
    }

    // Whether the policy still carries its pending mark: a pending policy
    // that reads "Prompt" is not asked about again.
    bool stillPending()
    {
        // This probe is a real request. When the mark is gone and the policy is undecided, it
        // posts again and the policy is pending once more, so a second call would give another
        // result. A decided policy posts nothing either, so use it only while the policy is
        // undecided.
        const std::size_t before = dispatcher.posts().size();
        service->requestPolicyValue(policyName);
        return dispatcher.posts().size() == before;
    }
};

struct IgnoredCase {
    const char* label;
    boost::shared_ptr<LocalMessage> message;
};

TEST_F(ResponseTest, MessagesThatAreNotAnswersChangeNothing)
{
    const auto answer = [](const std::string& value) {
        return boost::shared_ptr<ISerializable>(new PolicyEntityPayload(policyName, "", value));
    };
    // Up to the last row, each message differs in one point (type, target or payload) from one the
    // service applies, so a failing row names the check that let it through. The last row has no
    // message at all.
    const IgnoredCase cases[] = {
        {"type in other letter case", messageFromUserInterface("policyConsentResponse", ownAddress, answer("Allow"))},
        {"a consent request", messageFromUserInterface("GetPolicyConsent", ownAddress, answer("Allow"))},
        {"target with /*",
         messageFromUserInterface("PolicyConsentResponse", "target://Client/Component/Consentry/*", answer("Allow"))},
        {"target with trailing slash",
         messageFromUserInterface("PolicyConsentResponse", "target://Client/Component/Consentry/", answer("Allow"))},
        {"target below",
         messageFromUserInterface("PolicyConsentResponse", "target://Client/Component/Consentry/x", answer("Allow"))},
        {"another component",
         messageFromUserInterface("PolicyConsentResponse", "target://Client/Component/Other", answer("Allow"))},
        {"no payload", messageFromUserInterface("PolicyConsentResponse", ownAddress, nullptr)},
        {"payload of another class", messageFromUserInterface("PolicyConsentResponse", ownAddress,
                                                              boost::shared_ptr<ISerializable>(new OtherPayload()))},
        {"empty handle", boost::shared_ptr<LocalMessage>()},
    };
    // One request serves the whole table, because an ignored message must leave the mark for the
    // next row.
    requestConsent();
    for (const IgnoredCase& row : cases) {
        SCOPED_TRACE(row.label);
        service->onMessage(row.message);
        EXPECT_TRUE(store.writes().empty());
        EXPECT_THAT(logged(), IsEmpty());
        EXPECT_TRUE(stillPending());
    }
}

TEST_F(ResponseTest, AnswerToARequestIsStoredAsCarriedAndClearsTheMark)
{
    // "prompt" counts as a decision because the comparison with "Prompt" minds case. The length 3
    // keeps the NUL inside the last value, which would otherwise end at "a".
    for (const std::string& value : std::vector<std::string>{"Allow", "", "Prompt", "prompt", std::string("a\0b", 3)}) {
        SCOPED_TRACE("value [" + value + "]");
        requestConsent();
        service->onMessage(makeConsentResponse(policyName, value));
        EXPECT_EQ(policy(policyName), value);
        EXPECT_THAT(logged(), IsEmpty());
        std::string read;
        service->getPolicyValue(policyName, read);
        EXPECT_EQ(read, value);
        // No mark is left: the next request asks again if still undecided.
        const std::size_t before = dispatcher.posts().size();
        service->requestPolicyValue(policyName);
        // After "Prompt" the policy is still undecided and unmarked, so one more request goes out.
        // After "Allow", or even "", it is decided and the count stays.
        EXPECT_EQ(dispatcher.posts().size(), before + (value == "Prompt" ? 1 : 0));
        // Back to undecided and unmarked. With "Allow" left in the store, the next round's request
        // would set no mark and its answer would be ignored.
        store.erase("Policies/CrashReports");
        ConsentryPrivateAccess::clearPendingConsents();
    }
}

TEST_F(ResponseTest, PayloadOfADerivedClassBuiltOutsideTheLibraryIsApplied)
{
    requestConsent();
    service->onMessage(
        messageFromUserInterface("PolicyConsentResponse", ownAddress,
                                 boost::shared_ptr<ISerializable>(new AnnotatedPolicyPayload(policyName, "", "Deny"))));
    EXPECT_EQ(policy(policyName), "Deny");
}

TEST_F(ResponseTest, AnswerForAPolicyNobodyAskedAboutIsIgnored)
{
    // No request came first, so there is no mark. Unlike the malformed messages above, this
    // well-formed answer is logged when it is dropped.
    service->onMessage(makeConsentResponse("AutomaticUpdates", "Allow"));
    EXPECT_TRUE(store.writes().empty());
    EXPECT_THAT(logged(), ElementsAre(notRequestedLine));
}

TEST_F(ResponseTest, AnswerDeliveredTwiceIsStoredOnce)
{
    requestConsent();
    service->onMessage(makeConsentResponse(policyName, "Allow"));
    // The second answer carries another value, so that an overwrite would show. The first one used
    // up the mark, which makes this one an answer nobody asked for.
    service->onMessage(makeConsentResponse(policyName, "Deny"));
    EXPECT_THAT(store.writes(),
                ElementsAre(std::make_pair(std::string("Policies/CrashReports"), std::string("Allow"))));
    EXPECT_THAT(logged(), ElementsAre(notRequestedLine));
}

struct StoreFaultCase {
    const char* label;
    FakeStore::WriteFault fault;
    std::vector<std::string> lines;
};

TEST_F(ResponseTest, StoreFailuresAreLoggedAndKeptFromTheDispatcher)
{
    const StoreFaultCase cases[] = {
        {"refused write", FakeStore::WriteFault::Refuse, {"CONSENTRY: ERROR: Could not set policy value."}},
        {"standard exception",
         FakeStore::WriteFault::ThrowStandard,
         {"CONSENTRY: Exception caught.", "disk full: /var/lib/config"}},
        {"other exception", FakeStore::WriteFault::ThrowOther, {"CONSENTRY: Unknown exception caught."}},
    };
    for (const StoreFaultCase& row : cases) {
        SCOPED_TRACE(row.label);
        // The fault is lifted first so that the request is prepared on a working store. The mark
        // is cleared because stillPending() at the end of the previous row asked again and set a
        // new one.
        store.setWriteFault(FakeStore::WriteFault::None);
        ConsentryPrivateAccess::clearPendingConsents();
        requestConsent();
        // The text is what the standard exception carries, and it comes back as that row's second
        // log line.
        store.setWriteFault(row.fault, "disk full: /var/lib/config");
        EXPECT_NO_THROW(service->onMessage(makeConsentResponse(policyName, "Allow")));
        EXPECT_THAT(logged(), ::testing::ElementsAreArray(row.lines));
        EXPECT_EQ(policy(policyName), "<unset>");
        // The mark went before the write, so the policy is asked about again.
        EXPECT_FALSE(stillPending());
    }
}

}  // namespace
}  // namespace testing_host
