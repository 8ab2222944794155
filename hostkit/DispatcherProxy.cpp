#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>

#include "BusHelpers.h"
#include "IMessageSink.h"
#include "LocalMessage.h"
#include "Locks.h"
#include "MessageDispatcher.h"
#include "UUId.h"
#include "consentry/hostkit/RequestReplyProxy.h"
#include "consentry/hostkit/ThreadPoolDispatcher.h"

using consentry::common::Mutex;
using consentry::common::MutexLock;

namespace consentry::hostkit {

namespace {

const char* const replyTopicPrefix = "target://Client/Component/Proxy/";

// Where the first reply lands; shared with the pool's stop(), which may end
// the wait from another thread.
struct ReplySlot {
    Mutex mutex;
    std::condition_variable arrived;
    boost::shared_ptr<LocalMessage> reply CONSENTRY_GUARDED_BY(mutex);
    bool abandoned CONSENTRY_GUARDED_BY(mutex) = false;

    void offer(const boost::shared_ptr<LocalMessage>& message)
    {
        MutexLock lock(mutex);
        if (!reply) {
            reply = message;
        }
        arrived.notify_all();
    }

    void abandon()
    {
        MutexLock lock(mutex);
        abandoned = true;
        arrived.notify_all();
    }
};

class ReplySink : public IMessageSink {
public:
    ReplySink(MessageDispatcher* theDispatcher, std::shared_ptr<ReplySlot> theSlot)
        : dispatcher(theDispatcher), slot(std::move(theSlot))
    {}

    ~ReplySink() override
    {
        // Unsubscribe from the dispatcher this sink was subscribed to, and
        // before the members go: another one may be installed by now, and a
        // late delivery must not find a half-destroyed sink.
        dispatcher->unsubscribe(this, std::string());
        subscribed = false;
    }

    void onMessage(boost::shared_ptr<LocalMessage> message) override { slot->offer(message); }

private:
    MessageDispatcher* dispatcher;
    std::shared_ptr<ReplySlot> slot;
};

}  // namespace

boost::shared_ptr<LocalMessage> DispatcherProxy::sendAndWait(const std::string& targetTopic,
                                                             const std::string& messageType,
                                                             boost::shared_ptr<ISerializable> payload, int timeoutMs)
{
    MessageDispatcher* dispatcher = MessageDispatcher::getInstance();
    const auto slot = std::make_shared<ReplySlot>();
    const std::string replyTopic = replyTopicPrefix + UUId::generate().toString();

    ReplySink sink(dispatcher, slot);
    dispatcher->subscribe(&sink, replyTopic);

    // Announced before posting: the reply may need a free worker at once.
    std::optional<ThreadPoolDispatcher::ReplyWait> announcedWait;
    if (auto* pool = dynamic_cast<ThreadPoolDispatcher*>(dispatcher)) {
        announcedWait.emplace(*pool, [slot] { slot->abandon(); });
    }

    boost::shared_ptr<LocalMessage> request = consentry::makeMessage(messageType, replyTopic, targetTopic, payload);
    if (dispatcher->post(request) != 0) {
        return boost::shared_ptr<LocalMessage>();
    }
    request.reset();

    MutexLock lock(slot->mutex);
    const auto answered = [&]() CONSENTRY_REQUIRES(slot->mutex) {
        return slot->reply || slot->abandoned;
    };
    if (timeoutMs < 0) {
        slot->arrived.wait(lock.forWaiting(), answered);
    } else {
        slot->arrived.wait_for(lock.forWaiting(), std::chrono::milliseconds(timeoutMs), answered);
    }
    return slot->reply;
}

}  // namespace consentry::hostkit
