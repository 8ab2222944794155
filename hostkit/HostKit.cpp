// The host side of the host classes: static accessors, installers, and the
// members of the message and payload classes that belong to the host.
#include "consentry/hostkit/HostKit.h"

#include <atomic>

#include <QUuid>

#include "CommonMessageProperties.h"
#include "ComponentProxy.h"
#include "IMessageSink.h"
#include "ISerializable.h"
#include "LocalMessage.h"
#include "PolicyEntityPayload.h"
#include "UUId.h"
#include "consentry/hostkit/InMemoryConfigurationManager.h"
#include "consentry/hostkit/RequestReplyProxy.h"
#include "consentry/hostkit/StderrLogger.h"
#include "consentry/hostkit/ThreadPoolDispatcher.h"

namespace consentry::hostkit {

namespace {

// Null in a slot means that nothing is installed and the accessor falls back to the default. The
// slots are constant-initialised, so an accessor called from another file's static initialiser
// already finds a valid null.
std::atomic<ConfigurationManager*> installedStore{nullptr};
std::atomic<Logger*> installedLogger{nullptr};
std::atomic<MessageDispatcher*> installedDispatcher{nullptr};
std::atomic<RequestReplyProxy*> installedProxy{nullptr};

// Never destroyed: components and sinks may reach them from static
// destructors and from threads that outlive main().
template <typename T>
T& leakedDefault()
{
    // One object per type T, built by the first caller while concurrent callers wait. Only the
    // pointer is static, so no destructor is registered for the object.
    static T* const object = new T();
    return *object;
}

// The exchange swaps in one step, so two racing installers never get the same previous value and
// lose one. With the slot null, installing A returns null, then installing B returns A; handing A
// back restores it. Release order publishes the replacement's contents to the accessors' acquire
// loads.
template <typename Interface>
Interface* installed(std::atomic<Interface*>& slot, Interface* replacement)
{
    return slot.exchange(replacement, std::memory_order_acq_rel);
}

}  // namespace

ConfigurationManager* installConfigurationManager(ConfigurationManager* replacement)
{
    return installed(installedStore, replacement);
}

Logger* installLogger(Logger* replacement)
{
    return installed(installedLogger, replacement);
}

MessageDispatcher* installDispatcher(MessageDispatcher* replacement)
{
    return installed(installedDispatcher, replacement);
}

RequestReplyProxy* installProxy(RequestReplyProxy* replacement)
{
    return installed(installedProxy, replacement);
}

// Bypasses the slot: values set through this reference are not seen by getDefaultInstance() while
// another store is installed.
InMemoryConfigurationManager& defaultConfigurationManager()
{
    return leakedDefault<InMemoryConfigurationManager>();
}

StderrLogger& defaultLogger()
{
    return leakedDefault<StderrLogger>();
}

// The first call also starts the pool's worker threads, at least two. As the object is never
// destroyed, they run until stop() is called explicitly.
ThreadPoolDispatcher& defaultDispatcher()
{
    return leakedDefault<ThreadPoolDispatcher>();
}

// This proxy looks up MessageDispatcher::getInstance() on every send, so it follows whichever
// dispatcher is installed at that moment.
RequestReplyProxy& defaultProxy()
{
    return leakedDefault<DispatcherProxy>();
}

}  // namespace consentry::hostkit

// --- Static accessors -------------------------------------------------------

ConfigurationManager* ConfigurationManager::getDefaultInstance()
{
    // Loaded once into a local, so the pointer tested is the pointer returned; a second load could
    // yield null if the store were uninstalled in between.
    ConfigurationManager* store = consentry::hostkit::installedStore.load(std::memory_order_acquire);
    return store != nullptr ? store : &consentry::hostkit::defaultConfigurationManager();
}

Logger* Logger::getDefaultInstance()
{
    Logger* logger = consentry::hostkit::installedLogger.load(std::memory_order_acquire);
    return logger != nullptr ? logger : &consentry::hostkit::defaultLogger();
}

MessageDispatcher* MessageDispatcher::getInstance()
{
    // Two calls around an install can return different dispatchers. Code that must unsubscribe
    // keeps the pointer it subscribed with, as ReplySink does.
    MessageDispatcher* dispatcher = consentry::hostkit::installedDispatcher.load(std::memory_order_acquire);
    return dispatcher != nullptr ? dispatcher : &consentry::hostkit::defaultDispatcher();
}

// With the default proxy, null comes back when the post is refused, the time runs out or the pool
// stops first. A negative timeoutMs waits without a limit. If no pattern covers targetTopic, the
// post returns 2 and the call ends at once.
boost::shared_ptr<LocalMessage> ComponentProxy::sendAndWait(std::string targetTopic, std::string messageType,
                                                            boost::shared_ptr<ISerializable> payload, int timeoutMs)
{
    consentry::hostkit::RequestReplyProxy* proxy = consentry::hostkit::installedProxy.load(std::memory_order_acquire);
    if (proxy == nullptr) {
        proxy = &consentry::hostkit::defaultProxy();
    }
    return proxy->sendAndWait(targetTopic, messageType, std::move(payload), timeoutMs);
}

// --- Interfaces -------------------------------------------------------------

ConfigurationManager::~ConfigurationManager() = default;
Logger::~Logger() = default;
MessageDispatcher::~MessageDispatcher() = default;
ISerializable::~ISerializable() = default;

// --- UUId -------------------------------------------------------------------

UUId::UUId() = default;
// Takes the text as it is, with no format check, so toString() gives back exactly what was passed.
UUId::UUId(const std::string& text) : value(text) {}
UUId::~UUId() = default;

const std::string& UUId::toString() const
{
    return value;
}

// Without braces the text has 36 characters, 32 hex digits and 4 hyphens. DispatcherProxy appends
// it to its reply prefix, which gives each waiting call a topic of its own.
UUId UUId::generate()
{
    // Random (version 4) identifiers.
    return UUId(QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString());
}

// --- CommonMessageProperties and LocalMessage ----------------------------------

CommonMessageProperties::CommonMessageProperties() : protocolVersion(0), flags(0) {}
CommonMessageProperties::~CommonMessageProperties() = default;

LocalMessage::LocalMessage(CommonMessageProperties theProperties) : properties(theProperties) {}
LocalMessage::~LocalMessage() = default;

// A later call replaces the earlier payload. No lock is taken, so set it before posting: from then
// on a worker thread may be reading the message.
void LocalMessage::setPayload(boost::shared_ptr<ISerializable> newPayload)
{
    payload = newPayload;
}

// The reference points into the message; copy the string if it must outlive the caller's handle.
const std::string& LocalMessage::getMessageType() const
{
    return properties.messageType;
}

// The pool matches this topic twice, in post() to accept the message and again in deliver() to
// choose the sinks, so a sink that unsubscribes in between is not called.
const std::string& LocalMessage::getTargetTopic() const
{
    return properties.targetTopic;
}

// In a request from DispatcherProxy this is the one-off reply topic, and an answer must be posted
// there to end the wait.
const std::string& LocalMessage::getSenderTopic() const
{
    return properties.senderTopic;
}

const CommonMessageProperties& LocalMessage::getProperties() const
{
    return properties;
}

// --- PolicyEntityPayload ----------------------------------------------------

PolicyEntityPayload::PolicyEntityPayload(const std::string& thePolicyName, const std::string& theMessageText,
                                         const std::string& thePolicyValue)
    : policyName(thePolicyName), messageText(theMessageText), policyValue(thePolicyValue)
{}

PolicyEntityPayload::~PolicyEntityPayload() = default;

// Returned by value, unlike the message's getters, so the string stays valid after the payload is
// released.
std::string PolicyEntityPayload::getPolicyName() const
{
    return policyName;
}

std::string PolicyEntityPayload::getMessageText() const
{
    return messageText;
}

std::string PolicyEntityPayload::getPolicyValue() const
{
    return policyValue;
}
