// Reading a policy's value from the configuration store.
#include <gmock/gmock.h>

#include "ServiceFixture.h"

namespace testing_host {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct LookupCase {
    const char* label;
    std::string name;
    bool stored;
    std::string storedValue;
    bool readRefused;
    std::string expected;
};

TEST_F(ServiceTest, LookupReadsThePolicyKeyAndMapsAFailedReadToPrompt)
{
    const LookupCase cases[] = {
        {"unset policy", "UsageStatistics", false, "", false, "Prompt"},
        {"decided policy", "UsageStatistics", true, "Allow", false, "Allow"},
        {"empty value is decided", "UsageStatistics", true, "", false, ""},
        {"other letter case is decided", "UsageStatistics", true, "prompt", false, "prompt"},
        {"stored Prompt", "UsageStatistics", true, "Prompt", false, "Prompt"},
        {"refused read", "UsageStatistics", true, "Allow", true, "Prompt"},
        {"empty name reads Policies/", "", true, "root", false, "root"},
        {"slashes kept", "Network/Proxy", true, "Deny", false, "Deny"},
        {"bytes kept", std::string("caf\xc3\xa9 \xff", 7), true, std::string("v\0al", 4), false,
         std::string("v\0al", 4)},
    };
    for (const LookupCase& row : cases) {
        SCOPED_TRACE(row.label);
        FakeStore rowStore;
        hostkit::ScopedConfigurationManager install(&rowStore);
        if (row.stored) {
            rowStore.put("Policies/" + row.name, row.storedValue);
        }
        if (row.readRefused) {
            rowStore.refuseReadsOf("Policies/" + row.name);
        }
        std::string value = "left over from before";
        EXPECT_EQ(service->getPolicyValue(row.name, value), 0);
        EXPECT_EQ(value, row.expected);
        EXPECT_THAT(rowStore.keysRead(), ElementsAre("Policies/" + row.name));
        EXPECT_THAT(logged(), IsEmpty());
    }
}

TEST_F(ServiceTest, LookupSeesEveryWriteAtOnce)
{
    std::string value;
    service->getPolicyValue("CrashReports", value);
    EXPECT_EQ(value, "Prompt");
    store.put("Policies/CrashReports", "Allow");
    service->getPolicyValue("CrashReports", value);
    EXPECT_EQ(value, "Allow");
    store.put("Policies/CrashReports", "Deny");
    service->getPolicyValue("CrashReports", value);
    EXPECT_EQ(value, "Deny");
}

}  // namespace
}  // namespace testing_host
