// ConsoleUserInterface: the demo's user-interface component.
//
// Subscribed to "event://Client/Component/UIManager". Each "GetPolicyConsent"
// is queued on the dispatcher thread that delivers it and shown, one at a
// time, on a thread of the component's own, so no dispatcher thread ever
// waits for the person. The choice goes back as a "PolicyConsentResponse" to
// the request's sender topic. At end of input the answer is "Prompt", which
// leaves the policy undecided. The prompt and the choices' labels are in the
// consent texts' language; the values sent back are the choices themselves.
#ifndef CONSENTRY_DEMO_CONSOLEUSERINTERFACE_H
#define CONSENTRY_DEMO_CONSOLEUSERINTERFACE_H

#include <condition_variable>
#include <deque>
#include <iosfwd>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "IMessageSink.h"

class MessageDispatcher;

// What the console says, in one language. English unless a strings file
// says otherwise.
struct ConsoleLabels {
    std::string choicePrompt = "Your choice:";
    std::string retry = "Please type a number from 1 to {count} or one of the choices.";
    std::string noAnswer = "(no answer: the policy stays undecided)";
    std::map<std::string, std::string> choiceLabels;  // value -> label

    // Reads `file`: UTF-8 lines "key=value" with the keys choice-prompt,
    // retry, no-answer and choice.<VALUE>; '#' starts a comment. A missing
    // file or key keeps the English text.
    static ConsoleLabels load(const std::string& file);
    const std::string& labelFor(const std::string& value) const;
};

class ConsoleUserInterface : public IMessageSink {
public:
    // With `fixedAnswer` set, every request is answered with it unasked.
    ConsoleUserInterface(std::istream& input, std::ostream& output, std::vector<std::string> choices,
                         std::optional<std::string> fixedAnswer, ConsoleLabels labels = ConsoleLabels());
    ~ConsoleUserInterface() override;

    void onMessage(boost::shared_ptr<LocalMessage> message) override;

    // The choice a person's line stands for: a choice's number, its label or
    // its value in any letter case; nothing for anything else.
    std::optional<std::string> choiceFor(const std::string& line) const;

private:
    void answerRequests();
    std::string ask(const std::string& policyName, const std::string& consentText);

    std::istream& input;
    std::ostream& output;
    const std::vector<std::string> choices;
    const std::optional<std::string> fixedAnswer;
    const ConsoleLabels labels;
    MessageDispatcher* const dispatcher;

    std::mutex mutex;
    std::condition_variable requestArrived;
    std::deque<boost::shared_ptr<LocalMessage>> requests;
    bool closing = false;
    bool inputEnded = false;
    std::thread prompter;
};

#endif
