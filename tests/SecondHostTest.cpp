// A host after another in one process: the first stops hostkit's
// dispatcher as a host does when it ends; the second starts it again and is
// asked and answered on both roads. Its own process: the service is made
// once and subscribes once.
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "Consentry.h"
#include "TempDirectory.h"
#include "consentry/engine/ConsentReceipts.h"
#include "consentry/engine/ConsentStore.h"
#include "consentry/engine/ConsoleUserInterface.h"
#include "consentry/engine/ReceiptLedger.h"
#include "consentry/hostkit/HostKit.h"
#include "consentry/hostkit/ThreadPoolDispatcher.h"
#include "consentry/sqlitestore/SqliteConfigurationManager.h"

namespace {

using consentry::engine::ConsentReceipt;
using consentry::engine::Status;

// The SQLite store's receipts, but no receipt can be appended, as on a full
// disk.
class RefusingLedger : public consentry::engine::ReceiptLedger {
public:
    explicit RefusingLedger(sqlitestore::SqliteConfigurationManager& theStore) : store(theStore) {}
    Status appendReceipt(ConsentReceipt&, const std::string*) override
    {
        return Status(Status::Code::WriteFailed, "the disk is full");
    }
    Status removeValueWithReceipt(const std::string& key, ConsentReceipt& receipt) override
    {
        return store.removeValueWithReceipt(key, receipt);
    }
    Status removeValueSetAtWithReceipt(const std::string& key, std::int64_t setAt, ConsentReceipt& receipt) override
    {
        return store.removeValueSetAtWithReceipt(key, setAt, receipt);
    }
    Status readReceipts(const std::string& policyName, std::vector<ConsentReceipt>& found) override
    {
        return store.readReceipts(policyName, found);
    }
    Status readReceiptsAndTexts(std::vector<ConsentReceipt>& found,
                                std::vector<std::pair<std::string, std::string>>& texts) override
    {
        return store.readReceiptsAndTexts(found, texts);
    }
    Status readConsentText(const std::string& sha256, std::string& bytes) override
    {
        return store.readConsentText(sha256, bytes);
    }

private:
    sqlitestore::SqliteConfigurationManager& store;
};

// An answer whose receipt cannot be recorded is not sent; the request ends
// undecided all the same, so that nobody waits for it for ever and the
// policy is asked again next time.
TEST(SecondHost, ARequestWhoseReceiptCannotBeRecordedEndsUndecided)
{
    testing_host::TempDirectory texts;
    texts.write("locale/en/Full.msg", "May we, on a full disk?\n");
    hostkit::defaultDispatcher().start();
    sqlitestore::SqliteConfigurationManager decisions{sqlitestore::SqliteConfigurationManager::InMemory{}};
    RefusingLedger ledger(decisions);
    consentry::engine::ConsentReceipts receipts(ledger, "full-disk", "1");
    consentry::engine::ConsentStore store(decisions, receipts);
    store.setDataDirectory(texts.path());
    hostkit::ScopedConfigurationManager install(&store);
    std::istringstream input;
    std::ostringstream output;
    std::vector<std::string> failures;
    {
        consentry::engine::ConsoleUserInterface console(
            input, output, store, receipts, std::string("Allow"),
            [&](const std::string& message) { failures.push_back(message); });
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            std::string value;
            EXPECT_EQ(Consentry::getInstance()->requestAndWaitPolicyValue("Full", value), 0);
            EXPECT_EQ(value, "Prompt");
        }
        hostkit::defaultDispatcher().stop();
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
        hostkit::defaultDispatcher().start();
        sqlitestore::SqliteConfigurationManager decisions{sqlitestore::SqliteConfigurationManager::InMemory{}};
        consentry::engine::ConsentReceipts receipts(decisions, "second-host", "1");
        consentry::engine::ConsentStore store(decisions, receipts);
        store.setDataDirectory(texts.path());
        hostkit::ScopedConfigurationManager install(&store);
        std::istringstream input;
        std::ostringstream output;
        std::string failure;
        consentry::engine::ConsoleUserInterface console(input, output, store, receipts, std::string(answer),
                                                        [&](const std::string& message) { failure = message; });

        std::string value;
        EXPECT_EQ(Consentry::getInstance()->requestAndWaitPolicyValue("Sync", value), 0);
        EXPECT_EQ(value, answer);
        const auto before = store.writesOf("Async");
        ASSERT_EQ(Consentry::getInstance()->requestPolicyValue("Async"), 0);
        ASSERT_TRUE(store.waitForWrite("Async", before, std::chrono::seconds(10)));
        EXPECT_EQ(Consentry::getInstance()->getPolicyValue("Async", value), 0);
        EXPECT_EQ(value, answer);
        EXPECT_EQ(failure, "");
        hostkit::defaultDispatcher().stop();
    }
}

}  // namespace
