// ThreadPoolDispatcher: a MessageDispatcher that delivers on worker threads.
//
// post() queues the message and returns; worker threads of the pool deliver
// it to every sink whose subscriptions cover its target topic, never on the
// posting thread. A sink receives a message once, however many of its
// patterns cover it, and may receive several messages at once on different
// workers.
//
// Thread safety: every operation may be called from any thread, deliveries
// included.
//
// Shutdown order for a host: stop() the pool first, then destroy the sinks
// and the components they use; once stop() has returned, no delivery runs.
// A host that comes after it in the same process calls start(): the
// service's own subscription, made once for the life of the process, stays.
#ifndef CONSENTRY_HOSTKIT_THREADPOOLDISPATCHER_H
#define CONSENTRY_HOSTKIT_THREADPOOLDISPATCHER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "MessageDispatcher.h"
#include "consentry/hostkit/HostKitExport.h"

namespace consentry::hostkit {

class CONSENTRY_HOSTKIT_EXPORT ThreadPoolDispatcher : public MessageDispatcher {
public:
    // Starts `workerCount` workers (at least two).
    explicit ThreadPoolDispatcher(unsigned workerCount = 4);
    // Stops the pool.
    ~ThreadPoolDispatcher() override;

    ThreadPoolDispatcher(const ThreadPoolDispatcher&) = delete;
    ThreadPoolDispatcher& operator=(const ThreadPoolDispatcher&) = delete;

    // 1 when stopped or `message` is empty, 2 when no subscription covers its
    // target topic, else 0.
    int post(boost::shared_ptr<LocalMessage> message) override;
    // Always 0; subscribing a sink twice for one pattern changes nothing.
    int subscribe(IMessageSink* sink, const std::string& pattern) override;
    // The empty pattern ends every subscription of the sink and then waits
    // until none of its deliveries is running (those on the calling thread
    // excepted). 0 when something was removed, 1 when nothing matched.
    int unsubscribe(IMessageSink* sink, const std::string& pattern) override;

    // Refuses further posts, drops what is queued, ends every ReplyWait and
    // joins the workers once their current deliveries return. Sinks are not
    // touched after that. Idempotent. Called from a delivery, it detaches
    // the worker it runs on instead of joining it, and that delivery is the
    // only one that may still be running when it returns.
    void stop();
    // Starts the workers again after stop(), for the next host in the same
    // process: posts are taken again, to the sinks still subscribed. Does
    // nothing while the pool runs.
    void start();

    // Whether `pattern` covers `topic`: "X/*" covers X and everything that
    // begins with "X/"; any other pattern only itself.
    static bool covers(const std::string& pattern, const std::string& topic);

    // Announces that the calling thread blocks until a message arrives over
    // this pool. While it lives, a worker that blocks is replaced by a spare
    // one, so deliveries go on even when every worker waits; and stop() calls
    // `abandon` so that the wait can end.
    class CONSENTRY_HOSTKIT_EXPORT ReplyWait {
    public:
        ReplyWait(ThreadPoolDispatcher& pool, std::function<void()> abandon);
        ~ReplyWait();
        ReplyWait(const ReplyWait&) = delete;
        ReplyWait& operator=(const ReplyWait&) = delete;

    private:
        ThreadPoolDispatcher& pool;
        std::uint64_t registration;
        bool onOwnWorker;
    };

private:
    struct Private;
    std::unique_ptr<Private> d;
};

}  // namespace consentry::hostkit

#endif
