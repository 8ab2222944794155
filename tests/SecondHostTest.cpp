// A host after another in one process: the first stops hostkit's
// dispatcher as a host does when it ends; the second starts it again and is
// asked and answered on both roads. Its own process: the service is made
// once and subscribes once.
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "Consentry.h"
#include "ForwardingLedger.h"
#include "TempDirectory.h"
#include "consentry/engine/ConsentReceipts.h"
#include "consentry/engine/ConsentStore.h"
#include "consentry/engine/ConsoleUserInterface.h"
#include "consentry/engine/ReceiptLedger.h"
#include "consentry/hostkit/HostKit.h"
#include "consentry/hostkit/ThreadPoolDispatcher.h"
#include "consentry/sqlitestore/SqliteConfigurationManager.h"

namespace {

using consentry::engine::Status;

// One host: an in-memory store, the engine over it, and a console that
// answers every request with `answer`, telling `failures` what it could not
// do. Its end stops hostkit's dispatcher, as a host's does.
struct TestHost {
    TestHost(const std::string& texts, const std::string& answer, bool receiptsRefused,
             std::vector<std::string>& failures)
        : refusing(decisions),
          receipts(receiptsRefused ? static_cast<consentry::engine::ReceiptLedger&>(refusing) : decisions.ledger(),
                   "test-host", "1"),
          store(decisions, receipts),
          install((store.settings().setDataDirectory(texts), &store)),
          console(input, output, store, receipts, answer,
                  [&failures](const std::string& message) { failures.push_back(message); })
    {}
    ~TestHost() { consentry::hostkit::defaultDispatcher().stop(); }

    consentry::sqlitestore::SqliteConfigurationManager decisions{
        consentry::sqlitestore::SqliteConfigurationManager::InMemory{}};
    testing_host::RefusingLedger refusing;
    consentry::engine::ConsentReceipts receipts;
    consentry::engine::ConsentStore store;
    consentry::hostkit::ScopedConfigurationManager install;
    std::istringstream input;
    std::ostringstream output;
    consentry::engine::ConsoleUserInterface console;
};

// An answer whose receipt cannot be recorded is not sent; the request ends
// undecided all the same, so that nobody waits for it for ever and the
// policy is asked again next time.
TEST(SecondHost, ARequestWhoseReceiptCannotBeRecordedEndsUndecided)
{
    testing_host::TempDirectory texts;
    texts.write("locale/en/Full.msg", "May we, on a full disk?\n");
    consentry::hostkit::defaultDispatcher().start();
    std::vector<std::string> failures;
    {
        TestHost host(texts.path(), "Allow", true, failures);
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            std::string value;
            EXPECT_EQ(Consentry::getInstance()->requestAndWaitPolicyValue("Full", value), 0);
            EXPECT_EQ(value, "Prompt");
        }
    }
    // Asked twice: the first request did not stay outstanding.
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_THAT(failures[0], ::testing::HasSubstr("the disk is full"));
}

TEST(SecondHost, IsAskedAndAnsweredAfterTheFirstHostStopped)
{
    testing_host::TempDirectory texts;
    texts.write("locale/en/Sync.msg", "May we wait for it?\n");
    texts.write("locale/en/Async.msg", "May we ask for it?\n");
    for (const char* answer : {"Allow", "Deny"}) {
        SCOPED_TRACE(answer);
        consentry::hostkit::defaultDispatcher().start();
        std::vector<std::string> failures;
        TestHost host(texts.path(), answer, false, failures);
        consentry::engine::ConsentStore& store = host.store;
        std::string value;
        EXPECT_EQ(Consentry::getInstance()->requestAndWaitPolicyValue("Sync", value), 0);
        EXPECT_EQ(value, answer);
        const auto before = store.writesOf("Async");
        ASSERT_EQ(Consentry::getInstance()->requestPolicyValue("Async"), 0);
        ASSERT_TRUE(store.waitForWrite("Async", before, std::chrono::seconds(10)));
        EXPECT_EQ(Consentry::getInstance()->getPolicyValue("Async", value), 0);
        EXPECT_EQ(value, answer);
        EXPECT_TRUE(failures.empty());
    }
}

}  // namespace
