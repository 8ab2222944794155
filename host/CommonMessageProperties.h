// CommonMessageProperties: the addressing record of a message on the bus.
//
// A plain record: callers set the fields they need on a default-constructed
// record and hand a copy to LocalMessage. Construction and destruction belong
// to the host; copying is member-wise and defined with these declarations.
#ifndef CONSENTRY_HOST_COMMONMESSAGEPROPERTIES_H
#define CONSENTRY_HOST_COMMONMESSAGEPROPERTIES_H

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "HostExport.h"
#include "UUId.h"

// Host-side routing state that travels with a message; opaque to components.
class MessageContext;

class HOST_CLASS CommonMessageProperties {
public:
    CommonMessageProperties();
    CommonMessageProperties(const CommonMessageProperties& other);
    CommonMessageProperties& operator=(const CommonMessageProperties& other);
    virtual ~CommonMessageProperties();

    UUId messageId;
    std::string messageType;
    std::int32_t protocolVersion;
    std::string senderTopic;
    std::string targetTopic;
    boost::shared_ptr<MessageContext> context;
    UUId correlationId;
    std::string annotation;
    std::uint32_t flags;
};

#endif
