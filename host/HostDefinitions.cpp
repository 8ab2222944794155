// The pieces of the host's classes that their declarations define
// themselves. Every component library that uses the classes carries them;
// everything else about those classes belongs to the host.
#include "CommonMessageProperties.h"
#include "IMessageSink.h"
#include "LocalMessage.h"
#include "MessageDispatcher.h"
#include "PolicyEntityPayload.h"
#include "UUId.h"

IMessageSink::IMessageSink() : subscribed(true) {}

IMessageSink::~IMessageSink()
{
    if (subscribed) {
        MessageDispatcher::getInstance()->unsubscribe(this, std::string());
    }
}

UUId::UUId(const UUId& other) = default;
UUId& UUId::operator=(const UUId& other) = default;

CommonMessageProperties::CommonMessageProperties(const CommonMessageProperties& other) = default;
CommonMessageProperties& CommonMessageProperties::operator=(const CommonMessageProperties& other) = default;

boost::shared_ptr<ISerializable> LocalMessage::getPayload() const
{
    return payload;
}

std::string PolicyEntityPayload::getSerializableType() const
{
    return "PolicyEntity";
}
