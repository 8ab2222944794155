/*
 * Wraps another dispatcher and counts, per policy name, the consent requests it accepts. post()
 * reads the name, forwards the message, then counts; requestsFor() reads the count under the same
 * mutex. Subscriptions pass straight through.
 */
#include "RequestWatch.h"

#include "ConsentProtocol.h"
#include "LocalMessage.h"
#include "Locks.h"
#include "PolicyEntityPayload.h"

using consentry::common::Mutex;
using consentry::common::MutexLock;

RequestWatch::RequestWatch(MessageDispatcher& theDispatcher) : dispatcher(theDispatcher) {}

int RequestWatch::post(boost::shared_ptr<LocalMessage> message)
{
    std::string policyName;
    bool consentRequest = false;
    if (message && message->getMessageType() == consentry::protocol::consentRequest) {
        if (const auto payload = boost::dynamic_pointer_cast<PolicyEntityPayload>(message->getPayload())) {
            policyName = payload->getPolicyName();
            consentRequest = true;
        }
    }
    const int result = dispatcher.post(message);
    if (result == 0 && consentRequest) {
        // Taken only after forwarding, so the mutex is never held while the wrapped dispatcher
        // runs.
        MutexLock lock(mutex);
        ++requests[policyName];
    }
    return result;
}

int RequestWatch::subscribe(IMessageSink* sink, const std::string& pattern)
{
    return dispatcher.subscribe(sink, pattern);
}

int RequestWatch::unsubscribe(IMessageSink* sink, const std::string& pattern)
{
    return dispatcher.unsubscribe(sink, pattern);
}

unsigned RequestWatch::requestsFor(const std::string& policyName)
{
    MutexLock lock(mutex);
    // An unseen name gets a zero entry here, so even this lookup writes to the map.
    return requests[policyName];
}
