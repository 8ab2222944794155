// ComponentProxy: request and reply over the host's bus.
//
// One static operation, defined by the host. It may be called from any
// thread, several at once, deliveries included; each call blocks only its
// own caller. The payload handle is shared with the request it builds; the
// reply is the caller's to keep, and nothing else outlives the call. A
// host frees a caller blocked without a time limit by ending the wait on
// its side (hostkit: ThreadPoolDispatcher::stop()).
#ifndef CONSENTRY_HOST_COMPONENTPROXY_H
#define CONSENTRY_HOST_COMPONENTPROXY_H

#include <string>

#include <boost/shared_ptr.hpp>

#include "HostExport.h"

class ISerializable;
class LocalMessage;

class HOST_CLASS ComponentProxy {
public:
    // Builds a message of the given type for the target topic, with a fresh
    // identifier and a reply topic of its own as its sender topic, posts it,
    // and blocks the calling thread until a reply reaches that topic.
    //
    // timeoutMs is the longest wait in milliseconds, -1 for no limit. Returns
    // the reply, or an empty handle when the post was refused or the time
    // limit passed. May be called from within a delivery.
    static boost::shared_ptr<LocalMessage> sendAndWait(std::string targetTopic, std::string messageType,
                                                       boost::shared_ptr<ISerializable> payload, int timeoutMs);
};

#endif
