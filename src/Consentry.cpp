// The consent-policy service: lifecycle, policy lookup, consent message
// files, the registry of outstanding requests, both request roads and the
// handling of answers.
#include "Consentry.h"

#include <exception>
#include <mutex>
#include <string_view>

#include <QByteArray>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/thread/thread.hpp>

#include "CommonMessageProperties.h"
#include "ComponentProxy.h"
#include "ConfigurationManager.h"
#include "ConsentProtocol.h"
#include "ConsentTextFile.h"
#include "ConsentryVersion.h"
#include "LocalMessage.h"
#include "Logger.h"
#include "MessageDispatcher.h"
#include "PolicyEntityPayload.h"
#include "TerminalSafe.h"

#define CONSENTRY_LOG(text) logLine(__FILE__, __LINE__, (text))

// The version marker must survive the linker unreferenced, and the slow
// paths must stay out of the fast ones; other compilers get the plain forms.
#if defined(__GNUC__) || defined(__clang__)
#define CONSENTRY_KEEP __attribute__((used))
#define CONSENTRY_NOINLINE __attribute__((noinline))
#else
#define CONSENTRY_KEEP
#define CONSENTRY_NOINLINE
#endif

namespace {

// Found by scanning the shipped binary; nothing reads it at run time.
CONSENTRY_KEEP const char versionMarker[] = "QELT_VERSION:" CONSENTRY_VERSION_STRING;

using consentry::protocol::consentRequest;
using consentry::protocol::consentResponse;
using consentry::protocol::policyKey;
using consentry::protocol::policyKeyPrefix;
using consentry::protocol::serviceTopic;
using consentry::protocol::userInterfaceTopic;
constexpr std::string_view undecidedValue = consentry::protocol::undecided;

// Serialises first calls of getInstance(). A std::mutex at namespace scope is
// constant-initialised, so it is usable before any dynamic initialiser runs.
std::mutex creationMutex;

// Builds file names on this platform use '/', but sources compiled elsewhere
// may carry '\\': the base name is what follows the last of either.
const char* baseName(const char* path)
{
    const char* base = path;
    for (const char* cursor = path; *cursor != '\0'; ++cursor) {
        if (*cursor == '/' || *cursor == '\\') {
            base = cursor + 1;
        }
    }
    return base;
}

// Outside bytes as a log line carries them (a message file's path holds the
// policy's name, the configured folder and language): in the one form every
// view of them takes, so that a line a terminal shows cannot act on it.
std::string shownInLog(const std::string& bytes)
{
    return consentry::terminal::terminalSafe(bytes, false);
}

// The key of a policy read. Reads are the hot path, and most keys are too
// long for the string's inline buffer: each thread keeps a buffer that holds
// the prefix, and a read leases it and writes only the name into it. A store
// that calls back into the service on the same thread finds the buffer
// leased, and that read builds a key of its own.
class PolicyKeyLease {
public:
    explicit PolicyKeyLease(const std::string& policyName)
    {
        Buffer& buffer = threadBuffer();
        if (!buffer.leased) {
            buffer.key.replace(prefixLength, std::string::npos, policyName);
            buffer.leased = true;
            leased = &buffer;
        }
    }
    ~PolicyKeyLease()
    {
        if (leased != nullptr) {
            // An outsized name would pin its memory to the thread for good.
            if (leased->key.capacity() > maxKeptCapacity) {
                leased->key.resize(prefixLength);
                leased->key.shrink_to_fit();
            }
            leased->leased = false;
        }
    }
    PolicyKeyLease(const PolicyKeyLease&) = delete;
    PolicyKeyLease& operator=(const PolicyKeyLease&) = delete;

    explicit operator bool() const { return leased != nullptr; }
    const std::string& key() const { return leased->key; }

private:
    struct Buffer {
        std::string key = policyKeyPrefix;
        bool leased = false;
    };
    static constexpr std::size_t prefixLength = std::char_traits<char>::length(policyKeyPrefix);
    static constexpr std::size_t maxKeptCapacity = 256;

    static Buffer& threadBuffer()
    {
        thread_local Buffer buffer;
        return buffer;
    }

    Buffer* leased = nullptr;
};

inline bool isUndecided(const std::string& value)
{
    return std::string_view(value) == undecidedValue;
}

void pauseBeforeNextRead()
{
    // Each pause is a Boost.Thread interruption point, so that a host can
    // interrupt a caller that waits for another caller's answer.
    boost::this_thread::sleep(boost::posix_time::microsec_clock::universal_time() +
                              boost::posix_time::milliseconds(100));
}

}  // namespace

std::atomic<Consentry*> Consentry::instance{nullptr};

Consentry::Consentry() : logger(Logger::getDefaultInstance()) {}

Consentry::~Consentry() = default;

Consentry* Consentry::getInstance()
{
    // Once created, one load; the rest stays out of line so that this path
    // saves no registers and sets up no frame.
    Consentry* existing = instance.load(std::memory_order_acquire);
    if (existing != nullptr) {
        return existing;
    }
    return createInstance();
}

CONSENTRY_NOINLINE Consentry* Consentry::createInstance()
{
    std::lock_guard<std::mutex> lock(creationMutex);
    Consentry* existing = instance.load(std::memory_order_relaxed);
    if (existing != nullptr) {
        return existing;
    }
    Consentry* created = new Consentry();
    // Stored before subscribing: a delivery may call getInstance() from
    // onMessage() before subscribe() returns, and must find this object on
    // the fast path rather than wait for the lock held here.
    instance.store(created, std::memory_order_release);
    const std::string pattern = consentry::protocol::servicePattern;
    MessageDispatcher::getInstance()->subscribe(created, pattern);
    return created;
}

void Consentry::logLine(const char* sourceFile, int sourceLine, const std::string& text)
{
    logger->logError(std::string(baseName(sourceFile)) + "[" + std::to_string(sourceLine) + "] -> " + text);
}

int Consentry::getPolicyValue(const std::string& policyName, std::string& value)
{
    ConfigurationManager* store = ConfigurationManager::getDefaultInstance();
    const PolicyKeyLease lease(policyName);
    const int result =
        lease ? store->getValue(lease.key(), value, 0) : store->getValue(policyKey(policyName), value, 0);
    if (result != 0) {
        value.assign(undecidedValue.data(), undecidedValue.size());
    }
    return 0;
}

std::string Consentry::locateMessageFile(const std::string& policyName, std::string& language)
{
    ConfigurationManager* store = ConfigurationManager::getDefaultInstance();
    std::string dataPath;
    if (store->getValue(consentry::protocol::dataPathKey, dataPath, 0) != 0) {
        CONSENTRY_LOG("CONSENTRY: Error retrieving DataPath. Using hardcoded default (./)");
        dataPath = "./";
    }
    if (store->getValue(consentry::protocol::languageKey, language, 0) != 0) {
        CONSENTRY_LOG("CONSENTRY: Error retrieving agent language.");
        language.clear();
    }
    return consentry::consentTextPath(dataPath, language, policyName);
}

std::string Consentry::getPolicyFilename(const std::string& policyName)
{
    std::string language;
    return locateMessageFile(policyName, language);
}

int Consentry::getPolicyMessage(const std::string& policyName, QString& text)
{
    QByteArray bytes;
    if (readConsentText(policyName, bytes) != 0) {
        text.clear();
        return 1;
    }
    // One QChar per byte, so that the text gives back the bytes it was read
    // from whatever their encoding.
    text = QString::fromLatin1(bytes);
    return 0;
}

int Consentry::readConsentText(const std::string& policyName, QByteArray& bytes)
{
    std::string language;
    const std::string path = locateMessageFile(policyName, language);
    if (!consentry::staysInMessageDirectory(language, policyName)) {
        CONSENTRY_LOG("CONSENTRY: Refusing to read a message file outside the message directory.");
        return 1;
    }
    std::string problem;
    switch (consentry::readConsentTextFile(path, bytes, problem)) {
        case consentry::SmallFileRead::Read:
            break;
        case consentry::SmallFileRead::CannotOpen:
            CONSENTRY_LOG("CONSENTRY: Could not open message file [" + shownInLog(path) + "] for reading.");
            return 1;
        case consentry::SmallFileRead::Refused:
            // A FIFO would hang the caller, a device or a huge file eat its
            // memory: a consent text is a small regular file.
            CONSENTRY_LOG("CONSENTRY: Refusing message file [" + shownInLog(path) + "]: " + shownInLog(problem) + ".");
            return 1;
    }
    return 0;
}

bool Consentry::isConsentPending(const std::string& policyName)
{
    boost::mutex::scoped_lock lock(pendingMutex);
    return pendingConsents.count(policyName) != 0;
}

int Consentry::addPendingConsent(const std::string& policyName)
{
    boost::mutex::scoped_lock lock(pendingMutex);
    return pendingConsents.insert(policyName).second ? 0 : 1;
}

int Consentry::removePendingConsent(const std::string& policyName)
{
    boost::mutex::scoped_lock lock(pendingMutex);
    return pendingConsents.erase(policyName) != 0 ? 0 : 1;
}

int Consentry::clearPendingConsents()
{
    boost::mutex::scoped_lock lock(pendingMutex);
    pendingConsents.clear();
    return 0;
}

boost::shared_ptr<PolicyEntityPayload> Consentry::consentRequestPayload(const std::string& policyName)
{
    // The request carries the bytes themselves; no text conversion on the way.
    QByteArray text;
    if (readConsentText(policyName, text) != 0) {
        CONSENTRY_LOG("CONSENTRY: Policy message could not be read");
        return boost::shared_ptr<PolicyEntityPayload>();
    }
    return boost::shared_ptr<PolicyEntityPayload>(
        new PolicyEntityPayload(policyName, text.toStdString(), std::string()));
}

int Consentry::requestPolicyValue(const std::string& policyName)
{
    std::string value;
    getPolicyValue(policyName, value);
    if (!isUndecided(value)) {
        return 0;
    }
    // Checked before the file is read, so that repeated calls while an answer
    // is awaited stay cheap; the mark itself is taken below.
    if (isConsentPending(policyName)) {
        return 0;
    }
    return sendConsentRequest(policyName);
}

// Out of line, so that the calls that return above set up no frame for what
// sending needs.
CONSENTRY_NOINLINE int Consentry::sendConsentRequest(const std::string& policyName)
{
    const boost::shared_ptr<PolicyEntityPayload> payload = consentRequestPayload(policyName);
    if (!payload) {
        return 0;
    }
    // Taken before posting: the answer may be delivered before post()
    // returns, and must find the mark. Of two overlapping calls only the one
    // that takes it sends a request.
    if (addPendingConsent(policyName) != 0) {
        return 0;
    }
    try {
        CommonMessageProperties properties;
        properties.protocolVersion = 1;
        properties.targetTopic = userInterfaceTopic;
        properties.senderTopic = serviceTopic;
        properties.messageType = consentRequest;
        boost::shared_ptr<LocalMessage> message(new LocalMessage(properties));
        message->setPayload(payload);
        if (MessageDispatcher::getInstance()->post(message) != 0) {
            removePendingConsent(policyName);
            CONSENTRY_LOG("CONSENTRY: ERROR: Could not post message.");
            return 1;
        }
    } catch (...) {
        // The request did not go out, or its fate is unknown: a mark left
        // behind would keep the policy from ever being asked again.
        removePendingConsent(policyName);
        throw;
    }
    return 0;
}

void Consentry::onMessage(boost::shared_ptr<LocalMessage> message)
{
    if (!message) {
        return;
    }
    if (message->getMessageType() == consentResponse) {
        processConsentResponse(message);
    }
}

void Consentry::processConsentResponse(boost::shared_ptr<LocalMessage> message)
{
    // Nothing may escape to the dispatcher's thread.
    try {
        if (message->getTargetTopic() == serviceTopic) {
            applyConsentResponse(message, nullptr);
        }
    } catch (const std::exception& error) {
        CONSENTRY_LOG("CONSENTRY: Exception caught.");
        CONSENTRY_LOG(shownInLog(error.what()));
    } catch (...) {
        CONSENTRY_LOG("CONSENTRY: Unknown exception caught.");
    }
}

int Consentry::applyConsentResponse(boost::shared_ptr<LocalMessage> message, const std::string* awaitedPolicy)
{
    const boost::shared_ptr<PolicyEntityPayload> answer =
        boost::dynamic_pointer_cast<PolicyEntityPayload>(message->getPayload());
    if (!answer) {
        return 1;
    }
    const std::string policyName = answer->getPolicyName();
    const std::string value = answer->getPolicyValue();

    if (awaitedPolicy == nullptr) {
        // Anyone on the bus can address the service; only an answer to a
        // request it sent, and only the first, may decide for the user.
        if (removePendingConsent(policyName) != 0) {
            CONSENTRY_LOG("CONSENTRY: ERROR: Ignoring consent response for a policy that was not requested.");
            return 1;
        }
    } else {
        if (policyName != *awaitedPolicy) {
            CONSENTRY_LOG("CONSENTRY: ERROR: Consent response names another policy.");
            return 1;
        }
        // The user has now decided; an asynchronous request for the same
        // policy needs no answer of its own.
        removePendingConsent(policyName);
    }

    if (ConfigurationManager::getDefaultInstance()->setValue(policyKey(policyName), value, 0) != 0) {
        CONSENTRY_LOG("CONSENTRY: ERROR: Could not set policy value.");
        return 1;
    }
    return 0;
}

int Consentry::requestAndWaitPolicyValue(const std::string& policyName, std::string& value)
{
    getPolicyValue(policyName, value);
    if (!isUndecided(value)) {
        return 0;
    }
    if (isConsentPending(policyName)) {
        // The outstanding request's answer is stored on a dispatcher thread;
        // each cycle reads, then pauses, then tests what it read.
        do {
            getPolicyValue(policyName, value);
            pauseBeforeNextRead();
        } while (isUndecided(value));
        return 0;
    }
    const boost::shared_ptr<PolicyEntityPayload> payload = consentRequestPayload(policyName);
    if (!payload) {
        return 0;
    }
    const boost::shared_ptr<LocalMessage> reply =
        ComponentProxy::sendAndWait(userInterfaceTopic, consentRequest, payload, -1);
    if (!reply) {
        CONSENTRY_LOG("CONSENTRY: ERROR: No consent response received.");
    } else {
        applyConsentResponse(reply, &policyName);
    }
    getPolicyValue(policyName, value);
    return 0;
}
