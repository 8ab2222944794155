// A host that calls nothing of hostkit directly and relies on it only for
// the host's side of the symbols the service leaves undefined.
#include <iostream>
#include <string>

#include "Consentry.h"

int main()
{
    std::string usage;
    Consentry::getInstance()->getPolicyValue("UsageStatistics", usage);
    std::cout << "UsageStatistics=" << usage << std::endl;
    return usage == "Prompt" ? 0 : 1;
}
