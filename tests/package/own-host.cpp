// A host with host components of its own, no hostkit: it defines the host's
// side of the seam itself (a small bus, a store accessor, a logger), and
// uses the SDK's SQLite store, its receipts and its dialog component. One
// consent request goes the whole road: the service asks, the dialog shows
// it, a click answers, the receipt is recorded and the decision stored.
//   own-host DATABASE TEXTS_FOLDER   (run with QT_QPA_PLATFORM=offscreen)
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <QUuid>

#include <consentry/engine/ConsentReceipts.h>
#include <consentry/engine/ConsentStore.h>
#include <consentry/sqlitestore/SqliteConfigurationManager.h>
#include <consentry/widgets/ConsentDialog.h>
#include <consentry/widgets/DialogUserInterface.h>
#include "CommonMessageProperties.h"
#include "ComponentProxy.h"
#include "ConfigurationManager.h"
#include "Consentry.h"
#include "IMessageSink.h"
#include "LocalMessage.h"
#include "Logger.h"
#include "MessageDispatcher.h"
#include "PolicyEntityPayload.h"
#include "UUId.h"

namespace {

// One delivery thread; a pattern ending in "/*" covers what is below it.
class OwnBus : public MessageDispatcher {
public:
    // The thread may enter run() before this constructor returns, so all that run() uses must be
    // built by then; see the order of the members.
    OwnBus() : worker([this] { run(); }) {}
    // Sets the flag under the lock so the worker cannot miss it between its test and its wait,
    // then joins. A delivery under way is finished first; messages still queued are dropped. It
    // must not run on the worker thread, which cannot join itself.
    ~OwnBus() override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        worker.join();
    }
    // Only queues the message and returns; the sinks run later on the worker. Returns 0 when
    // accepted, 1 for a null message or a bus that is stopping. A sink may post from inside
    // onMessage, because the lock is not held there.
    int post(boost::shared_ptr<LocalMessage> message) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping || !message) {
            return 1;
        }
        queue.push_back(message);
        wake.notify_all();
        return 0;
    }
    // Keeps the bare pointer and does not own the sink. A sink subscribed under two patterns that
    // both cover a topic gets the message twice.
    int subscribe(IMessageSink* sink, const std::string& pattern) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        sinks.emplace_back(sink, pattern);
        return 0;
    }
    // The pattern is ignored: all subscriptions of the sink go at once. The wait lets the worker
    // thread through, since a sink that unsubscribes inside its own onMessage would otherwise wait
    // for itself forever.
    int unsubscribe(IMessageSink* sink, const std::string&) override
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Once it returns, no delivery to the sink runs.
        idle.wait(lock, [&] { return delivering != sink || std::this_thread::get_id() == worker.get_id(); });
        std::vector<std::pair<IMessageSink*, std::string>> kept;
        for (const auto& entry : sinks) {
            if (entry.first != sink) {
                kept.push_back(entry);
            }
        }
        sinks.swap(kept);
        return 0;
    }

private:
    static bool covers(const std::string& pattern, const std::string& topic)
    {
        if (pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, "/*") == 0) {
            const std::string base = pattern.substr(0, pattern.size() - 2);
            return topic == base || topic.rfind(base + "/", 0) == 0;
        }
        return pattern == topic;
    }
    // Holds the lock except while a sink's onMessage runs, and handles messages one at a time in
    // the order posted.
    void run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (true) {
            wake.wait(lock, [this] { return stopping || !queue.empty(); });
            // Tested before the queue is looked at, so stopping wins over messages still waiting.
            if (stopping) {
                return;
            }
            const boost::shared_ptr<LocalMessage> message = queue.front();
            queue.pop_front();
            // Walks a copy, because subscribe and unsubscribe may change sinks while the lock is
            // released below, which would invalidate iterators into the original.
            for (const auto& [sink, pattern] : std::vector<std::pair<IMessageSink*, std::string>>(sinks)) {
                if (covers(pattern, message->getTargetTopic())) {
                    // Set before the lock is released and cleared after it is taken again, so
                    // unsubscribe, reading it under the lock, can tell whose onMessage is running.
                    delivering = sink;
                    lock.unlock();
                    sink->onMessage(message);
                    lock.lock();
                    delivering = nullptr;
                    idle.notify_all();
                }
            }
        }
    }

    // Guards queue, sinks, delivering and stopping. wake is for the worker, idle for threads
    // waiting in unsubscribe.
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<boost::shared_ptr<LocalMessage>> queue;
    std::vector<std::pair<IMessageSink*, std::string>> sinks;
    IMessageSink* delivering = nullptr;
    bool stopping = false;
    // Must stay the last member: members are built in order of declaration, and the thread uses
    // all those above as soon as it starts.
    std::thread worker;
};

// Both levels go to stderr, which keeps stdout for the line with the answer.
class OwnLogger : public Logger {
public:
    void logInfo(const std::string& line) override { std::cerr << line << "\n"; }
    void logError(const std::string& line) override { std::cerr << line << "\n"; }
};

// Null until main sets it. This pointer and bus are what the getters below hand out, so main fills
// both before it first asks for the service.
ConfigurationManager* installedStore = nullptr;
OwnLogger logger;
OwnBus* bus = nullptr;

}  // namespace

// --- The host's side of the seam, as this host defines it ------------------

ConfigurationManager* ConfigurationManager::getDefaultInstance()
{
    return installedStore;
}
Logger* Logger::getDefaultInstance()
{
    return &logger;
}
MessageDispatcher* MessageDispatcher::getInstance()
{
    return bus;
}
boost::shared_ptr<LocalMessage> ComponentProxy::sendAndWait(std::string, std::string, boost::shared_ptr<ISerializable>,
                                                            int)
{
    return {};  // this host has no synchronous road
}
ConfigurationManager::~ConfigurationManager() = default;
Logger::~Logger() = default;
MessageDispatcher::~MessageDispatcher() = default;
ISerializable::~ISerializable() = default;
UUId::UUId() = default;
UUId::UUId(const std::string& text) : value(text) {}
UUId::~UUId() = default;
const std::string& UUId::toString() const
{
    return value;
}
UUId UUId::generate()
{
    // QUuid puts braces around its text by default; without them it is 36 characters.
    return UUId(QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString());
}
// Numbers get no value by themselves, so both are set to 0 here; the strings start empty.
CommonMessageProperties::CommonMessageProperties() : protocolVersion(0), flags(0) {}
CommonMessageProperties::~CommonMessageProperties() = default;
LocalMessage::LocalMessage(CommonMessageProperties theProperties) : properties(theProperties) {}
LocalMessage::~LocalMessage() = default;
void LocalMessage::setPayload(boost::shared_ptr<ISerializable> newPayload)
{
    payload = newPayload;
}
const std::string& LocalMessage::getMessageType() const
{
    return properties.messageType;
}
const std::string& LocalMessage::getTargetTopic() const
{
    return properties.targetTopic;
}
const std::string& LocalMessage::getSenderTopic() const
{
    return properties.senderTopic;
}
const CommonMessageProperties& LocalMessage::getProperties() const
{
    return properties;
}
// Three strings in a row: name, text, value. Two of them swapped would still compile.
PolicyEntityPayload::PolicyEntityPayload(const std::string& name, const std::string& text, const std::string& value)
    : policyName(name), messageText(text), policyValue(value)
{}
PolicyEntityPayload::~PolicyEntityPayload() = default;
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

// --- The host ----------------------------------------------------------------

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: own-host DATABASE TEXTS_FOLDER\n";
        return 2;
    }
    QApplication application(argc, argv);
    // The answer stored, not the dialog closing, ends the run.
    application.setQuitOnLastWindowClosed(false);
    OwnBus ownBus;
    bus = &ownBus;
    consentry::engine::Status opened;
    const auto decisions = consentry::sqlitestore::SqliteConfigurationManager::open(
        argv[1], consentry::sqlitestore::SqliteConfigurationManager::Access::ReadWrite, opened);
    if (decisions == nullptr) {
        std::cerr << "own-host: " << opened.message() << "\n";
        return 1;
    }
    consentry::engine::ConsentReceipts receipts(decisions->ledger(), "own-host", "1");
    consentry::engine::ConsentStore store(*decisions, receipts);
    store.settings().setDataDirectory(argv[2]);
    store.settings().setLanguage("en");
    installedStore = &store;
    // Failure until the poll below sees the expected answer.
    int status = 1;
    {
        // Built before the request is made, so the dialog side is there when the service asks.
        consentry::widgets::DialogUserInterface dialogs(store, receipts);
        Consentry::getInstance()->requestPolicyValue("UsageStatistics");
        QTimer poll;
        // Runs on the GUI thread every 20 ms. One tick finds the dialog and clicks; the stored
        // value reads "Prompt" until the answer is in, so it may take a later tick to see "Allow",
        // set status to 0 and quit. Any other answer ends the run with 1.
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (dialogs.currentDialog() != nullptr) {
                // The first choice, by the name the dialog gives it.
                dialogs.currentDialog()->findChild<QPushButton*>("choice0")->click();
            }
            std::string value;
            Consentry::getInstance()->getPolicyValue("UsageStatistics", value);
            if (value != "Prompt") {
                std::cout << "UsageStatistics: " << value << "\n";
                status = value == "Allow" ? 0 : 1;
                application.quit();
            }
        });
        poll.start(20);
        // Ends a run in which no answer arrives within 20 seconds: exec then returns 3.
        QTimer::singleShot(20000, &application, [] { QCoreApplication::exit(3); });
        const int ran = application.exec();
        // A nonzero result of the event loop, such as the 3 of the time limit, takes precedence
        // over what the poll set.
        status = ran != 0 ? ran : status;
        std::vector<consentry::engine::ConsentReceipt> found;
        // The size is tested before found[0] is read, so an empty history is no access out of
        // range. A failure here sets 1, even over the 3 of the time limit.
        if (!receipts.history("UsageStatistics", found).ok() || found.size() != 1 || found[0].answer != "Allow") {
            std::cerr << "own-host: the receipt is missing\n";
            status = 1;
        }
    }
    // The service stays subscribed to this bus for the process's life: end
    // here, before the bus goes.
    std::cout << std::flush;
    // _Exit runs no destructors, ownBus's included, and need not write out buffered streams, hence
    // the flush just before.
    std::_Exit(status);
}
