#include "consentry/hostkit/ThreadPoolDispatcher.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "IMessageSink.h"
#include "LocalMessage.h"
#include "Locks.h"
#include "Logger.h"

using consentry::common::Mutex;
using consentry::common::MutexLock;

namespace consentry::hostkit {

namespace {

// The pool whose worker the current thread is, if any, and the sinks it is
// delivering to right now (a delivery may post, subscribe, unsubscribe or
// wait, and those need to know).
thread_local ThreadPoolDispatcher* currentPool = nullptr;
// Holds SinkEntry addresses, not IMessageSink addresses, so unsubscribe() must compare against
// entry.get().
thread_local std::vector<const void*> sinksDeliveringHere;

const char* const anyBelow = "/*";

}  // namespace

struct CONSENTRY_HOSTKIT_NO_EXPORT ThreadPoolDispatcher::Private {
    // Shared between the sinks map and the deliveries in progress, so it outlives its removal from
    // the map. A sink that subscribes again after a full unsubscribe gets a fresh entry, and
    // `removed` stays set on the old one.
    struct SinkEntry {
        IMessageSink* sink;
        std::vector<std::string> patterns;
        unsigned runningDeliveries = 0;
        bool removed = false;
    };

    Private(ThreadPoolDispatcher& owner, unsigned workerCount) : pool(owner), baseWorkers(std::max(2u, workerCount)) {}

    void startWorkerLocked() CONSENTRY_REQUIRES(mutex)
    {
        workers.emplace_back([this] { workerLoop(); });
    }
    void workerLoop();
    bool coveredLocked(const std::string& topic) const CONSENTRY_REQUIRES(mutex);
    // Lets go of the mutex while each sink runs.
    void deliver(const boost::shared_ptr<LocalMessage>& message) CONSENTRY_REQUIRES(mutex);

    ThreadPoolDispatcher& pool;
    // Also guards each SinkEntry's counts and marks.
    mutable Mutex mutex;
    std::condition_variable workAvailable;
    std::condition_variable deliveryFinished;
    std::deque<boost::shared_ptr<LocalMessage>> queue CONSENTRY_GUARDED_BY(mutex);
    std::map<IMessageSink*, std::shared_ptr<SinkEntry>> sinks CONSENTRY_GUARDED_BY(mutex);
    std::map<std::uint64_t, std::function<void()>> replyWaits CONSENTRY_GUARDED_BY(mutex);
    std::uint64_t nextReplyWait CONSENTRY_GUARDED_BY(mutex) = 1;
    std::vector<std::thread> workers CONSENTRY_GUARDED_BY(mutex);
    const unsigned baseWorkers;
    unsigned blockedWorkers CONSENTRY_GUARDED_BY(mutex) = 0;
    bool stopped CONSENTRY_GUARDED_BY(mutex) = true;
};

ThreadPoolDispatcher::ThreadPoolDispatcher(unsigned workerCount) : d(std::make_unique<Private>(*this, workerCount))
{
    start();
}

ThreadPoolDispatcher::~ThreadPoolDispatcher()
{
    stop();
}

bool ThreadPoolDispatcher::covers(const std::string& pattern, const std::string& topic)
{
    // Must equal the length of anyBelow.
    const std::string::size_type suffix = 2;
    if (pattern.size() >= suffix && pattern.compare(pattern.size() - suffix, suffix, anyBelow) == 0) {
        const std::string::size_type stemLength = pattern.size() - suffix;
        if (topic.compare(0, std::string::npos, pattern, 0, stemLength) == 0) {
            return true;  // the address itself
        }
        // Below it: the stem followed by '/'.
        return topic.compare(0, stemLength + 1, pattern, 0, stemLength + 1) == 0;
    }
    return pattern == topic;
}

bool ThreadPoolDispatcher::Private::coveredLocked(const std::string& topic) const
{
    for (const auto& item : sinks) {
        for (const std::string& pattern : item.second->patterns) {
            if (covers(pattern, topic)) {
                return true;
            }
        }
    }
    return false;
}

int ThreadPoolDispatcher::post(boost::shared_ptr<LocalMessage> message)
{
    if (!message) {
        return 1;
    }
    MutexLock lock(d->mutex);
    if (d->stopped) {
        return 1;
    }
    if (!d->coveredLocked(message->getTargetTopic())) {
        return 2;
    }
    d->queue.push_back(std::move(message));
    d->workAvailable.notify_one();
    return 0;
}

int ThreadPoolDispatcher::subscribe(IMessageSink* sink, const std::string& pattern)
{
    MutexLock lock(d->mutex);
    std::shared_ptr<Private::SinkEntry>& entry = d->sinks[sink];
    if (!entry) {
        entry = std::make_shared<Private::SinkEntry>();
        entry->sink = sink;
    }
    if (std::find(entry->patterns.begin(), entry->patterns.end(), pattern) == entry->patterns.end()) {
        entry->patterns.push_back(pattern);
    }
    return 0;
}

int ThreadPoolDispatcher::unsubscribe(IMessageSink* sink, const std::string& pattern)
{
    MutexLock lock(d->mutex);
    const auto found = d->sinks.find(sink);
    if (found == d->sinks.end()) {
        return 1;
    }
    const std::shared_ptr<Private::SinkEntry> entry = found->second;
    if (!pattern.empty()) {
        const auto position = std::find(entry->patterns.begin(), entry->patterns.end(), pattern);
        if (position == entry->patterns.end()) {
            return 1;
        }
        entry->patterns.erase(position);
        return 0;
    }
    entry->removed = true;
    d->sinks.erase(found);
    // Deliveries to this sink that run on this very thread are the caller's
    // own stack frames; waiting for them would never end.
    const auto ownDeliveries =
        static_cast<unsigned>(std::count(sinksDeliveringHere.begin(), sinksDeliveringHere.end(), entry.get()));
    d->deliveryFinished.wait(lock.forWaiting(), [&] { return entry->runningDeliveries <= ownDeliveries; });
    return 0;
}

void ThreadPoolDispatcher::start()
{
    MutexLock lock(d->mutex);
    // A stop() that is still joining its workers leaves them in `workers`;
    // the pool starts again once they are gone.
    if (!d->stopped || !d->workers.empty()) {
        return;
    }
    d->stopped = false;
    for (unsigned i = 0; i < d->baseWorkers; ++i) {
        d->startWorkerLocked();
    }
}

void ThreadPoolDispatcher::stop()
{
    std::deque<boost::shared_ptr<LocalMessage>> dropped;
    std::vector<std::thread> joining;
    {
        MutexLock lock(d->mutex);
        if (d->stopped) {
            return;
        }
        d->stopped = true;
        dropped.swap(d->queue);
        for (const auto& [identifier, abandon] : d->replyWaits) {
            abandon();
        }
        d->workAvailable.notify_all();
    }
    // Workers may still start spares while they finish, so join until none
    // is left.
    while (true) {
        {
            MutexLock lock(d->mutex);
            joining.swap(d->workers);
        }
        if (joining.empty()) {
            break;
        }
        for (std::thread& worker : joining) {
            if (worker.get_id() == std::this_thread::get_id()) {
                worker.detach();
            } else {
                worker.join();
            }
        }
        joining.clear();
    }
    // The dropped messages are released here, outside the lock.
}

void ThreadPoolDispatcher::Private::workerLoop()
{
    currentPool = &pool;
    MutexLock lock(mutex);
    while (true) {
        workAvailable.wait(lock.forWaiting(), [this]() CONSENTRY_REQUIRES(mutex) { return stopped || !queue.empty(); });
        if (stopped) {
            return;
        }
        boost::shared_ptr<LocalMessage> message = std::move(queue.front());
        queue.pop_front();
        deliver(message);
        // Release this handle unlocked: if it is the last one, the message's
        // and payload's destructors run here.
        lock.unlock();
        message.reset();
        lock.lock();
    }
}

void ThreadPoolDispatcher::Private::deliver(const boost::shared_ptr<LocalMessage>& message)
{
    std::vector<std::shared_ptr<SinkEntry>> receivers;
    for (const auto& item : sinks) {
        const std::shared_ptr<SinkEntry>& entry = item.second;
        for (const std::string& pattern : entry->patterns) {
            if (covers(pattern, message->getTargetTopic())) {
                // Counted now, so that unsubscribe() waits for it.
                ++entry->runningDeliveries;
                receivers.push_back(entry);
                break;
            }
        }
    }
    for (const std::shared_ptr<SinkEntry>& entry : receivers) {
        if (!entry->removed) {
            sinksDeliveringHere.push_back(entry.get());
            mutex.unlock();
            try {
                entry->sink->onMessage(message);
            } catch (const std::exception& error) {
                Logger::getDefaultInstance()->logError(std::string("hostkit: a sink threw: ") + error.what());
            } catch (...) {
                Logger::getDefaultInstance()->logError("hostkit: a sink threw an unknown exception");
            }
            mutex.lock();
            sinksDeliveringHere.pop_back();
        }
        --entry->runningDeliveries;
        deliveryFinished.notify_all();
    }
}

ThreadPoolDispatcher::ReplyWait::ReplyWait(ThreadPoolDispatcher& thePool, std::function<void()> abandon)
    : pool(thePool), registration(0), onOwnWorker(currentPool == &thePool)
{
    Private& state = *pool.d;
    MutexLock lock(state.mutex);
    if (state.stopped) {
        abandon();
    }
    registration = state.nextReplyWait++;
    state.replyWaits.emplace(registration, std::move(abandon));
    if (onOwnWorker) {
        // Keep as many workers free as the pool was started with: the reply
        // this worker waits for needs one to be delivered.
        ++state.blockedWorkers;
        const auto freeWorkers = state.workers.size() - state.blockedWorkers;
        if (!state.stopped && freeWorkers < state.baseWorkers) {
            state.startWorkerLocked();
        }
    }
}

ThreadPoolDispatcher::ReplyWait::~ReplyWait()
{
    Private& state = *pool.d;
    MutexLock lock(state.mutex);
    state.replyWaits.erase(registration);
    if (onOwnWorker) {
        --state.blockedWorkers;
    }
}

}  // namespace consentry::hostkit
