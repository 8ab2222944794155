// RequestWatch: the demo's dispatcher, which notes each consent request.
//
// It forwards everything to the host's dispatcher and counts the
// "GetPolicyConsent" requests posted for each policy, on either road (the
// proxy posts through it too). When the service sends nothing, because the
// consent text could not be read or was refused, the demo sees it here at
// once instead of waiting for an answer that cannot come.
//
// Thread safety: every operation may be called from any thread.
#ifndef CONSENTRY_DEMO_REQUESTWATCH_H
#define CONSENTRY_DEMO_REQUESTWATCH_H

#include <map>
#include <string>

#include "Locks.h"
#include "MessageDispatcher.h"

class RequestWatch : public MessageDispatcher {
public:
    explicit RequestWatch(MessageDispatcher& dispatcher);

    int post(boost::shared_ptr<LocalMessage> message) override;
    int subscribe(IMessageSink* sink, const std::string& pattern) override;
    int unsubscribe(IMessageSink* sink, const std::string& pattern) override;

    // How many consent requests for `policyName` were posted and accepted.
    unsigned requestsFor(const std::string& policyName);

private:
    MessageDispatcher& dispatcher;
    consentry::common::Mutex mutex;
    std::map<std::string, unsigned> requests CONSENTRY_GUARDED_BY(mutex);
};

#endif
