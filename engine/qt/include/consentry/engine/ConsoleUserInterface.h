// ConsoleUserInterface: the user-interface component at a terminal.
//
// Subscribed to "event://Client/Component/UIManager". Each "GetPolicyConsent"
// is queued on the dispatcher thread that delivers it and shown, one at a
// time, on a thread of the component's own, so no dispatcher thread ever
// waits for the person; the choices, labels and language are the ones the
// ConsentStore holds when it is shown. Everything it writes is made safe
// for the terminal first (TerminalText.h), so no consent text can fake the
// choices or hide what came before. Every answer is recorded as a consent
// receipt and only then sent back as a "PolicyConsentResponse" to the
// request's sender topic. At end of input the answer is "Prompt", which
// leaves the policy undecided.
//
// Before it asks, it reads the policy: a decided one is answered with its
// stored value at once, with no prompt and no receipt (nobody answered), and
// one whose stored decision cannot be read is asked of nobody.
//
// `failed` is called, on the component's thread, with a sentence saying
// what went wrong when a request could not be put to the person and
// answered: its receipt could not be committed (the answer is not sent; the
// request is answered "Prompt", which decides nothing); the
// question could not be written (no answer is read, no receipt written,
// nothing sent); or its consent text is empty or unreadable (it is answered
// "Prompt" with no receipt, since nobody was asked).
//
// Destroying it waits for the question on screen to be answered (or for the
// end of input); stop the dispatcher's deliveries first.
#ifndef CONSENTRY_ENGINE_CONSOLEUSERINTERFACE_H
#define CONSENTRY_ENGINE_CONSOLEUSERINTERFACE_H

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "BusHelpers.h"
#include "consentry/engine/ConsentLabels.h"
#include "consentry/engine/EngineExport.h"

namespace consentry::engine {

class ConsentReceipts;
class ConsentStore;

class CONSENTRY_ENGINE_EXPORT ConsoleUserInterface : public consentry::SubscribedSink {
public:
    using Failed = std::function<void(const std::string& message)>;

    // With `fixedAnswer` set, every request is answered with it unasked. The
    // store and the receipts must outlive this object.
    ConsoleUserInterface(std::istream& input, std::ostream& output, ConsentStore& store, ConsentReceipts& receipts,
                         std::optional<std::string> fixedAnswer, Failed failed);
    ~ConsoleUserInterface() override;
    ConsoleUserInterface(const ConsoleUserInterface&) = delete;
    ConsoleUserInterface& operator=(const ConsoleUserInterface&) = delete;

    void onMessage(boost::shared_ptr<LocalMessage> message) override;

    // The choice a person's line stands for: a choice's number, its label or
    // its value in any letter case; nothing for anything else.
    static std::optional<std::string> choiceFor(const std::string& line, const std::vector<std::string>& choices,
                                                const ConsentLabels& labels);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

}  // namespace consentry::engine

#endif
