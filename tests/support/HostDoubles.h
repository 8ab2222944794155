// The host doubles shared by the tests, the fuzzers and the benchmarks:
// stateful fakes of the host components, for code that needs to see or
// script exactly what the service asks of its host, and the small helpers
// they are used with. Free of any test framework.
#ifndef CONSENTRY_TESTS_HOSTDOUBLES_H
#define CONSENTRY_TESTS_HOSTDOUBLES_H

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ConfigurationManager.h"
#include "ConsentProtocol.h"
#include "LocalMessage.h"
#include "Logger.h"
#include "MessageDispatcher.h"
#include "consentry/hostkit/RequestReplyProxy.h"

class IMessageSink;

namespace testing_host {

// Records every line; messageTexts() checks the line format as it strips it.
class RecordingLogger : public Logger {
public:
    void logInfo(const std::string& line) override;
    void logError(const std::string& line) override;

    std::vector<std::string> lines() const;
    // The message text of each line: what follows "<base name>[<line>] -> ".
    // A line not in that form comes back as "malformed: <line>", so that a
    // comparison with the expected texts fails and shows it.
    std::vector<std::string> messageTexts() const;
    void clear();

private:
    mutable std::mutex mutex;
    std::vector<std::string> recorded;
};

// The recording logger of this process, installed behind Logger on first
// use. The service keeps the logger it was created with, so call this before
// the service is first created.
RecordingLogger& processLogger();

// A configuration store that can be told to refuse reads of some keys,
// refuse writes, or throw from writes; it records what it was asked.
class FakeStore : public ConfigurationManager {
public:
    enum class WriteFault { None, Refuse, ThrowStandard, ThrowOther };

    int setValue(const std::string& key, const std::string& value, int flags) override;
    int getValue(const std::string& key, std::string& value, int flags) override;

    void put(const std::string& key, const std::string& value);
    void erase(const std::string& key);
    // The value held, or "<unset>".
    std::string valueOf(const std::string& key) const;
    std::optional<std::string> find(const std::string& key) const;
    void refuseReadsOf(const std::string& key);
    void setWriteFault(WriteFault fault, std::string description = "store failure");

    std::vector<std::string> keysRead() const;
    // Every write asked for, refused or not, in order.
    std::vector<std::pair<std::string, std::string>> writes() const;
    std::size_t writeCount() const;
    void forgetCalls();
    // Empty, with no faults and no calls.
    void reset();

private:
    mutable std::mutex mutex;
    std::map<std::string, std::string> values;
    std::set<std::string> unreadable;
    WriteFault writeFault = WriteFault::None;
    std::string faultDescription;
    std::vector<std::string> reads;
    std::vector<std::pair<std::string, std::string>> written;
};

// A dispatcher that records what it is asked and delivers nothing by itself.
// A test may answer a post from inside post() through onPost.
class RecordingDispatcher : public MessageDispatcher {
public:
    struct Subscription {
        IMessageSink* sink;
        std::string pattern;
    };

    int post(boost::shared_ptr<LocalMessage> message) override;
    int subscribe(IMessageSink* sink, const std::string& pattern) override;
    int unsubscribe(IMessageSink* sink, const std::string& pattern) override;

    // Every post asked for, refused or not.
    std::vector<boost::shared_ptr<LocalMessage>> posts() const;
    std::size_t postCount() const;
    std::vector<Subscription> subscriptions() const;
    std::vector<Subscription> unsubscriptions() const;
    // Forgets the calls; accepts posts again and runs nothing in them.
    void reset();

    // What post() returns: 0 accepts, anything else refuses.
    int postResult = 0;
    // Runs inside post() (before it returns), on the posting thread.
    std::function<void(const boost::shared_ptr<LocalMessage>&)> onPost;
    // Runs inside subscribe(), after it was recorded.
    std::function<void()> onSubscribe;

private:
    mutable std::mutex mutex;
    std::vector<boost::shared_ptr<LocalMessage>> posted;
    std::vector<Subscription> subscribed;
    std::vector<Subscription> unsubscribed;
};

// A request-and-reply proxy that records its calls and answers with `reply`.
class FakeProxy : public consentry::hostkit::RequestReplyProxy {
public:
    struct Call {
        std::string targetTopic;
        std::string messageType;
        boost::shared_ptr<ISerializable> payload;
        int timeoutMs;
    };

    boost::shared_ptr<LocalMessage> sendAndWait(const std::string& targetTopic, const std::string& messageType,
                                                boost::shared_ptr<ISerializable> payload, int timeoutMs) override;

    std::vector<Call> calls() const;
    // Forgets the calls and the reply.
    void reset();

    std::function<boost::shared_ptr<LocalMessage>(const Call&)> reply;

private:
    mutable std::mutex mutex;
    std::vector<Call> made;
};

// A payload of a class the service does not know.
class OtherPayload : public ISerializable {
public:
    std::string getSerializableType() const override { return "Other"; }
};

// A message as the user-interface component would send it: from its
// address to `targetTopic`.
boost::shared_ptr<LocalMessage> messageFromUserInterface(const std::string& messageType, const std::string& targetTopic,
                                                         boost::shared_ptr<ISerializable> payload);
boost::shared_ptr<LocalMessage> makeConsentResponse(const std::string& policyName, const std::string& value,
                                                    const std::string& targetTopic = consentry::protocol::serviceTopic);

// Polls `condition` until it holds or `limit` has passed, sleeping between
// tries and holding nothing. True when it held.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20));

// A file's bytes (empty when it cannot be read), and the names in a folder.
std::string readFile(const std::string& path);
std::set<std::string> filesIn(const std::string& folder);

}  // namespace testing_host

#endif
