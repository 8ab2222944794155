// RequestReplyProxy: what ComponentProxy::sendAndWait forwards to.
//
// The default, DispatcherProxy, talks over MessageDispatcher::getInstance();
// tests install their own to see or script the synchronous road.
#ifndef CONSENTRY_HOSTKIT_REQUESTREPLYPROXY_H
#define CONSENTRY_HOSTKIT_REQUESTREPLYPROXY_H

#include <string>

#include <boost/shared_ptr.hpp>

#include "consentry/hostkit/HostKitExport.h"

class ISerializable;
class LocalMessage;

namespace consentry::hostkit {

class CONSENTRY_HOSTKIT_EXPORT RequestReplyProxy {
public:
    virtual ~RequestReplyProxy() = default;

    // Same contract as ComponentProxy::sendAndWait.
    virtual boost::shared_ptr<LocalMessage> sendAndWait(const std::string& targetTopic, const std::string& messageType,
                                                        boost::shared_ptr<ISerializable> payload, int timeoutMs) = 0;
};

// Sends through the installed MessageDispatcher: subscribes a reply topic of
// its own, "target://Client/Component/Proxy/<id>", posts the request with that
// topic as its sender topic and waits for the first message addressed to it.
// Over a ThreadPoolDispatcher the wait is announced to the pool, so a wait on
// a delivery thread never starves the pool, and stop() ends it.
class CONSENTRY_HOSTKIT_EXPORT DispatcherProxy : public RequestReplyProxy {
public:
    boost::shared_ptr<LocalMessage> sendAndWait(const std::string& targetTopic, const std::string& messageType,
                                                boost::shared_ptr<ISerializable> payload, int timeoutMs) override;
};

}  // namespace consentry::hostkit

#endif
