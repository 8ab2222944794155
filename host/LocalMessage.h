// LocalMessage: one message on the host's bus.
//
// Owned through boost::shared_ptr handles; the dispatcher
// keeps a handle of its own from post() until every delivery has returned.
// A message is built, given its payload, and then posted; it is not changed
// after that, so deliveries on several threads may read it at once.
#ifndef CONSENTRY_HOST_LOCALMESSAGE_H
#define CONSENTRY_HOST_LOCALMESSAGE_H

#include <string>

#include <boost/shared_ptr.hpp>

#include "CommonMessageProperties.h"
#include "HostExport.h"
#include "ISerializable.h"

class HOST_CLASS LocalMessage {
public:
    // Keeps its own copy of the record.
    explicit LocalMessage(CommonMessageProperties properties);
    virtual ~LocalMessage();

    void setPayload(boost::shared_ptr<ISerializable> payload);

    // A copy of the payload handle; empty when none was set.
    boost::shared_ptr<ISerializable> getPayload() const;

    const std::string& getMessageType() const;
    const std::string& getTargetTopic() const;
    const std::string& getSenderTopic() const;
    const CommonMessageProperties& getProperties() const;

private:
    CommonMessageProperties properties;
    boost::shared_ptr<ISerializable> payload;
};

#endif
