// The administrator's policies: which files count, which are left out and
// why, which value wins, and a folder that changes under a running host.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>

#include "HostDoubles.h"
#include "TempDirectory.h"
#include "consentry/engine/ManagedPolicies.h"

namespace {

using consentry::engine::ManagedPolicies;
using ::testing::HasSubstr;
using testing_host::TempDirectory;

// Another user than the one running the test, for files that must not
// count; only root can make files of another user.
constexpr uid_t otherUser = 65534;

struct FileCase {
    const char* label;
    const char* name;
    std::string content;
    mode_t mode;
    bool otherOwner;                             // owned by another user (root only)
    const char* logged;                          // what the log says of it ("" for nothing)
    std::map<std::string, std::string> applied;  // what the folder then holds
};

class ManagedPoliciesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testing_host::processLogger().clear();
        ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
    }
    std::string managed() const { return folder.path() + "managed/"; }
    std::string logged() const
    {
        std::string all;
        for (const std::string& line : testing_host::processLogger().lines()) {
            all += line + "\n";
        }
        return all;
    }
    TempDirectory folder;
};

TEST_F(ManagedPoliciesTest, OnlyFilesThatCanBeTrustedCount)
{
    const std::string trusted = R"({"UsageStatistics": "Deny"})";
    const FileCase cases[] = {
        {"a trusted file", "10-site.json", trusted, 0644, false, "", {{"UsageStatistics", "Deny"}}},
        {"writable by its group", "10-site.json", trusted, 0664, false, "writable by others than its owner", {}},
        {"writable by anyone", "10-site.json", trusted, 0646, false, "writable by others than its owner", {}},
        {"owned by another user", "10-site.json", trusted, 0644, true, "neither root nor the folder's owner", {}},
        {"malformed",
         "10-site.json",
         "{\"UsageStatistics\": \"Deny\",\n  oops}",
         0644,
         false,
         "not valid JSON at line 2, column",
         {}},
        {"not an object", "10-site.json", R"(["UsageStatistics"])", 0644, false, "not a JSON object", {}},
        {"a managed Prompt",
         "10-site.json",
         R"({"UsageStatistics": "Prompt", "CrashReports": "Allow"})",
         0644,
         false,
         "'UsageStatistics' is ignored",
         {{"CrashReports", "Allow"}}},
        {"an empty value", "10-site.json", R"({"UsageStatistics": ""})", 0644, false, "is ignored", {}},
        {"a value that is no string", "10-site.json", R"({"UsageStatistics": true})", 0644, false, "not a string", {}},
        {"not a .json file", "10-site.conf", trusted, 0644, false, "", {}},
    };
    for (const FileCase& row : cases) {
        SCOPED_TRACE(row.label);
        if (row.otherOwner && geteuid() != 0) {
            continue;  // only root can give a file away
        }
        testing_host::processLogger().clear();
        std::filesystem::remove_all(managed());
        ASSERT_TRUE(std::filesystem::create_directory(managed()));
        ASSERT_EQ(chmod(managed().c_str(), 0755), 0);
        folder.write(std::string("managed/") + row.name, row.content);
        const std::string file = managed() + row.name;
        ASSERT_EQ(chmod(file.c_str(), row.mode), 0);
        if (row.otherOwner) {
            ASSERT_EQ(chown(file.c_str(), otherUser, otherUser), 0);
        }
        ManagedPolicies policies(managed(), ManagedPolicies::Folder::NamedByHost);
        EXPECT_EQ(policies.values(), row.applied);
        if (*row.logged != '\0') {
            EXPECT_THAT(logged(), HasSubstr(file));
            EXPECT_THAT(logged(), HasSubstr(row.logged));
        } else {
            EXPECT_EQ(logged(), "");
        }
    }
}

TEST_F(ManagedPoliciesTest, FoldersLinksAndConflicts)
{
    ASSERT_TRUE(std::filesystem::create_directory(managed()));
    ASSERT_EQ(chmod(managed().c_str(), 0755), 0);
    folder.write("managed/10-site.json", R"({"UsageStatistics": "Deny", "CrashReports": "Allow"})");
    folder.write("managed/20-team.json", R"({"UsageStatistics": "Allow"})");
    // A link counts as what it leads to: a trusted file outside, yes; one
    // that others may write, no.
    folder.write("elsewhere.json", R"({"AutomaticUpdates": "Allow"})");
    folder.write("open.json", R"({"Telemetry": "Allow"})");
    ASSERT_EQ(chmod((folder.path() + "open.json").c_str(), 0666), 0);
    ASSERT_EQ(symlink((folder.path() + "elsewhere.json").c_str(), (managed() + "30-link.json").c_str()), 0);
    ASSERT_EQ(symlink((folder.path() + "open.json").c_str(), (managed() + "40-open-link.json").c_str()), 0);
    {
        ManagedPolicies policies(managed(), ManagedPolicies::Folder::NamedByHost);
        const std::map<std::string, std::string> expected{
            {"AutomaticUpdates", "Allow"}, {"CrashReports", "Allow"}, {"UsageStatistics", "Allow"}};
        EXPECT_EQ(policies.values(), expected);
        EXPECT_THAT(logged(), HasSubstr("'UsageStatistics' is set by " + managed() + "10-site.json and by " +
                                        managed() + "20-team.json; " + managed() + "20-team.json's value applies"));
        EXPECT_THAT(logged(), HasSubstr(managed() + "40-open-link.json is ignored: writable by others"));
        std::string value;
        EXPECT_TRUE(policies.valueOf("UsageStatistics", value));
        EXPECT_EQ(value, "Allow");
        EXPECT_FALSE(policies.valueOf("Telemetry", value));
    }
    // A folder that others may write counts for nothing.
    testing_host::processLogger().clear();
    ASSERT_EQ(chmod(managed().c_str(), 0777), 0);
    {
        ManagedPolicies policies(managed(), ManagedPolicies::Folder::NamedByHost);
        EXPECT_TRUE(policies.values().empty());
        EXPECT_THAT(logged(), HasSubstr("writable by others than its owner"));
    }
    ASSERT_EQ(chmod(managed().c_str(), 0755), 0);
    // The machine's folder takes root's files only: a folder and files of
    // another user count only where the host named that folder itself.
    if (geteuid() == 0) {
        for (const auto& entry : std::filesystem::directory_iterator(managed())) {
            lchown(entry.path().c_str(), otherUser, otherUser);
        }
        ASSERT_EQ(chown(managed().c_str(), otherUser, otherUser), 0);
        ManagedPolicies named(managed(), ManagedPolicies::Folder::NamedByHost);
        EXPECT_EQ(named.values().count("UsageStatistics"), 1u);
        testing_host::processLogger().clear();
        ManagedPolicies system(managed(), ManagedPolicies::Folder::System);
        EXPECT_EQ(system.values().count("UsageStatistics"), 0u);
        EXPECT_THAT(logged(), HasSubstr("not root"));
    }
}

TEST_F(ManagedPoliciesTest, ARunningHostHearsOfEveryChangeOfTheFolder)
{
    // Made after the watching began, changed, then removed.
    ManagedPolicies policies(managed(), ManagedPolicies::Folder::NamedByHost);
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, std::optional<std::string>>> heard;
    policies.addListener([&](const std::string& name, const std::optional<std::string>& value) {
        std::lock_guard<std::mutex> lock(mutex);
        heard.emplace_back(name, value);
        changed.notify_all();
    });
    // Until the folder holds `value` for the policy (none: not at all).
    const auto hears = [&](const std::optional<std::string>& value) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10),
                                [&] { return !heard.empty() && heard.back().second == value; });
    };
    ASSERT_TRUE(std::filesystem::create_directory(managed()));
    ASSERT_EQ(chmod(managed().c_str(), 0755), 0);
    folder.write("managed/site.json", R"({"UsageStatistics": "Deny"})");
    ASSERT_TRUE(hears("Deny"));
    folder.write("managed/site.json", R"({"UsageStatistics": "Allow"})");
    ASSERT_TRUE(hears("Allow"));
    std::filesystem::remove(managed() + "site.json");
    ASSERT_TRUE(hears(std::nullopt));
    std::lock_guard<std::mutex> lock(mutex);
    using Change = std::pair<std::string, std::optional<std::string>>;
    EXPECT_EQ(heard,
              (std::vector<Change>{
                  {"UsageStatistics", "Deny"}, {"UsageStatistics", "Allow"}, {"UsageStatistics", std::nullopt}}));
}

}  // namespace
