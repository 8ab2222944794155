// What an answer stands for (the consent text it answers, a grant for this
// time) reaches the write of that answer and no other write: each request is
// read as its own answer, and an answer that was never sent stands for
// nothing.
#include <string>

#include <gtest/gtest.h>

#include "BusHelpers.h"
#include "ConsentProtocol.h"
#include "ForwardingLedger.h"
#include "PolicyEntityPayload.h"
#include "consentry/engine/ConsentLabels.h"
#include "consentry/engine/ConsentReceipts.h"
#include "consentry/engine/ConsentRequests.h"
#include "consentry/engine/ConsentStore.h"
#include "consentry/hostkit/HostKit.h"
#include "consentry/hostkit/ThreadPoolDispatcher.h"
#include "consentry/sqlitestore/SqliteConfigurationManager.h"

namespace {

using consentry::engine::ConsentStore;
using consentry::engine::onceChoice;
using consentry::engine::PolicySource;
using consentry::engine::Status;

boost::shared_ptr<LocalMessage> requestOf(const std::string& policyName)
{
    return consentry::makeMessage(
        consentry::protocol::consentRequest, consentry::protocol::serviceTopic, consentry::protocol::userInterfaceTopic,
        boost::shared_ptr<ISerializable>(new PolicyEntityPayload(policyName, "May we use the camera?\n", "")));
}

class AnswerTest : public ::testing::Test {
protected:
    AnswerTest()
    {
        consentry::hostkit::defaultDispatcher().start();
        EXPECT_TRUE(store.settings().setChoices({"Yes", "No"}).ok());
        store.settings().setPolicySettings("Camera", ConsentStore::PolicySettings().setOfferOnce());
    }
    ~AnswerTest() override { consentry::hostkit::defaultDispatcher().stop(); }

    bool kept(const std::string& policyName)
    {
        std::string value;
        return decisions.readValue(consentry::protocol::policyKey(policyName), value).ok();
    }
    PolicySource sourceOf(const std::string& policyName)
    {
        std::string value;
        return store.sourceOf(policyName, value);
    }

    consentry::sqlitestore::SqliteConfigurationManager decisions{
        consentry::sqlitestore::SqliteConfigurationManager::InMemory{}};
    testing_host::RefusingLedger refusing{decisions};
    consentry::engine::ConsentReceipts receipts{decisions.ledger(), "answer-test", "1"};
    ConsentStore store{decisions, receipts};
};

// Two requests of a policy out at once (two components of the process), one
// answered for this time and one for good: the writes of their answers are
// each read as their own, in the order given.
TEST_F(AnswerTest, EachOfTwoRequestsOfAPolicyIsReadAsItsOwnAnswer)
{
    const auto forNow = requestOf("Camera");
    const auto forGood = requestOf("Camera");
    EXPECT_EQ(store.expectAnswer(*forNow, onceChoice), "Yes");
    EXPECT_EQ(store.expectAnswer(*forGood, "Yes"), "Yes");

    ASSERT_EQ(store.setValue("Policies/Camera", "Yes", 0), 0);
    EXPECT_FALSE(kept("Camera"));
    EXPECT_EQ(sourceOf("Camera"), PolicySource::ThisTime);

    ASSERT_EQ(store.setValue("Policies/Camera", "Yes", 0), 0);
    EXPECT_TRUE(kept("Camera"));
}

// A grant for this time whose receipt could not be recorded was never sent:
// the next write of the same value (the person's settings, another request)
// is a decision of its own, kept.
TEST_F(AnswerTest, AnAnswerThatWasNeverSentStandsForNoLaterWrite)
{
    consentry::engine::ConsentReceipts failing(refusing, "answer-test", "1");
    const auto request = requestOf("Camera");
    const Status answered =
        consentry::engine::answerConsentRequest(store, failing, *request, onceChoice, {"Yes", "No", onceChoice},
                                                consentry::engine::ConsentLabels(), "dialog", "en");
    EXPECT_EQ(answered.code(), Status::Code::WriteFailed);

    ASSERT_EQ(store.setValue("Policies/Camera", "Yes", 0), 0);
    EXPECT_TRUE(kept("Camera"));
    EXPECT_EQ(sourceOf("Camera"), PolicySource::Person);
}

// A write that answers no request is only a write, whatever was answered
// for other values or policies.
TEST_F(AnswerTest, AWriteOfAnotherValueOrPolicyTakesNoAnswer)
{
    const auto request = requestOf("Camera");
    EXPECT_EQ(store.expectAnswer(*request, onceChoice), "Yes");
    ASSERT_EQ(store.setValue("Policies/Camera", "No", 0), 0);
    EXPECT_TRUE(kept("Camera"));
    ASSERT_EQ(store.setValue("Policies/Camera", "Yes", 0), 0);
    EXPECT_EQ(sourceOf("Camera"), PolicySource::ThisTime);
}

}  // namespace
