#include "consentry/widgets/DialogUserInterface.h"

#include <QAccessible>
#include <QEvent>
#include <QGuiApplication>
#include <QLocale>
#include <QMessageBox>
#include <QMetaObject>
#include <QProgressDialog>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include "ConsentProtocol.h"
#include "LocalMessage.h"
#include "PolicyEntityPayload.h"

#include <QPointer>

#include "consentry/engine/ConsentReceipts.h"
#include "consentry/engine/ConsentRequests.h"
#include "consentry/engine/ConsentStore.h"

namespace consentry::widgets {

using consentry::engine::ConsentReceipts;
using consentry::engine::ConsentStore;
using consentry::engine::Status;

namespace {

// Dismisses the question on screen when the host's window closes.
class ParentCloseWatch : public QObject {
public:
    explicit ParentCloseWatch(std::function<void()> onClose) : closed(std::move(onClose)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Close) {
            closed();
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> closed;
};

}  // namespace

struct WIDGETS_NO_EXPORT DialogUserInterface::Private {
    Private(DialogUserInterface& owner, ConsentStore& theStore, ConsentReceipts& theReceipts)
        : q(owner), store(theStore), receipts(theReceipts)
    {}

    // What the worker found of a request before it is shown.
    struct Screened {
        bool ask = false;
        std::string refusal;
        std::vector<std::string> choices;
        ConsentLabels labels;
        std::string language;
    };

    void arrived(boost::shared_ptr<LocalMessage> request);
    void showNext();
    void screened(const boost::shared_ptr<LocalMessage>& request, const Screened& found);
    void finished(const boost::shared_ptr<LocalMessage>& request, const std::string& answer,
                  const std::vector<std::string>& choices, const ConsentLabels& labels, const std::string& language);
    void recorded(const boost::shared_ptr<LocalMessage>& request, const Status& result, const ConsentLabels& labels);
    // Runs `work` on the component's thread, after what ran there before.
    void onWorker(std::function<void()> work)
    {
        if (worker.joinable()) {
            worker.join();
        }
        worker = std::thread(std::move(work));
    }

    DialogUserInterface& q;
    ConsentStore& store;
    ConsentReceipts& receipts;

    // Touched only on the GUI thread.
    std::deque<boost::shared_ptr<LocalMessage>> waiting;
    QPointer<ConsentDialog> shown;
    QPointer<QWidget> parentWindow;
    std::unique_ptr<ParentCloseWatch> parentWatch;
    QPointer<QWidget> indicator;
    bool screening = false;
    bool recording = false;
    // Reads the store before a request is shown, and writes its receipt
    // after: the store may wait for another process's lock for seconds, and
    // the window must not. One job at a time; joined before the next and at
    // the end.
    std::thread worker;
    // Made once everything above exists, ended first.
    std::optional<consentry::ScopedSubscription> subscription;
};

DialogUserInterface::DialogUserInterface(ConsentStore& store, ConsentReceipts& receipts, QObject* parent)
    : QObject(parent), d(std::make_unique<Private>(*this, store, receipts))
{
    d->subscription.emplace(*this, consentry::protocol::userInterfaceTopic);
}

DialogUserInterface::~DialogUserInterface()
{
    d->subscription.reset();
    if (d->worker.joinable()) {
        d->worker.join();
    }
    delete d->indicator;
    if (d->shown) {
        // Going away with this component: no answer is recorded for it.
        QObject::disconnect(d->shown, nullptr, this, nullptr);
        delete d->shown;
    }
}

void DialogUserInterface::setParentWindow(QWidget* window)
{
    if (d->parentWindow && d->parentWatch) {
        d->parentWindow->removeEventFilter(d->parentWatch.get());
    }
    d->parentWindow = window;
    d->parentWatch.reset();
    if (window != nullptr) {
        d->parentWatch = std::make_unique<ParentCloseWatch>([this] {
            if (d->shown) {
                d->shown->reject();
            }
        });
        window->installEventFilter(d->parentWatch.get());
    }
}

QWidget* DialogUserInterface::parentWindow() const
{
    return d->parentWindow;
}

ConsentDialog* DialogUserInterface::currentDialog() const
{
    return d->shown;
}

QWidget* DialogUserInterface::recordingIndicator() const
{
    return d->indicator;
}

int DialogUserInterface::waitingRequests() const
{
    return static_cast<int>(d->waiting.size());
}

int DialogUserInterface::pendingRequests() const
{
    const bool current = d->screening || d->shown || d->recording;
    return static_cast<int>(d->waiting.size()) + (current ? 1 : 0);
}

void DialogUserInterface::onMessage(boost::shared_ptr<LocalMessage> message)
{
    if (!message || message->getMessageType() != consentry::protocol::consentRequest) {
        return;
    }
    // On a dispatcher thread: the widgets belong to the GUI thread.
    QMetaObject::invokeMethod(
        this, [this, message] { d->arrived(message); }, Qt::QueuedConnection);
}

void DialogUserInterface::Private::arrived(boost::shared_ptr<LocalMessage> request)
{
    waiting.push_back(std::move(request));
    showNext();
}

void DialogUserInterface::Private::showNext()
{
    if (shown || screening || recording) {
        return;
    }
    while (!waiting.empty()) {
        const boost::shared_ptr<LocalMessage> request = waiting.front();
        waiting.pop_front();
        const auto payload = boost::dynamic_pointer_cast<PolicyEntityPayload>(request->getPayload());
        if (!payload) {
            continue;
        }
        screening = true;
        onWorker([this, request, payload] {
            Screened found;
            found.ask =
                consentry::engine::screenConsentRequest(store, *request, payload->getPolicyName(), found.refusal);
            if (found.ask) {
                found.ask = consentry::engine::presentConsentRequest(store, *request, payload->getPolicyName(),
                                                                     payload->getPolicyName(), found.choices,
                                                                     found.labels, found.refusal);
                found.language = store.language();
            }
            QMetaObject::invokeMethod(
                &q, [this, request, found] { screened(request, found); }, Qt::QueuedConnection);
        });
        return;
    }
}

void DialogUserInterface::Private::screened(const boost::shared_ptr<LocalMessage>& request, const Screened& found)
{
    screening = false;
    const auto payload = boost::dynamic_pointer_cast<PolicyEntityPayload>(request->getPayload());
    if (!found.ask) {
        if (!found.refusal.empty()) {
            emit q.requestFailed(QString::fromStdString(payload->getPolicyName()),
                                 QString::fromStdString(found.refusal));
        }
        showNext();
        return;
    }
    shown = new ConsentDialog(payload->getPolicyName(), payload->getMessageText(), found.choices, found.labels,
                              parentWindow);
    // Read right to left, the question is laid out so too: the first choice
    // on the right, Tab running leftwards. The text's language decides; a
    // language Qt does not know leaves it to the text's first letters.
    const QLocale locale(QString::fromStdString(found.language));
    const bool rightToLeft = locale.language() != QLocale::C
                                 ? locale.textDirection() == Qt::RightToLeft
                                 : QString::fromUtf8(payload->getMessageText().c_str()).isRightToLeft();
    shown->setLayoutDirection(rightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
    // Answered once: by a button or Esc, or (its window destroyed with the
    // host's) as a dismissal.
    const auto answered = std::make_shared<bool>(false);
    QObject::connect(shown, &QDialog::finished, &q, [this, request, found, answered] {
        ConsentDialog* done = shown;
        shown = nullptr;
        *answered = true;
        done->deleteLater();
        finished(request, done->answer(), found.choices, found.labels, found.language);
    });
    QObject::connect(shown, &QObject::destroyed, &q, [this, request, found, answered] {
        if (!*answered) {
            *answered = true;
            finished(request, consentry::protocol::undecided, found.choices, found.labels, found.language);
        }
    });
    shown->open();
}

void DialogUserInterface::Private::finished(const boost::shared_ptr<LocalMessage>& request, const std::string& answer,
                                            const std::vector<std::string>& choices, const ConsentLabels& labels,
                                            const std::string& language)
{
    recording = true;
    // The store may wait for another process's lock for seconds: not here.
    onWorker([this, request, answer, choices, labels, language] {
        const Status result = consentry::engine::answerConsentRequest(store, receipts, *request, answer, choices,
                                                                      labels, "dialog", language);
        QMetaObject::invokeMethod(
            &q, [this, request, result, labels] { recorded(request, result, labels); }, Qt::QueuedConnection);
    });
    QTimer::singleShot(300, &q, [this, labels] {
        if (recording && !indicator) {
            const QString recordingText = QString::fromStdString(labels.recording());
            auto* busy = new QProgressDialog(recordingText, QString(), 0, 0, parentWindow);
            busy->setWindowTitle(QGuiApplication::applicationDisplayName());
            busy->setCancelButton(nullptr);
            busy->setWindowModality(Qt::ApplicationModal);
            // Said to a screen reader as well as shown: the wait has the
            // focus, named for what it waits for, and is announced.
            busy->setAccessibleName(recordingText);
            busy->setFocusPolicy(Qt::StrongFocus);
            busy->show();
            busy->activateWindow();
            busy->setFocus(Qt::OtherFocusReason);
            QAccessibleEvent started(busy, QAccessible::Alert);
            QAccessible::updateAccessibility(&started);
            indicator = busy;
        }
    });
}

void DialogUserInterface::Private::recorded(const boost::shared_ptr<LocalMessage>& request, const Status& result,
                                            const ConsentLabels& labels)
{
    recording = false;
    if (indicator) {
        QAccessibleEvent ended(indicator.data(), QAccessible::DialogEnd);
        QAccessible::updateAccessibility(&ended);
        delete indicator;
    }
    if (result.code() == Status::Code::WriteFailed) {
        const QString reason = QString::fromStdString(result.message());
        const auto payload = boost::dynamic_pointer_cast<PolicyEntityPayload>(request->getPayload());
        const QString policyName = QString::fromStdString(payload ? payload->getPolicyName() : std::string());
        QMessageBox::critical(nullptr, QGuiApplication::applicationDisplayName(),
                              QString::fromStdString(labels.notRecorded()) + "\n" + reason);
        emit q.requestFailed(policyName,
                             "the answer was not sent, because its consent receipt could not be recorded: " + reason);
    }
    showNext();
}

}  // namespace consentry::widgets
