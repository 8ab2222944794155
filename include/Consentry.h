// Consentry: the consent-policy service of a host process.
//
// Components ask the service for the value of named policies. A policy's
// value lives in the host's configuration store under "Policies/<name>";
// "Prompt" (or no value at all) means the user has not decided yet. For an
// undecided policy the service sends the user-interface component a
// "GetPolicyConsent" request carrying the policy's localized consent text,
// read from <DataPath>locale/<Language>/<name>.msg, and stores the user's
// answer when it comes back.
//
// There is one service object per process, created by the first call of
// getInstance() and never destroyed. It owns no thread: calls run on their
// callers' threads and answers arrive on the dispatcher's threads. Every
// operation may be called from any thread at any time.
//
// Results: the operations return 0 on success or when there is nothing to
// do, and 1 on failure, as each one states. Failures are reported as single
// lines through the host's Logger. Exceptions thrown by the host pass to the
// caller, except while an incoming answer is handled.
#ifndef CONSENTRY_CONSENTRY_H
#define CONSENTRY_CONSENTRY_H

#include <atomic>
#include <set>
#include <string>

#include <QString>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "ConsentryExport.h"
#include "IMessageSink.h"

class LocalMessage;
class Logger;
class PolicyEntityPayload;

class Consentry : private boost::noncopyable, public IMessageSink {
public:
    // The one service object. The first call creates it and subscribes it for
    // "target://Client/Component/Consentry/*"; once it exists, a call is a
    // single atomic load. Throws what construction or subscribing throws: a
    // failed construction is retried by the next call, a failed subscription
    // is not (the object stays, without a subscription).
    CONSENTRY_EXPORT static Consentry* getInstance();

    // Reads the policy into `value`: the stored text, or "Prompt" when the
    // store holds none or cannot be read. Always returns 0.
    CONSENTRY_EXPORT int getPolicyValue(const std::string& policyName, std::string& value);

    // Asks the user about an undecided policy without waiting for the answer,
    // which is stored when it arrives. Sends nothing for a decided policy, for
    // one whose request is still outstanding, or when the consent text cannot
    // be read. Returns 1 when the dispatcher refused the request, else 0.
    CONSENTRY_EXPORT int requestPolicyValue(const std::string& policyName);

    // Like requestPolicyValue(), but blocks until the answer is stored and
    // returns the policy's value then in `value` ("Prompt" when no decision
    // could be had). For a policy whose asynchronous request is outstanding
    // it sends nothing and waits, in 100 ms pauses that are Boost.Thread
    // interruption points, until a decision is stored. Always returns 0.
    //
    // It waits with no limit of its own, for a person. Never call it on a
    // thread that the answer needs: in a Qt application the consent dialog
    // runs on the GUI thread's event loop, so a call there freezes the
    // application for good. Application code on Qt asks with
    // consentry::engine::ConsentClient::ask() and waits for its answered()
    // signal instead.
    CONSENTRY_EXPORT int requestAndWaitPolicyValue(const std::string& policyName, std::string& value);

    ~Consentry() override;

    // Handles the "PolicyConsentResponse" answers addressed to the service;
    // everything else is ignored. Never throws past reading the message type.
    void onMessage(boost::shared_ptr<LocalMessage> message) override;

private:
    // Diagnostic tools and tests reach the exported private operations below
    // through this class; nothing in the library defines it.
    friend class ConsentryPrivateAccess;

    Consentry();

    // The slow path of getInstance(): creates and subscribes the object
    // under a lock, unless another thread got there first.
    static Consentry* createInstance();

    // The consent message file of a policy:
    // <DataPath>locale/<Language>/<name>.msg, with "./" and the empty
    // language standing in for settings that cannot be read.
    CONSENTRY_EXPORT std::string getPolicyFilename(const std::string& policyName);

    // Reads the policy's consent text, up to its first NUL byte, one QChar per
    // byte. Returns 0 when read; 1, with `text` empty, when the file cannot be
    // opened or would lie outside the message directory.
    CONSENTRY_EXPORT int getPolicyMessage(const std::string& policyName, QString& text);

    // The bytes of the policy's consent text, up to its first NUL byte. Logs
    // and returns 1 when the file cannot be opened or would lie outside the
    // message directory; 0 when read.
    int readConsentText(const std::string& policyName, QByteArray& bytes);

    // Forgets every outstanding request; answers to them are then ignored.
    CONSENTRY_EXPORT int clearPendingConsents();

    // The registry of outstanding asynchronous requests. Each operation is one
    // critical section under pendingMutex and calls nothing else.
    bool isConsentPending(const std::string& policyName);
    // 0 when this call took the mark, 1 when the policy was already pending.
    int addPendingConsent(const std::string& policyName);
    // 0 when this call removed the mark, 1 when the policy was not pending.
    int removePendingConsent(const std::string& policyName);

    // The payload of a consent request for the policy: its name and the bytes
    // of its consent text. Null, with the failure logged, when the text
    // cannot be read.
    boost::shared_ptr<PolicyEntityPayload> consentRequestPayload(const std::string& policyName);

    // The sending half of requestPolicyValue(), for an undecided policy
    // without an outstanding request: reads the text, takes the mark, posts.
    int sendConsentRequest(const std::string& policyName);

    void processConsentResponse(boost::shared_ptr<LocalMessage> message);

    // Stores the decision that the message's payload carries. With
    // `awaitedPolicy` null (an answer that arrived on the bus) it is applied
    // only when it takes the policy's pending mark; otherwise (the reply to a
    // synchronous request) only when it names *awaitedPolicy. Returns 0 when
    // the value was stored, 1 when not.
    int applyConsentResponse(boost::shared_ptr<LocalMessage> message, const std::string* awaitedPolicy);

    // Reads the data path and language (logging and replacing each one that
    // cannot be read) and builds the message file path from them; `language`
    // receives the language used.
    std::string locateMessageFile(const std::string& policyName, std::string& language);

    void logLine(const char* sourceFile, int sourceLine, const std::string& text);

    Logger* logger;
    std::set<std::string> pendingConsents;
    boost::mutex pendingMutex;

    static std::atomic<Consentry*> instance;
};

#endif
