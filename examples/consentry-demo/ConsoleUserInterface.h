// ConsoleUserInterface: the demo's user-interface component.
//
// Subscribed to "event://Client/Component/UIManager". Each "GetPolicyConsent"
// is queued on the dispatcher thread that delivers it and shown, one at a
// time, on a thread of the component's own, so no dispatcher thread ever
// waits for the person. The choice goes back as a "PolicyConsentResponse" to
// the request's sender topic. At end of input the answer is "Prompt", which
// leaves the policy undecided.
#ifndef CONSENTRY_DEMO_CONSOLEUSERINTERFACE_H
#define CONSENTRY_DEMO_CONSOLEUSERINTERFACE_H

#include <condition_variable>
#include <deque>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "IMessageSink.h"

class MessageDispatcher;

class ConsoleUserInterface : public IMessageSink {
public:
    // With `fixedAnswer` set, every request is answered with it unasked.
    ConsoleUserInterface(std::istream& input, std::ostream& output, std::vector<std::string> choices,
                         std::optional<std::string> fixedAnswer);
    ~ConsoleUserInterface() override;

    void onMessage(boost::shared_ptr<LocalMessage> message) override;

    // The choice a person's line stands for: a choice's number or its text
    // in any letter case; nothing for anything else.
    std::optional<std::string> choiceFor(const std::string& line) const;

private:
    void answerRequests();
    std::string ask(const std::string& policyName, const std::string& consentText);

    std::istream& input;
    std::ostream& output;
    const std::vector<std::string> choices;
    const std::optional<std::string> fixedAnswer;
    MessageDispatcher* const dispatcher;

    std::mutex mutex;
    std::condition_variable requestArrived;
    std::deque<boost::shared_ptr<LocalMessage>> requests;
    bool closing = false;
    bool inputEnded = false;
    std::thread prompter;
};

#endif
