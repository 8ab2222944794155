// Reading a policy's value from the configuration store.
#include <gmock/gmock.h>

#include "ServiceFixture.h"

namespace testing_host {
namespace {

// Each test puts values under "Policies/" plus a policy name in a fake store, asks the service for
// that policy and checks the value handed back. The table test covers single lookups, each on a
// new store; the others cover a lookup nested inside a store read and writes made between lookups.
class LookupTest : public testing_host::ServiceTest {};

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct LookupCase {
    const char* label;
    std::string name;
    bool stored;
    std::string storedValue;
    // The read fails although a value is stored, so a row with "Allow" in the store still expects
    // "Prompt".
    bool readRefused;
    std::string expected;
};

TEST_F(LookupTest, LookupReadsThePolicyKeyAndMapsAFailedReadToPrompt)
{
    // Row order matters: all rows share one service, so "Ads" straight after the 300-byte name
    // would show leftovers of the longer key.
    const LookupCase cases[] = {
        {"unset policy", "UsageStatistics", false, "", false, "Prompt"},
        {"decided policy", "UsageStatistics", true, "Allow", false, "Allow"},
        {"empty value is decided", "UsageStatistics", true, "", false, ""},
        {"other letter case is decided", "UsageStatistics", true, "prompt", false, "prompt"},
        {"stored Prompt", "UsageStatistics", true, "Prompt", false, "Prompt"},
        {"refused read", "UsageStatistics", true, "Allow", true, "Prompt"},
        {"empty name reads Policies/", "", true, "root", false, "root"},
        {"long name", std::string(300, 'n'), true, "Allow", false, "Allow"},
        {"short name after a long one", "Ads", true, "Deny", false, "Deny"},
        {"slashes kept", "Network/Proxy", true, "Deny", false, "Deny"},
        {"bytes kept", std::string("caf\xc3\xa9 \xff", 7), true, std::string("v\0al", 4), false,
         std::string("v\0al", 4)},
    };
    for (const LookupCase& row : cases) {
        SCOPED_TRACE(row.label);
        FakeStore rowStore;
        consentry::hostkit::ScopedConfigurationManager install(&rowStore);
        if (row.stored) {
            rowStore.put("Policies/" + row.name, row.storedValue);
        }
        if (row.readRefused) {
            rowStore.refuseReadsOf("Policies/" + row.name);
        }
        // Filled beforehand so that a lookup which leaves its output untouched fails, even where
        // the expected value is empty.
        std::string value = "left over from before";
        EXPECT_EQ(service->getPolicyValue(row.name, value), 0);
        EXPECT_EQ(value, row.expected);
        // Exactly one read per lookup; the store is new for each row, so no earlier keys appear
        // here.
        EXPECT_THAT(rowStore.keysRead(), ElementsAre("Policies/" + row.name));
        EXPECT_THAT(logged(), IsEmpty());
    }
}

// Reads another policy through the service from inside a read, as a store
// with hooks of its own might.
class ReenteringStore : public FakeStore {
public:
    int getValue(const std::string& key, std::string& value, int flags) override
    {
        // Only the outer key triggers the nested lookup. That lookup comes back into this method
        // with the inner key and falls through, which ends the recursion.
        if (key == "Policies/OuterPolicyName") {
            Consentry::getInstance()->getPolicyValue("InnerPolicyName", innerValue);
        }
        return FakeStore::getValue(key, value, flags);
    }
    std::string innerValue;
};

TEST_F(LookupTest, LookupFromInsideAStoreReadKeepsBothKeys)
{
    ReenteringStore reentering;
    consentry::hostkit::ScopedConfigurationManager install(&reentering);
    reentering.put("Policies/OuterPolicyName", "Allow");
    reentering.put("Policies/InnerPolicyName", "Deny");
    std::string value;
    service->getPolicyValue("OuterPolicyName", value);
    EXPECT_EQ(value, "Allow");
    EXPECT_EQ(reentering.innerValue, "Deny");
    // The inner key comes first because the nested lookup finishes before the outer read reaches
    // FakeStore::getValue.
    EXPECT_THAT(reentering.keysRead(), ElementsAre("Policies/InnerPolicyName", "Policies/OuterPolicyName"));
}

TEST_F(LookupTest, LookupSeesEveryWriteAtOnce)
{
    std::string value;
    service->getPolicyValue("CrashReports", value);
    EXPECT_EQ(value, "Prompt");
    store.put("Policies/CrashReports", "Allow");
    service->getPolicyValue("CrashReports", value);
    EXPECT_EQ(value, "Allow");
    // Overwriting a value that was already read catches a lookup that remembers found values; the
    // first write catches one that remembers only the missing value.
    store.put("Policies/CrashReports", "Deny");
    service->getPolicyValue("CrashReports", value);
    EXPECT_EQ(value, "Deny");
}

}  // namespace
}  // namespace testing_host
