// Nothing has created the service in this process before this test.
#include <new>

#include <gmock/gmock.h>

#include "Consentry.h"
#include "FreshProcess.h"
#include "HostDoubles.h"
#include "consentry/hostkit/HostKit.h"
#include "consentry/hostkit/StderrLogger.h"

namespace {

bool loggerFailsOnce = true;

}  // namespace

// This test process is a host of its own for the logger's accessor: the
// service's reference resolves to this definition, which fails the first
// time it is called.
Logger* Logger::getDefaultInstance()
{
    if (loggerFailsOnce) {
        loggerFailsOnce = false;
        throw std::bad_alloc();
    }
    return &consentry::hostkit::defaultLogger();
}

namespace {

TEST(ConstructionRetryTest, FailedConstructionLeavesNothingAndTheNextCallTriesAgain)
{
    ASSERT_TRUE(testing_host::inAFreshProcess());
    testing_host::RecordingDispatcher dispatcher;
    consentry::hostkit::ScopedDispatcher install(&dispatcher);

    EXPECT_THROW(Consentry::getInstance(), std::bad_alloc);
    EXPECT_TRUE(dispatcher.subscriptions().empty());
    // The sink part was built before the logger was fetched; unwinding ran
    // its destructor, which ends a subscription that never began.
    ASSERT_EQ(dispatcher.unsubscriptions().size(), 1u);
    EXPECT_EQ(dispatcher.unsubscriptions()[0].pattern, "");

    Consentry* created = Consentry::getInstance();
    ASSERT_NE(created, nullptr);
    ASSERT_EQ(dispatcher.subscriptions().size(), 1u);
    EXPECT_EQ(dispatcher.subscriptions()[0].sink, static_cast<IMessageSink*>(created));
    EXPECT_EQ(Consentry::getInstance(), created);
}

}  // namespace
