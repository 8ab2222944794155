// A host after another in one process: the first stops hostkit's
// dispatcher as a host does when it ends; the second starts it again and is
// asked and answered on both roads. Its own process: the service is made
// once and subscribes once.
#include <sstream>
#include <string>

#include <gmock/gmock.h>

#include "Consentry.h"
#include "TempDirectory.h"
#include "consentry/engine/ConsentReceipts.h"
#include "consentry/engine/ConsentStore.h"
#include "consentry/engine/ConsoleUserInterface.h"
#include "consentry/hostkit/HostKit.h"
#include "consentry/hostkit/ThreadPoolDispatcher.h"
#include "consentry/sqlitestore/SqliteConfigurationManager.h"

namespace {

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
