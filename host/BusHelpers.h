// Small helpers for components on the host's bus, defined here in full so
// that any component library can use them over any host: building a
// message, answering a request, answering a consent request, announcing a
// changed decision, and holding a sink's subscription for exactly the sink's
// life.
//
// They call only the host's accessors (MessageDispatcher::getInstance(),
// UUId::generate()), so they work behind whichever host the process has.
#ifndef CONSENTRY_HOST_BUSHELPERS_H
#define CONSENTRY_HOST_BUSHELPERS_H

#include <string>

#include <boost/shared_ptr.hpp>

#include "CommonMessageProperties.h"
#include "ConsentProtocol.h"
#include "IMessageSink.h"
#include "LocalMessage.h"
#include "MessageDispatcher.h"
#include "PolicyEntityPayload.h"
#include "UUId.h"

namespace consentry {

// A message as components on the bus build one: a fresh message identifier,
// protocol version 1, and `payload` unless it is null.
inline boost::shared_ptr<LocalMessage> makeMessage(const std::string& messageType, const std::string& senderTopic,
                                                   const std::string& targetTopic,
                                                   boost::shared_ptr<ISerializable> payload,
                                                   const UUId& correlationId = UUId())
{
    CommonMessageProperties properties;
    properties.messageId = UUId::generate();
    properties.messageType = messageType;
    properties.protocolVersion = 1;
    properties.senderTopic = senderTopic;
    properties.targetTopic = targetTopic;
    properties.correlationId = correlationId;
    boost::shared_ptr<LocalMessage> message(new LocalMessage(properties));
    if (payload) {
        message->setPayload(payload);
    }
    return message;
}

// Answers `request` the way every component on the bus does: a message of
// `messageType` carrying `payload`, from the request's target topic to its
// sender topic, posted through MessageDispatcher. Returns the post's result.
inline int postReply(const LocalMessage& request, const std::string& messageType,
                     boost::shared_ptr<ISerializable> payload)
{
    return MessageDispatcher::getInstance()->post(makeMessage(
        messageType, request.getTargetTopic(), request.getSenderTopic(), payload, request.getProperties().messageId));
}

// Answers a consent request (a "GetPolicyConsent" carrying a
// PolicyEntityPayload) with `value`: a "PolicyConsentResponse" naming the
// request's policy. Returns the post's result, or 1 without posting when
// `request` carries no policy payload.
inline int postConsentAnswer(const LocalMessage& request, const std::string& value)
{
    const auto payload = boost::dynamic_pointer_cast<PolicyEntityPayload>(request.getPayload());
    if (!payload) {
        return 1;
    }
    return postReply(request, protocol::consentResponse,
                     boost::shared_ptr<ISerializable>(new PolicyEntityPayload(payload->getPolicyName(), "", value)));
}

// Announces that `policyName` now holds `value` ("Prompt" when its decision
// was removed): a "PolicyDecisionChanged" to every sink of the decisions
// topic. Returns the post's result.
inline int postDecisionChanged(const std::string& policyName, const std::string& value)
{
    return MessageDispatcher::getInstance()->post(
        makeMessage(protocol::decisionChanged, protocol::decisionsTopic, protocol::decisionsTopic,
                    boost::shared_ptr<ISerializable>(new PolicyEntityPayload(policyName, "", value))));
}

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
    ScopedSubscription(SubscribedSink& theSink, const std::string& pattern,
                       MessageDispatcher* theDispatcher = MessageDispatcher::getInstance())
        : sink(theSink), dispatcher(theDispatcher)
    {
        dispatcher->subscribe(&sink, pattern);
    }
    ~ScopedSubscription()
    {
        dispatcher->unsubscribe(&sink, std::string());
        sink.subscribed = false;
    }
    ScopedSubscription(const ScopedSubscription&) = delete;
    ScopedSubscription& operator=(const ScopedSubscription&) = delete;

private:
    SubscribedSink& sink;
    MessageDispatcher* const dispatcher;
};

}  // namespace consentry

#endif
