// The host the fuzz targets run the service in: single-threaded and
// deterministic. Nothing is delivered by itself; a target hands messages to
// the service directly, as a dispatcher thread would.
#ifndef CONSENTRY_FUZZ_FUZZHOST_H
#define CONSENTRY_FUZZ_FUZZHOST_H

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ConfigurationManager.h"
#include "Logger.h"
#include "MessageDispatcher.h"
#include "RequestReplyProxy.h"
#include "TempDirectory.h"

class Consentry;
class LocalMessage;

namespace consentry_fuzz {

// Stops the run: libFuzzer keeps the input that got here.
[[noreturn]] void fail(const char* what);

class FuzzStore : public ConfigurationManager {
public:
    int setValue(const std::string& key, const std::string& value, int flags) override;
    int getValue(const std::string& key, std::string& value, int flags) override;

    std::map<std::string, std::string> values;
    // Every policy write asked for, refused or not: (policy name, value).
    std::vector<std::pair<std::string, std::string>> policyWrites;
    bool refuseWrites = false;
};

class QuietLogger : public Logger {
public:
    void logInfo(const std::string& text) override;
    void logError(const std::string& text) override;
    int lines = 0;
};

// Keeps what is posted; refuses posts while `refusePosts` is set.
class CapturingDispatcher : public MessageDispatcher {
public:
    int post(boost::shared_ptr<LocalMessage> message) override;
    int subscribe(IMessageSink* sink, const std::string& pattern) override;
    int unsubscribe(IMessageSink* sink, const std::string& pattern) override;

    std::vector<boost::shared_ptr<LocalMessage>> posted;
    bool refusePosts = false;
};

// Answers a synchronous request with whatever `reply` makes of it.
class ScriptedProxy : public hostkit::RequestReplyProxy {
public:
    boost::shared_ptr<LocalMessage> sendAndWait(const std::string& targetTopic, const std::string& messageType,
                                                boost::shared_ptr<ISerializable> payload,
                                                int timeoutMs) override;

    std::function<boost::shared_ptr<LocalMessage>(const std::string& policyName)> reply;
    std::vector<boost::shared_ptr<ISerializable>> requests;
};

// Installed once per process, before the service is created.
struct FuzzHost {
    FuzzHost();

    // Makes the store, the dispatcher and the proxy as new, keeping the
    // message directory and the language.
    void reset();

    testing_host::TempDirectory messages;
    FuzzStore store;
    QuietLogger logger;
    CapturingDispatcher dispatcher;
    ScriptedProxy proxy;
    Consentry* service = nullptr;
};

FuzzHost& fuzzHost();

// The text that a consent request carries, or fail() when it is not one.
std::string requestedText(const boost::shared_ptr<ISerializable>& payload);

}  // namespace consentry_fuzz

#endif
