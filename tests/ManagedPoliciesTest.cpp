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
        {"writable by its group", "10-site.json", trusted, 0664, false, "writable by group or others", {}},
        {"writable by anyone", "10-site.json", trusted, 0646, false, "writable by group or others", {}},
        {"owned by another user", "10-site.json", trusted, 0644, true, "neither root nor you", {}},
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
        EXPECT_THAT(logged(), HasSubstr(managed() + "40-open-link.json is ignored: writable by group or others"));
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
        EXPECT_THAT(logged(), HasSubstr("writable by group or others"));
    }
    ASSERT_EQ(chmod(managed().c_str(), 0755), 0);
    // Names that are not policy names decide nothing.
    testing_host::processLogger().clear();
    folder.write("managed/50-odd.json", R"({"a//b": "Allow", "../x": "Allow", "Fine": "Deny"})");
    {
        ManagedPolicies policies(managed(), ManagedPolicies::Folder::NamedByHost);
        EXPECT_EQ(policies.values().count("a//b") + policies.values().count("../x"), 0u);
        EXPECT_EQ(policies.values().count("Fine"), 1u);
        EXPECT_THAT(logged(), HasSubstr("'a//b' is ignored: not a policy name"));
        EXPECT_THAT(logged(), HasSubstr("'../x' is ignored: not a policy name"));
    }
}

// What another user made decides nothing for the person running the host,
// whichever way it is reached: a folder of theirs, a link of the person's
// that leads into one, or a folder of the person's that theirs holds.
TEST_F(ManagedPoliciesTest, AnotherUsersFolderDecidesNothing)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root can make files of another user";
    }
    const std::string theirs = folder.path() + "theirs/";
    const std::string sticky = folder.path() + "shared/";
    ASSERT_TRUE(std::filesystem::create_directories(theirs + "managed"));
    ASSERT_TRUE(std::filesystem::create_directories(sticky + "mine"));
    folder.write("theirs/managed/10-site.json", R"({"UsageStatistics": "Allow"})");
    folder.write("shared/mine/10-site.json", R"({"UsageStatistics": "Allow"})");
    for (const std::string& path : {theirs, theirs + "managed", theirs + "managed/10-site.json"}) {
        ASSERT_EQ(chown(path.c_str(), otherUser, otherUser), 0);
    }
    // A folder like /tmp: anyone may add to it, nobody may take what is not theirs.
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    ASSERT_EQ(symlink((theirs + "managed").c_str(), (folder.path() + "my-link").c_str()), 0);
    ASSERT_EQ(symlink((sticky + "mine").c_str(), (sticky + "their-link").c_str()), 0);
    ASSERT_EQ(lchown((sticky + "their-link").c_str(), otherUser, otherUser), 0);
    struct Row {
        const char* label;
        std::string folder;
        std::string named;  // the folder or link the log names as the cause
        bool counts;
    };
    const Row rows[] = {
        {"their folder", theirs + "managed", theirs.substr(0, theirs.size() - 1), false},
        {"the person's link to their folder", folder.path() + "my-link", theirs.substr(0, theirs.size() - 1), false},
        {"the person's folder in a sticky folder", sticky + "mine", "", true},
        {"their link in a sticky folder", sticky + "their-link", sticky + "their-link", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        testing_host::processLogger().clear();
        ManagedPolicies policies(row.folder, ManagedPolicies::Folder::NamedByHost);
        EXPECT_EQ(policies.values().count("UsageStatistics"), row.counts ? 1u : 0u);
        if (!row.counts) {
            EXPECT_THAT(logged(), HasSubstr(row.named + " is "));
            EXPECT_THAT(logged(), HasSubstr("owned by user 65534, neither root nor you (user 0)"));
        }
    }
    // The machine's folder takes root's alone.
    testing_host::processLogger().clear();
    ASSERT_EQ(chown((sticky + "mine").c_str(), otherUser, otherUser), 0);
    ManagedPolicies system(sticky + "mine", ManagedPolicies::Folder::System);
    EXPECT_TRUE(system.values().empty());
    EXPECT_THAT(logged(), HasSubstr("owned by user 65534, not root"));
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
