// A host built against an installed Consentry: reads one policy from
// hostkit's store and one from the SQLite store.
#include <iostream>
#include <string>

#include "Consentry.h"
#include "consentry/hostkit/HostKit.h"
#include "consentry/hostkit/InMemoryConfigurationManager.h"
#include "consentry/sqlitestore/SqliteConfigurationManager.h"

// Reads policies through the service from two stores in turn, and exits with 0 only if the first
// store gave Allow for one and the second gave Deny for the other.
int main()
{
    consentry::hostkit::defaultConfigurationManager().setValue("Policies/UsageStatistics", "Allow", 0);
    std::string usage;
    std::string crashes;
    Consentry::getInstance()->getPolicyValue("UsageStatistics", usage);
    // Nothing here has stored CrashReports yet; this result is only printed, and the exit status
    // rests on the later read.
    Consentry::getInstance()->getPolicyValue("CrashReports", crashes);
    std::cout << "UsageStatistics=" << usage << " CrashReports=" << crashes << std::endl;

    consentry::sqlitestore::SqliteConfigurationManager durable{
        consentry::sqlitestore::SqliteConfigurationManager::InMemory{}};
    durable.setValue("Policies/CrashReports", "Deny", 0);
    // Declared after durable, so it is destroyed first, while the store it points to still exists.
    consentry::hostkit::ScopedConfigurationManager install(&durable);
    Consentry::getInstance()->getPolicyValue("CrashReports", crashes);
    std::cout << "from SQLite: CrashReports=" << crashes << std::endl;
    return usage == "Allow" && crashes == "Deny" ? 0 : 1;
}
