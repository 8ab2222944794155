/*
 * Test doubles for the logger, store, dispatcher and proxy that a host supplies, with helpers that
 * build messages, wait for a condition and look at files. Each double records its calls under its
 * own mutex and hands out copies, so a test can inspect the record while other threads are still
 * calling. A test sets faults, replies or callbacks first, runs its subject, then reads the
 * record. Callbacks run with the mutex released and are read without it, so they must be set
 * before other threads start calling.
 */
#include "HostDoubles.h"
#include "BusHelpers.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <stdexcept>
#include <thread>

#include "ConsentProtocol.h"
#include "PolicyEntityPayload.h"
#include "consentry/hostkit/HostKit.h"

namespace testing_host {

// Information lines get a prefix and error lines are kept bare, which is how a test tells them
// apart in lines().
void RecordingLogger::logInfo(const std::string& line)
{
    std::lock_guard<std::mutex> lock(mutex);
    recorded.push_back("info: " + line);
}

void RecordingLogger::logError(const std::string& line)
{
    std::lock_guard<std::mutex> lock(mutex);
    recorded.push_back(line);
}

std::vector<std::string> RecordingLogger::lines() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return recorded;
}

// Expects "name[number] -> text" with no slash, backslash or bracket in the name. "Store.cpp[42]
// -> saved" gives "saved", while "src/Store.cpp[42] -> saved" comes back marked as malformed. An
// "info: " prefix counts as part of the name and is dropped with it. [\s\S] is used because a dot
// would not match line breaks.
std::vector<std::string> RecordingLogger::messageTexts() const
{
    static const std::regex format(R"(^[^/\\\[]+\[[0-9]+\] -> ([\s\S]*)$)");
    std::vector<std::string> texts;
    for (const std::string& line : lines()) {
        std::smatch match;
        texts.push_back(std::regex_match(line, match, format) ? match[1].str() : "malformed: " + line);
    }
    return texts;
}

void RecordingLogger::clear()
{
    std::lock_guard<std::mutex> lock(mutex);
    recorded.clear();
}

// Created and installed on the first call only; later calls return the same logger without
// installing it again. It is never deleted, so code that logs while the process shuts down still
// finds it.
RecordingLogger& processLogger()
{
    static RecordingLogger* const logger = [] {
        auto* created = new RecordingLogger();
        consentry::hostkit::installLogger(created);
        return created;
    }();
    return *logger;
}

int FakeStore::setValue(const std::string& key, const std::string& value, int)
{
    std::unique_lock<std::mutex> lock(mutex);
    // Recorded before the fault is looked at, so writes() lists refused attempts too, while values
    // changes only on success.
    written.emplace_back(key, value);
    switch (writeFault) {
        case WriteFault::Refuse:
            return 1;
        case WriteFault::ThrowStandard: {
            // Copied while the mutex is held, because setWriteFault may replace the text once it
            // is released.
            const std::string description = faultDescription;
            lock.unlock();
            throw std::runtime_error(description);
        }
        case WriteFault::ThrowOther:
            lock.unlock();
            // An int is not a std::exception, so this gets past handlers that catch only that.
            throw 42;
        case WriteFault::None:
            break;
    }
    values[key] = value;
    return 0;
}

// The key is recorded even if the read fails. A key that is absent and one set to be unreadable
// both return 1.
int FakeStore::getValue(const std::string& key, std::string& value, int)
{
    std::lock_guard<std::mutex> lock(mutex);
    reads.push_back(key);
    const auto found = values.find(key);
    if (unreadable.count(key) != 0 || found == values.end()) {
        // What a failed read leaves behind is unspecified; make it visible.
        value = "garbage from a failed read";
        return 1;
    }
    value = found->second;
    return 0;
}

// Fills the store behind its subject's back: write faults do not apply and writes() does not show
// it.
void FakeStore::put(const std::string& key, const std::string& value)
{
    std::lock_guard<std::mutex> lock(mutex);
    values[key] = value;
}

void FakeStore::erase(const std::string& key)
{
    std::lock_guard<std::mutex> lock(mutex);
    values.erase(key);
}

std::optional<std::string> FakeStore::find(const std::string& key) const
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = values.find(key);
    return found == values.end() ? std::nullopt : std::optional<std::string>(found->second);
}

// Like find, this ignores refused reads and leaves no trace in keysRead(). A missing key gives
// "<unset>", which reads well in a failed comparison.
std::string FakeStore::valueOf(const std::string& key) const
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = values.find(key);
    return found == values.end() ? std::string("<unset>") : found->second;
}

void FakeStore::refuseReadsOf(const std::string& key)
{
    std::lock_guard<std::mutex> lock(mutex);
    unreadable.insert(key);
}

void FakeStore::setWriteFault(WriteFault fault, std::string description)
{
    std::lock_guard<std::mutex> lock(mutex);
    writeFault = fault;
    faultDescription = std::move(description);
}

std::vector<std::string> FakeStore::keysRead() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return reads;
}

std::vector<std::pair<std::string, std::string>> FakeStore::writes() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return written;
}

std::size_t FakeStore::writeCount() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return written.size();
}

// Clears only the record; values and faults stay, so a test can set up first and then count from
// zero.
void FakeStore::forgetCalls()
{
    std::lock_guard<std::mutex> lock(mutex);
    reads.clear();
    written.clear();
}

void FakeStore::reset()
{
    std::lock_guard<std::mutex> lock(mutex);
    values.clear();
    unreadable.clear();
    writeFault = WriteFault::None;
    reads.clear();
    written.clear();
}

int RecordingDispatcher::post(boost::shared_ptr<LocalMessage> message)
{
    {
        // The lock covers only the recording. A callback that calls posts() would deadlock if it
        // were still held, and it finds its own message already there. The message is recorded
        // whatever postResult is.
        std::lock_guard<std::mutex> lock(mutex);
        posted.push_back(message);
    }
    if (onPost) {
        onPost(message);
    }
    return postResult;
}

int RecordingDispatcher::subscribe(IMessageSink* sink, const std::string& pattern)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        subscribed.push_back({sink, pattern});
    }
    if (onSubscribe) {
        onSubscribe();
    }
    return 0;
}

// Recorded in a list of its own; subscriptions() keeps the entry, so it is a history and not the
// set now in force.
int RecordingDispatcher::unsubscribe(IMessageSink* sink, const std::string& pattern)
{
    std::lock_guard<std::mutex> lock(mutex);
    unsubscribed.push_back({sink, pattern});
    return 0;
}

std::vector<boost::shared_ptr<LocalMessage>> RecordingDispatcher::posts() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return posted;
}

std::size_t RecordingDispatcher::postCount() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return posted.size();
}

void RecordingDispatcher::reset()
{
    std::lock_guard<std::mutex> lock(mutex);
    posted.clear();
    subscribed.clear();
    unsubscribed.clear();
    postResult = 0;
    onPost = nullptr;
    onSubscribe = nullptr;
}

std::vector<RecordingDispatcher::Subscription> RecordingDispatcher::subscriptions() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return subscribed;
}

std::vector<RecordingDispatcher::Subscription> RecordingDispatcher::unsubscriptions() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return unsubscribed;
}

boost::shared_ptr<LocalMessage> FakeProxy::sendAndWait(const std::string& targetTopic, const std::string& messageType,
                                                       boost::shared_ptr<ISerializable> payload, int timeoutMs)
{
    const Call call{targetTopic, messageType, payload, timeoutMs};
    {
        std::lock_guard<std::mutex> lock(mutex);
        made.push_back(call);
    }
    // With no reply set, a null message is returned at once; the timeout is recorded but not
    // waited for.
    return reply ? reply(call) : boost::shared_ptr<LocalMessage>();
}

std::vector<FakeProxy::Call> FakeProxy::calls() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return made;
}

void FakeProxy::reset()
{
    std::lock_guard<std::mutex> lock(mutex);
    made.clear();
    reply = nullptr;
}

boost::shared_ptr<LocalMessage> messageFromUserInterface(const std::string& messageType, const std::string& targetTopic,
                                                         boost::shared_ptr<ISerializable> payload)
{
    return consentry::makeMessage(messageType, consentry::protocol::userInterfaceTopic, targetTopic, payload);
}

boost::shared_ptr<LocalMessage> makeConsentResponse(const std::string& policyName, const std::string& value,
                                                    const std::string& targetTopic)
{
    return messageFromUserInterface(consentry::protocol::consentResponse, targetTopic,
                                    boost::shared_ptr<ISerializable>(new PolicyEntityPayload(policyName, "", value)));
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so it runs at least once even with a limit of
    // zero, and once more after the last sleep.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A file that cannot be opened gives an empty string, the same as an empty file, so check that it
// exists where that matters.
std::string readFile(const std::string& path)
{
    std::ifstream stream(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

// Lists names of every kind, folders and pipes included, without going into subfolders. It throws
// if the folder does not exist.
std::set<std::string> filesIn(const std::string& folder)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

}  // namespace testing_host
