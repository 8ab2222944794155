#include "FuzzHost.h"

#include <cstdio>
#include <cstdlib>

#include <boost/pointer_cast.hpp>

#include "Consentry.h"
#include "HostKit.h"
#include "PolicyEntityPayload.h"

namespace consentry_fuzz {

void fail(const char* what)
{
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

int FuzzStore::setValue(const std::string& key, const std::string& value, int)
{
    if (key.rfind("Policies/", 0) == 0) {
        policyWrites.emplace_back(key.substr(9), value);
    }
    if (refuseWrites) {
        return 1;
    }
    values[key] = value;
    return 0;
}

int FuzzStore::getValue(const std::string& key, std::string& value, int)
{
    const auto found = values.find(key);
    if (found == values.end()) {
        return 1;
    }
    value = found->second;
    return 0;
}

void QuietLogger::logInfo(const std::string&)
{
    ++lines;
}

void QuietLogger::logError(const std::string&)
{
    ++lines;
}

int CapturingDispatcher::post(boost::shared_ptr<LocalMessage> message)
{
    if (refusePosts) {
        return 1;
    }
    posted.push_back(message);
    return 0;
}

int CapturingDispatcher::subscribe(IMessageSink*, const std::string&)
{
    return 0;
}

int CapturingDispatcher::unsubscribe(IMessageSink*, const std::string&)
{
    return 1;
}

boost::shared_ptr<LocalMessage> ScriptedProxy::sendAndWait(const std::string&, const std::string&,
                                                           boost::shared_ptr<ISerializable> payload, int)
{
    requests.push_back(payload);
    const auto request = boost::dynamic_pointer_cast<PolicyEntityPayload>(payload);
    if (!request) {
        fail("a synchronous request without a policy payload");
    }
    return reply ? reply(request->getPolicyName()) : boost::shared_ptr<LocalMessage>();
}

FuzzHost::FuzzHost()
{
    hostkit::installConfigurationManager(&store);
    hostkit::installLogger(&logger);
    hostkit::installDispatcher(&dispatcher);
    hostkit::installProxy(&proxy);
    reset();
    service = Consentry::getInstance();
}

void FuzzHost::reset()
{
    store.values.clear();
    store.policyWrites.clear();
    store.refuseWrites = false;
    store.values["Directories/DataPath"] = messages.path();
    store.values["Locale/Language"] = "en";
    dispatcher.posted.clear();
    dispatcher.refusePosts = false;
    proxy.requests.clear();
    proxy.reply = nullptr;
}

FuzzHost& fuzzHost()
{
    // Never destroyed: the service keeps pointers into it.
    static FuzzHost* host = new FuzzHost();
    return *host;
}

std::string requestedText(const boost::shared_ptr<ISerializable>& payload)
{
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
