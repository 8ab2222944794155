// A fixture for tests of the service against fakes: a fresh store,
// dispatcher and proxy for each test, a process-wide recording logger
// (the service keeps the logger it was created with), an empty registry, and
// a data directory with the language "en".
#ifndef CONSENTRY_TESTS_SERVICEFIXTURE_H
#define CONSENTRY_TESTS_SERVICEFIXTURE_H

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Consentry.h"
#include "ConsentryPrivateAccess.h"
#include "HostDoubles.h"
#include "PolicyEntityPayload.h"
#include "TempDirectory.h"
#include "consentry/hostkit/HostKit.h"

namespace testing_host {

class ServiceTest : public ::testing::Test {
protected:
    static RecordingLogger& serviceLogger() { return processLogger(); }

    ServiceTest() : storeInstall(&store), dispatcherInstall(&dispatcher), proxyInstall(&proxy)
    {
        serviceLogger();
        service = Consentry::getInstance();
        ConsentryPrivateAccess::clearPendingConsents();
        serviceLogger().clear();
        store.put("Directories/DataPath", data.path());
        store.put("Locale/Language", "en");
    }

    void writeMessage(const std::string& policyName, const std::string& bytes, const std::string& language = "en")
    {
        data.write("locale/" + language + "/" + policyName + ".msg", bytes);
    }

    std::vector<std::string> logged() const { return serviceLogger().messageTexts(); }

    std::string policy(const std::string& name) const { return store.valueOf("Policies/" + name); }

    // The payload of the index-th posted message, checked to be a consent
    // request's.
    boost::shared_ptr<PolicyEntityPayload> postedPayload(std::size_t index = 0) const
    {
        const auto posts = dispatcher.posts();
        if (index >= posts.size()) {
            return {};
        }
        return boost::dynamic_pointer_cast<PolicyEntityPayload>(posts[index]->getPayload());
    }

    FakeStore store;
    RecordingDispatcher dispatcher;
    FakeProxy proxy;
    TempDirectory data;
    Consentry* service = nullptr;

private:
    consentry::hostkit::ScopedConfigurationManager storeInstall;
    consentry::hostkit::ScopedDispatcher dispatcherInstall;
    consentry::hostkit::ScopedProxy proxyInstall;
};

}  // namespace testing_host

#endif
