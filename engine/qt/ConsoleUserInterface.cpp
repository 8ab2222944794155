/*
 * Puts consent requests that arrive on the bus to a person over a pair of text streams, one at a
 * time, and hands each answer on to be recorded. onMessage() only queues a request; a single
 * prompter thread takes it off, screens it, prints the question, reads lines until one names a
 * choice and passes that choice to answerConsentRequest(). The queue and the closing flag are
 * shared between the threads under one mutex, while the streams are used by the prompter alone.
 * With a fixed answer nothing is printed or read.
 */
#include "consentry/engine/ConsoleUserInterface.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <istream>
#include <ostream>
#include <thread>

#include "LocalMessage.h"
#include "Locks.h"
#include "PolicyEntityPayload.h"
#include "consentry/engine/ConsentReceipts.h"
#include "consentry/engine/ConsentRequests.h"
#include "consentry/engine/ConsentStore.h"
#include "consentry/engine/TerminalText.h"

using consentry::common::Mutex;
using consentry::common::MutexLock;

namespace consentry::engine {

namespace {

using consentry::protocol::undecided;

// Works byte by byte, so in the C locale only ASCII letters are folded. The lambda takes unsigned
// char because std::tolower() is undefined for negative values, which bytes above 127 can be in a
// plain char.
std::string lowered(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

// The streams, the store and the receipts are held by reference, so they must outlive this object
// and its prompter thread.
struct CONSENTRY_ENGINE_NO_EXPORT ConsoleUserInterface::Private {
    Private(std::istream& theInput, std::ostream& theOutput, ConsentStore& theStore, ConsentReceipts& theReceipts,
            std::optional<std::string> theFixedAnswer, Failed theFailed)
        : input(theInput),
          output(theOutput),
          store(theStore),
          receipts(theReceipts),
          fixedAnswer(std::move(theFixedAnswer)),
          failed(std::move(theFailed))
    {}

    void answerRequests();
    // The answer, or nothing when the question could not be written.
    std::optional<std::string> ask(const std::string& policyName, const std::string& consentText,
                                   const std::vector<std::string>& choices, const ConsentLabels& labels);

    std::istream& input;
    std::ostream& output;
    ConsentStore& store;
    ConsentReceipts& receipts;
    const std::optional<std::string> fixedAnswer;
    // Called on the prompter thread, with the mutex released.
    const Failed failed;

    Mutex mutex;
    std::condition_variable requestArrived;
    std::deque<boost::shared_ptr<LocalMessage>> requests CONSENTRY_GUARDED_BY(mutex);
    bool closing CONSENTRY_GUARDED_BY(mutex) = false;
    // Needs no lock, as ask() alone reads and sets it. It is never cleared: after the input ends,
    // later questions are answered as undecided without being shown.
    bool inputEnded = false;  // the prompter's own
    std::thread prompter;
    // Made once everything above exists, ended first.
    std::optional<consentry::ScopedSubscription> subscription;
};

ConsoleUserInterface::ConsoleUserInterface(std::istream& input, std::ostream& output, ConsentStore& store,
                                           ConsentReceipts& receipts, std::optional<std::string> fixedAnswer,
                                           Failed failed)
    : d(std::make_unique<Private>(input, output, store, receipts, std::move(fixedAnswer), std::move(failed)))
{
    // Started before the subscription exists, so a thread is there to serve the first request
    // delivered.
    d->prompter = std::thread([this] { d->answerRequests(); });
    d->subscription.emplace(*this, consentry::protocol::userInterfaceTopic);
}

ConsoleUserInterface::~ConsoleUserInterface()
{
    // No delivery runs once the subscription is gone.
    d->subscription.reset();
    {
        // Set under the mutex, or the prompter could test its condition, miss the notification and
        // then sleep for good, leaving join() stuck.
        MutexLock lock(d->mutex);
        d->closing = true;
    }
    d->requestArrived.notify_all();
    // Waits until the requests still queued are dealt with, including a line being read from the
    // input.
    d->prompter.join();
}

void ConsoleUserInterface::onMessage(boost::shared_ptr<LocalMessage> message)
{
    if (!message || message->getMessageType() != consentry::protocol::consentRequest) {
        return;
    }
    MutexLock lock(d->mutex);
    d->requests.push_back(message);
    d->requestArrived.notify_one();
}

void ConsoleUserInterface::Private::answerRequests()
{
    while (true) {
        boost::shared_ptr<LocalMessage> request;
        {
            MutexLock lock(mutex);
            requestArrived.wait(lock.forWaiting(),
                                [this]() CONSENTRY_REQUIRES(mutex) { return closing || !requests.empty(); });
            // An empty queue after the wait means closing. Requests left at closing are served
            // first: with two queued, the loop runs twice more, and the third wait returns at once
            // and ends the thread.
            if (requests.empty()) {
                return;
            }
            // Taken off under the lock, which is released before the question is asked, so
            // deliveries are not held up while the person thinks.
            request = requests.front();
            requests.pop_front();
        }
        const auto payload = boost::dynamic_pointer_cast<PolicyEntityPayload>(request->getPayload());
        if (!payload) {
            continue;
        }
        const std::string policyName = payload->getPolicyName();
        // The escaped name is for messages and display; the raw one is kept for ask() and
        // presentConsentRequest().
        const std::string shownName = terminalSafe(policyName, TerminalText::Field);
        std::vector<std::string> choices;
        ConsentLabels labels;
        Status asking = screenConsentRequest(store, *request, shownName);
        if (asking.ok()) {
            asking = presentConsentRequest(store, *request, policyName, shownName, choices, labels);
        }
        if (!asking.ok()) {
            // Answered means there is nothing left to ask, so it is skipped silently; any other
            // failing status is told to the host.
            if (asking.code() != Status::Code::Answered) {
                failed(asking.message());
            }
            continue;
        }
        const std::optional<std::string> choice = ask(policyName, payload->getMessageText(), choices, labels);
        if (!choice) {
            failed("the consent request for '" + shownName +
                   "' could not be shown: its output cannot be written, so no answer was read or recorded");
            continue;
        }
        // The method reads "fixed" when the answer came from the constructor and "console" when it
        // came through ask().
        const Status answered = answerConsentRequest(store, receipts, *request, *choice, choices, labels,
                                                     fixedAnswer ? "fixed" : "console", store.settings().language());
        if (answered.code() == Status::Code::WriteFailed) {
            failed("the answer was not sent, because its consent receipt could not be recorded: " + answered.message());
        }
    }
}

std::optional<std::string> ConsoleUserInterface::Private::ask(const std::string& policyName,
                                                              const std::string& consentText,
                                                              const std::vector<std::string>& choices,
                                                              const ConsentLabels& labels)
{
    if (fixedAnswer) {
        return *fixedAnswer;
    }
    if (inputEnded) {
        return std::string(undecided);
    }
    const std::string text = terminalSafe(consentText, TerminalText::ConsentText);
    output << "\n" << text;
    // Ends the text's last line only if it is still open, so one blank line precedes the policy
    // name whether or not the text ends in a newline.
    if (!text.empty() && text.back() != '\n') {
        output << "\n";
    }
    output << "\n[" << terminalSafe(policyName, TerminalText::Field) << "]\n";
    for (std::size_t i = 0; i < choices.size(); ++i) {
        output << "  " << (i + 1) << ") " << terminalSafe(labels.labelFor(choices[i]), TerminalText::Field) << "\n";
    }
    while (true) {
        // Flushed before the read so that the prompt is visible, and so that a failed write shows
        // in the stream's state tested next.
        output << terminalSafe(labels.choicePrompt(), TerminalText::Field) << " " << std::flush;
        // A question nobody could see is not asked: no answer is read.
        if (!output) {
            return std::nullopt;
        }
        std::string line;
        // A last line without a newline still counts as an answer; the read fails only when
        // nothing is left.
        if (!std::getline(input, line)) {
            output << "\n" << terminalSafe(labels.noAnswer(), TerminalText::Field) << "\n" << std::flush;
            inputEnded = true;
            return std::string(undecided);
        }
        if (const auto choice = choiceFor(line, choices, labels)) {
            return *choice;
        }
        output << terminalSafe(ConsentLabels::filled(labels.retry(), "count", std::to_string(choices.size())),
                               TerminalText::Field)
               << "\n";
    }
}

std::optional<std::string> ConsoleUserInterface::choiceFor(const std::string& line,
                                                           const std::vector<std::string>& choices,
                                                           const ConsentLabels& labels)
{
    const std::string answer = trimmedText(line);
    // Must come before the digit test: all_of() is true for an empty string, and std::stoul()
    // would throw on it.
    if (answer.empty()) {
        return std::nullopt;
    }
    // At most three digits are read as a number, which keeps std::stoul() from overflowing. With
    // three choices, "2" gives choices[1], while "0" and "4" give nothing and ask() prompts again;
    // "0002" is compared as a name instead.
    if (std::all_of(answer.begin(), answer.end(), [](unsigned char c) { return std::isdigit(c) != 0; }) &&
        answer.size() < 4) {
        const std::size_t number = std::stoul(answer);
        if (number >= 1 && number <= choices.size()) {
            return choices[number - 1];
        }
        return std::nullopt;
    }
    for (const std::string& choice : choices) {
        // Matches the value or its label, whatever the case, but returns the value, so the answer
        // does not depend on the language shown.
        if (lowered(choice) == lowered(answer) || lowered(labels.labelFor(choice)) == lowered(answer)) {
            return choice;
        }
    }
    return std::nullopt;
}

}  // namespace consentry::engine
