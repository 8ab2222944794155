/*
 * Takes a consent request from its arrival to the person's answer. Screening settles requests that
 * are already decided or cannot be shown, presenting applies the asking rules and prepares choices
 * and labels, and answering records a receipt before the decision counts. An Ok status from the
 * first two means the request may go on; otherwise it must not be shown. Where a policy request is
 * stopped, an answer is posted for it, often "undecided", so that nobody keeps waiting.
 */
#include "consentry/engine/ConsentRequests.h"

#include "BusHelpers.h"
#include "ConsentProtocol.h"
#include "PolicyEntityPayload.h"
#include "consentry/engine/ConsentLabels.h"
#include "consentry/engine/ConsentReceipts.h"
#include "consentry/engine/ConsentStore.h"
#include "consentry/engine/TerminalText.h"

#include <set>

#include "Locks.h"
#include "Logger.h"

using consentry::common::Mutex;
using consentry::common::MutexLock;

namespace consentry::engine {

namespace {

// Says once per labels file, for the life of the process, that its
// language's labels are incomplete: every question would say it again.
void reportIncompleteLabels(const std::string& file, const std::string& language, const std::string& missing)
{
    // Guards `reported`, which is shared by the whole process. The lock is released before the
    // logger is called.
    static Mutex mutex;
    static std::set<std::string> reported;
    {
        MutexLock lock(mutex);
        // insert() reports false when the file is already in the set, so only the first caller for
        // a file goes on to log.
        if (!reported.insert(file).second) {
            return;
        }
    }
    // Tells the two outcomes of ConsentLabels::forQuestion apart: a missing choice label made the
    // whole set English, other missing texts only themselves. "choice-prompt" does not match, as
    // it has a hyphen where the dot would be.
    const bool choices = missing.find("choice.") != std::string::npos;
    Logger::getDefaultInstance()->logError(
        "consentry: the labels for the language '" + terminalSafe(language, TerminalText::Field) + "' lack " + missing +
        (choices ? ": its questions are asked with the English labels" : ": those are shown in English"));
}

}  // namespace

// The order matters: the store must expect the answer before the receipt's side gives it, and the
// expectation is withdrawn again when that fails.
Status answerConsentRequest(ConsentStore& store, ConsentReceipts& receipts, const LocalMessage& request,
                            const std::string& choice, const std::vector<std::string>& offered,
                            const ConsentLabels& labels, const std::string& method, const std::string& language)
{
    // For the choice for one time this returns the configured once value, so the receipt carries
    // the real answer while `choice` still decides its lifetime.
    const std::string value = store.expectAnswer(request, choice);
    // What the buttons said is part of what was shown.
    const std::string labelsShown = labels.shownFor(offered);
    const auto payload = boost::dynamic_pointer_cast<PolicyEntityPayload>(request.getPayload());
    // Marks the method when the person started the request; a message without a policy payload
    // keeps the method as given.
    const std::string recorded = payload ? store.answerMethod(payload->getPolicyName(), method) : method;
    Status answered = receipts.answer(request, value, offered, recorded, language,
                                      choice == onceChoice ? lifetimes::once : lifetimes::lasting, &labelsShown);
    if (!answered.ok()) {
        // The answer will not be written as given.
        store.forgetAnswer(request);
    }
    if (answered.code() == Status::Code::WriteFailed) {
        // No receipt, so no decision; but the request ends, undecided: the
        // service stops waiting for it and the policy can be asked again.
        consentry::postConsentAnswer(request, consentry::protocol::undecided);
    }
    return answered;
}

// Ok means nothing stands in the way of asking. A message that is no policy request gets Invalid
// and no posted answer; the other refusals are posted here.
Status screenConsentRequest(ConfigurationManager& store, const LocalMessage& request, const std::string& shownName)
{
    const auto payload = boost::dynamic_pointer_cast<PolicyEntityPayload>(request.getPayload());
    if (!payload) {
        return Status(Status::Code::Invalid, "not a consent request: no policy payload");
    }
    const std::string notPut = "the consent request for '" + shownName + "' was not put to anyone: ";
    std::string value;
    Status refusal;
    // The codes are those of ConsentStore::getValue: 0 for a value, 1 for none, anything else for
    // a decision that could not be read.
    switch (store.getValue(consentry::protocol::policyKey(payload->getPolicyName()), value, 0)) {
        case 0:
            // A stored "undecided" is not a decision, so the request goes on as if nothing were
            // stored.
            if (value != consentry::protocol::undecided) {
                consentry::postConsentAnswer(request, value);
                return Status(Status::Code::Answered, "'" + shownName + "' is decided: answered with its decision");
            }
            break;
        case 1:
            break;
        default:
            refusal = Status(Status::Code::ReadFailed,
                             notPut + "its stored decision cannot be read, and a new answer could overwrite it");
    }
    // Looked at only if the stored decision raised no objection, so that the first reason found is
    // the one reported.
    if (refusal.ok() && !hasReadableText(payload->getMessageText())) {
        refusal = Status(Status::Code::Unavailable, notPut + "its consent text is empty or holds nothing readable");
    }
    if (!refusal.ok()) {
        consentry::postConsentAnswer(request, consentry::protocol::undecided);
    }
    return refusal;
}

// On Ok, `choices` and `labels` are filled and belong together; the caller should offer exactly
// these, since the labels were checked against this list.
Status presentConsentRequest(ConsentStore& store, const LocalMessage& request, const std::string& policyName,
                             const std::string& shownName, std::vector<std::string>& choices, ConsentLabels& labels)
{
    choices = store.settings().choicesFor(policyName);
    // mayAsk has answered the request itself when it returns anything but Ok, so here it is logged
    // and not answered a second time.
    if (Status asking = store.asking().mayAsk(request, policyName, choices); !asking.ok()) {
        Logger::getDefaultInstance()->logInfo("consentry: " + terminalSafe(asking.message(), TerminalText::Field));
        return asking;
    }
    Status read;
    std::string missing;
    const std::string language = store.settings().language();
    labels = ConsentLabels::forQuestion(store.settings().dataDirectory(), language, choices,
                                        store.settings().translationsDirectory(), read, &missing);
    // A refused labels file stops the question instead of showing it in wording the host did not
    // intend; the policy can be asked again later.
    if (!read.ok()) {
        consentry::postConsentAnswer(request, consentry::protocol::undecided);
        return Status(read.code(),
                      "the consent request for '" + shownName + "' was not put to anyone: " + read.message());
    }
    if (!missing.empty()) {
        reportIncompleteLabels(store.settings().labelsFile(), language, missing);
    }
    return Status();
}

}  // namespace consentry::engine
