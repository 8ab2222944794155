// What every user-interface component does with a consent request, before
// and after the person answers: the same rules for the console, the Qt
// Widgets dialog and the Qt Quick one.
#ifndef CONSENTRY_ENGINE_CONSENTREQUESTS_H
#define CONSENTRY_ENGINE_CONSENTREQUESTS_H

#include <string>
#include <vector>

#include "ConfigurationManager.h"
#include "LocalMessage.h"
#include "consentry/engine/EngineExport.h"
#include "consentry/engine/Status.h"

namespace consentry::engine {

class ConsentLabels;
class ConsentReceipts;
class ConsentStore;

// Before a component shows `request`: Ok when it is to ask the person. A
// policy the store holds decided is answered with its stored value at once
// (Answered; nobody answered: no receipt); one whose stored decision cannot
// be read (ReadFailed), or whose consent text holds nothing readable
// (Unavailable), is answered "Prompt" and put to nobody, the message saying
// why and naming the policy as `shownName`; a message that is no consent
// request is Invalid.
CONSENTRY_ENGINE_EXPORT Status screenConsentRequest(ConfigurationManager& store, const LocalMessage& request,
                                                    const std::string& shownName);

// What a component shows with a request it is to ask: the choices the store
// offers for `policyName` and the labels of its labels file, fixed as it is
// shown so that the receipt says exactly that; Ok then. Answered when the
// store answered it without a question (ConsentStore::mayAsk(): a standing
// preference, an embargo after dismissals), which the log says. When the
// labels file cannot be used (not a regular file, too large) the request is
// answered "Prompt" and the failure says why, naming the policy as
// `shownName`.
CONSENTRY_ENGINE_EXPORT Status presentConsentRequest(ConsentStore& store, const LocalMessage& request,
                                                     const std::string& policyName, const std::string& shownName,
                                                     std::vector<std::string>& choices, ConsentLabels& labels);

// How a component answers `request` with the person's `choice` among
// `offered` (ConsentStore::choicesFor()), shown with `labels`: tells the
// store what the answer stands for, then records the receipt (with the
// labels as shown) and posts the answer
// (ConsentReceipts::answer(), whose result it returns). onceChoice is
// answered with the store's onceValue(), with a receipt of lifetime "once".
// When the receipt cannot be committed (WriteFailed), the answer is not
// sent: the request is answered "Prompt" instead, which decides nothing and
// ends it, so that the service does not wait for it for ever.
CONSENTRY_ENGINE_EXPORT Status answerConsentRequest(ConsentStore& store, ConsentReceipts& receipts,
                                                    const LocalMessage& request, const std::string& choice,
                                                    const std::vector<std::string>& offered,
                                                    const ConsentLabels& labels, const std::string& method,
                                                    const std::string& language);

}  // namespace consentry::engine

#endif
