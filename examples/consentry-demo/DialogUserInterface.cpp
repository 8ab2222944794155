/*
 * Moves each request from the thread that delivers it to the event loop, where it waits in a queue
 * until its dialog opens. The shown pointer steers the flow: while it is set, a new request only
 * joins the queue, and the handler for the closed dialog passes the answer on and opens the next
 * one.
 */
#include "DialogUserInterface.h"

#include <QMessageBox>
#include <QMetaObject>

#include "consentry/sqlitestore/ConsentReceipts.h"
#include "LocalMessage.h"
#include "PolicyEntityPayload.h"

DialogUserInterface::DialogUserInterface(std::vector<std::string> theChoices, ConsentLabels theLabels,
                                         sqlitestore::ConsentReceipts& theReceipts, std::string theLanguage,
                                         Unrecorded theUnrecorded)
    : choices(std::move(theChoices)),
      labels(std::move(theLabels)),
      receipts(theReceipts),
      language(std::move(theLanguage)),
      unrecorded(std::move(theUnrecorded))
{
}

DialogUserInterface::~DialogUserInterface()
{
    // The dialog has no parent, so nothing else would delete one still open here. Deleting a null
    // pointer does nothing.
    delete shown;
}

void DialogUserInterface::onMessage(boost::shared_ptr<LocalMessage> message)
{
    if (!message || message->getMessageType() != consentry::protocol::consentRequest) {
        return;
    }
    // On a dispatcher thread: the widgets belong to the event loop's.
    QMetaObject::invokeMethod(this, [this, message] { arrived(message); }, Qt::QueuedConnection);
}

void DialogUserInterface::arrived(boost::shared_ptr<LocalMessage> request)
{
    waiting.push_back(std::move(request));
    if (!shown) {
        showNext();
    }
}

void DialogUserInterface::showNext()
{
    while (!waiting.empty()) {
        const boost::shared_ptr<LocalMessage> request = waiting.front();
        waiting.pop_front();
        const auto payload = boost::dynamic_pointer_cast<PolicyEntityPayload>(request->getPayload());
        // A request with another kind of payload is dropped without an answer, and the loop tries
        // the next one.
        if (!payload) {
            continue;
        }
        shown = new ConsentDialog(payload->getPolicyName(), payload->getMessageText(), choices, labels);
        connect(shown, &QDialog::finished, this, [this, request] {
            ConsentDialog* done = shown;
            shown = nullptr;
            // The dialog is still emitting its signal here, so it must not be deleted directly.
            // Deferred deletion also keeps its answer readable for the call below.
            done->deleteLater();
            finished(request, done->answer());
            showNext();
        });
        // open() returns at once, so the loop must stop here; the handler above carries on with
        // the queue.
        shown->open();
        return;
    }
}

void DialogUserInterface::finished(const boost::shared_ptr<LocalMessage>& request, const std::string& answer)
{
    // Only a result of 1 is reported as an unrecorded receipt. The message box blocks until it is
    // closed, so the callback runs after the person has seen the reason.
    if (receipts.answer(*request, answer, choices, "dialog", language) == 1) {
        const std::string reason = receipts.lastError();
        QMessageBox::critical(nullptr, "Consentry",
                              "Your answer was not sent, because its consent receipt could not be recorded:\n" +
                                  QString::fromStdString(reason));
        unrecorded(reason);
    }
}
