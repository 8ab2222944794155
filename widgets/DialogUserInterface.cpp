#include "consentry/widgets/DialogUserInterface.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QMetaObject>

#include "LocalMessage.h"
#include "PolicyEntityPayload.h"
#include "consentry/sqlitestore/ConsentReceipts.h"
#include "consentry/widgets/ConsentStore.h"

namespace consentry::widgets {

DialogUserInterface::DialogUserInterface(ConsentStore& theStore, sqlitestore::ConsentReceipts& theReceipts,
                                         QObject* parent)
    : QObject(parent), store(theStore), receipts(theReceipts)
{}

DialogUserInterface::~DialogUserInterface()
{
    delete shown;
}

void DialogUserInterface::onMessage(boost::shared_ptr<LocalMessage> message)
{
    if (!message || message->getMessageType() != consentry::protocol::consentRequest) {
        return;
    }
    // On a dispatcher thread: the widgets belong to the GUI thread.
    QMetaObject::invokeMethod(
        this, [this, message] { arrived(message); }, Qt::QueuedConnection);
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
        if (!payload) {
            continue;
        }
        // What is offered and how it reads is fixed when it is shown, and
        // the receipt says exactly that.
        const std::vector<std::string> choices = store.choices();
        const ConsentLabels labels = ConsentLabels::load(store.labelsFile());
        const std::string language = store.language();
        shown = new ConsentDialog(payload->getPolicyName(), payload->getMessageText(), choices, labels);
        connect(shown, &QDialog::finished, this, [this, request, choices, labels, language] {
            ConsentDialog* done = shown;
            shown = nullptr;
            done->deleteLater();
            finished(request, done->answer(), choices, labels, language);
            showNext();
        });
        shown->open();
        return;
    }
}

void DialogUserInterface::finished(const boost::shared_ptr<LocalMessage>& request, const std::string& answer,
                                   const std::vector<std::string>& choices, const ConsentLabels& labels,
                                   const std::string& language)
{
    if (receipts.answer(*request, answer, choices, "dialog", language) == 1) {
        const QString reason = QString::fromStdString(receipts.lastError());
        const auto payload = boost::dynamic_pointer_cast<PolicyEntityPayload>(request->getPayload());
        QMessageBox::critical(nullptr, QGuiApplication::applicationDisplayName(),
                              QString::fromStdString(labels.notRecorded) + "\n" + reason);
        emit answerNotRecorded(QString::fromStdString(payload ? payload->getPolicyName() : std::string()), reason);
    }
}

}  // namespace consentry::widgets
