/*
 * Builds one process-wide host for the fuzz targets and reads back what the service asked of it.
 * The constructor installs the doubles, fills the store and only then obtains the service; a later
 * reset() renews the doubles but keeps the same service object.
 */
#include "FuzzHost.h"
#include "BusHelpers.h"

#include <cstdio>
#include <cstdlib>

#include <boost/pointer_cast.hpp>

#include "Consentry.h"
#include "PolicyEntityPayload.h"
#include "consentry/hostkit/HostKit.h"

namespace consentry_fuzz {

namespace {

// The message files' folder lives as long as the process and goes with it;
// the host itself is never freed, because the service keeps its pointers.
testing_host::TempDirectory& messageFolder()
{
    static testing_host::TempDirectory folder;
    return folder;
}

}  // namespace

void fail(const char* what)
{
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

FuzzHost::FuzzHost() : messages(messageFolder())
{
    consentry::hostkit::installConfigurationManager(&store);
    consentry::hostkit::installLogger(&logger);
    consentry::hostkit::installDispatcher(&dispatcher);
    consentry::hostkit::installProxy(&proxy);
    reset();
    service = Consentry::getInstance();
}

void FuzzHost::reset()
{
    store.reset();
    // consentTextPath() appends "locale/" directly, so this path must bring its own trailing
    // slash.
    store.put("Directories/DataPath", messages.path());
    store.put("Locale/Language", "en");
    logger.clear();
    dispatcher.reset();
    proxy.reset();
}

std::vector<std::pair<std::string, std::string>> FuzzHost::policyWrites() const
{
    std::vector<std::pair<std::string, std::string>> policies;
    for (const auto& [key, value] : store.writes()) {
        // rfind() from position 0 can match only at the start, so this is a prefix test;
        // "Policies/UsageStatistics" then yields "UsageStatistics".
        if (key.rfind("Policies/", 0) == 0) {
            policies.emplace_back(key.substr(9), value);
        }
    }
    return policies;
}

FuzzHost& fuzzHost()
{
    static FuzzHost* host = new FuzzHost();
    return *host;
}

std::string requestedText(const boost::shared_ptr<ISerializable>& payload)
{
    // An empty handle casts to null too, so a missing payload also fails here; fail() never
    // returns, which keeps the dereferences below from meeting null.
    const auto request = boost::dynamic_pointer_cast<PolicyEntityPayload>(payload);
    if (!request) {
        fail("a consent request without a policy payload");
    }
    if (!request->getPolicyValue().empty()) {
        fail("a consent request that carries a value");
    }
    return request->getMessageText();
}

}  // namespace consentry_fuzz
