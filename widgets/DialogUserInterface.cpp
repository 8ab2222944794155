#include "consentry/widgets/DialogUserInterface.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QProgressDialog>
#include <QTimer>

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
    if (recorder.joinable()) {
        recorder.join();
    }
    delete indicator;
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
    if (!shown && !recording) {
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
        std::string refusal;
        if (!screenConsentRequest(store, *request, payload->getPolicyName(), refusal)) {
            if (!refusal.empty()) {
                emit requestFailed(QString::fromStdString(payload->getPolicyName()), QString::fromStdString(refusal));
            }
            continue;
        }
        // What is offered and how it reads is fixed when it is shown, and
        // the receipt says exactly that.
        const std::vector<std::string> choices = store.choicesFor(payload->getPolicyName());
        const ConsentLabels labels = ConsentLabels::load(store.labelsFile());
        const std::string language = store.language();
        shown = new ConsentDialog(payload->getPolicyName(), payload->getMessageText(), choices, labels);
        connect(shown, &QDialog::finished, this, [this, request, choices, labels, language] {
            ConsentDialog* done = shown;
            shown = nullptr;
            done->deleteLater();
            finished(request, done->answer(), choices, labels, language);
        });
        shown->open();
        return;
    }
}

void DialogUserInterface::finished(const boost::shared_ptr<LocalMessage>& request, const std::string& answer,
                                   const std::vector<std::string>& choices, const ConsentLabels& labels,
                                   const std::string& language)
{
    recording = true;
    if (recorder.joinable()) {
        recorder.join();
    }
    // The store may wait for another process's lock for seconds: not here.
    recorder = std::thread([this, request, answer, choices, labels, language] {
        const int result = answerConsentRequest(store, receipts, *request, answer, choices, "dialog", language);
        const QString reason = QString::fromStdString(receipts.lastError());
        QMetaObject::invokeMethod(
            this, [this, request, result, reason, labels] { recorded(request, result, reason, labels); },
            Qt::QueuedConnection);
    });
    QTimer::singleShot(300, this, [this, labels] {
        if (recording && !indicator) {
            auto* busy = new QProgressDialog(QString::fromStdString(labels.recording), QString(), 0, 0);
            busy->setWindowTitle(QGuiApplication::applicationDisplayName());
            busy->setCancelButton(nullptr);
            busy->setWindowModality(Qt::ApplicationModal);
            busy->show();
            indicator = busy;
        }
    });
}

void DialogUserInterface::recorded(const boost::shared_ptr<LocalMessage>& request, int result, const QString& reason,
                                   const ConsentLabels& labels)
{
    recording = false;
    delete indicator;
    if (result == 1) {
        const auto payload = boost::dynamic_pointer_cast<PolicyEntityPayload>(request->getPayload());
        const QString policyName = QString::fromStdString(payload ? payload->getPolicyName() : std::string());
        QMessageBox::critical(nullptr, QGuiApplication::applicationDisplayName(),
                              QString::fromStdString(labels.notRecorded) + "\n" + reason);
        emit requestFailed(policyName,
                           "the answer was not sent, because its consent receipt could not be recorded: " + reason);
    }
    showNext();
}

}  // namespace consentry::widgets
