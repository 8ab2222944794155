// MessageDispatcher: the host's message bus.
//
// A process-wide object reached through getInstance(), owned by the host.
//
// Topics are URIs such as "target://Client/Component/Consentry". A pattern
// that ends in "/*" covers the topic before it and every topic below it; any
// other pattern covers exactly its own topic.
//
// Thread safety: every operation may be called from any thread, deliveries
// included.
#ifndef CONSENTRY_HOST_MESSAGEDISPATCHER_H
#define CONSENTRY_HOST_MESSAGEDISPATCHER_H

#include <string>

#include <boost/shared_ptr.hpp>

#include "HostExport.h"

class IMessageSink;
class LocalMessage;

class HOST_CLASS MessageDispatcher {
public:
    // Never null; the dispatcher outlives every caller.
    static MessageDispatcher* getInstance();

    virtual ~MessageDispatcher();

    // Takes the message over and returns without waiting for any delivery.
    // 0 when the message was accepted; nonzero when it was not (the dispatcher
    // is stopped, or no subscription covers its target topic).
    virtual int post(boost::shared_ptr<LocalMessage> message) = 0;

    // The sink is not owned; it must stay alive until it is unsubscribed.
    virtual int subscribe(IMessageSink* sink, const std::string& pattern) = 0;

    // With the empty topic, ends every subscription of the sink; once that
    // returns, no delivery to the sink is running or will start, unless it
    // was called from within one of the sink's own deliveries.
    virtual int unsubscribe(IMessageSink* sink, const std::string& pattern) = 0;
};

#endif
