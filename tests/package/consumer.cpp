// A host built against an installed Consentry: reads one policy.
#include <iostream>
#include <string>

#include "Consentry.h"
#include "HostKit.h"
#include "InMemoryConfigurationManager.h"

int main()
{
    hostkit::defaultConfigurationManager().setValue("Policies/UsageStatistics", "Allow", 0);
    std::string usage;
    std::string crashes;
    Consentry::getInstance()->getPolicyValue("UsageStatistics", usage);
    Consentry::getInstance()->getPolicyValue("CrashReports", crashes);
    std::cout << "UsageStatistics=" << usage << " CrashReports=" << crashes << std::endl;
    return usage == "Allow" && crashes == "Prompt" ? 0 : 1;
}
