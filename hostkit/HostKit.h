// hostkit: a minimal in-process host for the consent library.
//
// hostkit implements every host component that the library calls: the
// static accessors, the host-side members of the message and payload
// classes, an in-memory configuration store, a logger writing to standard
// error, a thread-pool dispatcher and a request-and-reply proxy over it.
// Tests and the demo host link it to run the library as a real host would.
//
// Each accessor returns a default object unless something else was
// installed. The defaults are created on first use and never destroyed, so
// sinks and components may use them during static destruction.
//
// Thread safety: installing is atomic with respect to the accessors, but the
// caller keeps an installed object alive until it is replaced; install before
// starting threads that use it, and restore after they have stopped.
#ifndef CONSENTRY_HOSTKIT_HOSTKIT_H
#define CONSENTRY_HOSTKIT_HOSTKIT_H

#include <string>

#include <boost/shared_ptr.hpp>

#include "ConfigurationManager.h"
#include "IMessageSink.h"
#include "Logger.h"
#include "MessageDispatcher.h"
#include "UUId.h"

class ISerializable;
class LocalMessage;

namespace hostkit {

class InMemoryConfigurationManager;
class RequestReplyProxy;
class StderrLogger;
class ThreadPoolDispatcher;

// Each puts `replacement` behind its accessor and returns what was installed
// before (null for the default). Null restores the default.
ConfigurationManager* installConfigurationManager(ConfigurationManager* replacement);
Logger* installLogger(Logger* replacement);
MessageDispatcher* installDispatcher(MessageDispatcher* replacement);
RequestReplyProxy* installProxy(RequestReplyProxy* replacement);

// The default objects.
InMemoryConfigurationManager& defaultConfigurationManager();
StderrLogger& defaultLogger();
ThreadPoolDispatcher& defaultDispatcher();
RequestReplyProxy& defaultProxy();

// A message as components on the bus build one: a fresh message identifier,
// protocol version 1, and `payload` unless it is null.
boost::shared_ptr<LocalMessage> makeMessage(const std::string& messageType, const std::string& senderTopic,
                                            const std::string& targetTopic,
                                            boost::shared_ptr<ISerializable> payload,
                                            const UUId& correlationId = UUId());

// Answers `request` the way every component on the bus does: a message of
// `messageType` carrying `payload`, posted through MessageDispatcher to the
// request's sender topic. Returns the post's result.
int postReply(const LocalMessage& request, const std::string& messageType,
              boost::shared_ptr<ISerializable> payload);

// Answers a consent request (a "GetPolicyConsent" carrying a
// PolicyEntityPayload) with `value`: a "PolicyConsentResponse" naming the
// request's policy, posted to its sender topic. Returns the post's result,
// or 1 without posting when `request` carries no policy payload.
int postConsentAnswer(const LocalMessage& request, const std::string& value);

class ScopedSubscription;

// A sink whose subscription a ScopedSubscription member holds.
class SubscribedSink : public IMessageSink {
    friend class ScopedSubscription;
};

// A sink's subscription for one scope: subscribes on construction and, on
// destruction, ends every subscription of the sink and marks it
// unsubscribed, so that its IMessageSink destructor does not do it again.
// Declare it as the sink's last member, so that no delivery can reach the
// sink before its other members are built or after they begin to go.
class ScopedSubscription {
public:
    ScopedSubscription(SubscribedSink& sink, const std::string& pattern,
                       MessageDispatcher* dispatcher = MessageDispatcher::getInstance());
    ~ScopedSubscription();
    ScopedSubscription(const ScopedSubscription&) = delete;
    ScopedSubscription& operator=(const ScopedSubscription&) = delete;

private:
    SubscribedSink& sink;
    MessageDispatcher* const dispatcher;
};

// Puts an object behind an accessor for one scope and restores what was
// there before.
template <typename Interface, Interface* (*Install)(Interface*)>
class ScopedInstall {
public:
    explicit ScopedInstall(Interface* replacement) : previous(Install(replacement)) {}
    ~ScopedInstall() { Install(previous); }
    ScopedInstall(const ScopedInstall&) = delete;
    ScopedInstall& operator=(const ScopedInstall&) = delete;

private:
    Interface* previous;
};

using ScopedConfigurationManager = ScopedInstall<ConfigurationManager, installConfigurationManager>;
using ScopedLogger = ScopedInstall<Logger, installLogger>;
using ScopedDispatcher = ScopedInstall<MessageDispatcher, installDispatcher>;
using ScopedProxy = ScopedInstall<RequestReplyProxy, installProxy>;

}  // namespace hostkit

#endif
