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
#ifndef CONSENTRY_HOSTKIT_THREADPOOLDISPATCHER_H
#define CONSENTRY_HOSTKIT_THREADPOOLDISPATCHER_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MessageDispatcher.h"
#include "consentry/hostkit/HostKitExport.h"

namespace hostkit {

class HOSTKIT_EXPORT ThreadPoolDispatcher : public MessageDispatcher {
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

    // Whether `pattern` covers `topic`: "X/*" covers X and everything that
    // begins with "X/"; any other pattern only itself.
    static bool covers(const std::string& pattern, const std::string& topic);

    // Announces that the calling thread blocks until a message arrives over
    // this pool. While it lives, a worker that blocks is replaced by a spare
    // one, so deliveries go on even when every worker waits; and stop() calls
    // `abandon` so that the wait can end.
    class HOSTKIT_EXPORT ReplyWait {
    public:
        ReplyWait(ThreadPoolDispatcher& pool, std::function<void()> abandon);
        ~ReplyWait();
        ReplyWait(const ReplyWait&) = delete;
        ReplyWait& operator=(const ReplyWait&) = delete;

    private:
        ThreadPoolDispatcher& pool;
        std::list<std::function<void()>>::iterator registration;
        bool onOwnWorker;
    };

private:
    struct SinkEntry {
        IMessageSink* sink;
        std::vector<std::string> patterns;
        unsigned runningDeliveries = 0;
        bool removed = false;
    };

    HOSTKIT_NO_EXPORT void startWorkerLocked();
    HOSTKIT_NO_EXPORT void workerLoop();
    HOSTKIT_NO_EXPORT bool coveredLocked(const std::string& topic) const;
    HOSTKIT_NO_EXPORT void deliver(const boost::shared_ptr<LocalMessage>& message, std::unique_lock<std::mutex>& lock);

    std::mutex mutex;
    std::condition_variable workAvailable;
    std::condition_variable deliveryFinished;
    std::deque<boost::shared_ptr<LocalMessage>> queue;
    std::map<IMessageSink*, std::shared_ptr<SinkEntry>> sinks;
    std::list<std::function<void()>> replyWaits;
    std::vector<std::thread> workers;
    unsigned baseWorkers;
    unsigned blockedWorkers = 0;
    bool stopped = false;
};

}  // namespace hostkit

#endif
