// IMessageSink: what the dispatcher delivers messages to.
//
// A sink is subscribed with MessageDispatcher::subscribe() and receives every
// message whose target topic one of its patterns covers, on the dispatcher's
// threads, possibly several at once.
//
// Its destructor ends every subscription it still has, but runs after the
// derived sink's members are gone: a delivery that starts meanwhile finds a
// half-destroyed object. A sink whose deliveries use its members ends its
// subscriptions before they go (ScopedSubscription, in BusHelpers.h, held as
// its last member, does) and clears `subscribed`.
#ifndef CONSENTRY_HOST_IMESSAGESINK_H
#define CONSENTRY_HOST_IMESSAGESINK_H

#include <boost/shared_ptr.hpp>

#include "HostExport.h"

class LocalMessage;

class HOST_CLASS IMessageSink {
public:
    IMessageSink();
    // Calls the dispatcher's unsubscribe(this, "") when `subscribed` is still
    // set.
    virtual ~IMessageSink();

    // Runs on a dispatcher thread; the handle keeps the message alive for the
    // whole call.
    virtual void onMessage(boost::shared_ptr<LocalMessage> message) = 0;

protected:
    // Set on construction; cleared by a sink that has ended its
    // subscriptions itself.
    bool subscribed;
};

#endif
