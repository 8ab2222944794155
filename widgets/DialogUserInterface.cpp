/*
 * Puts consent questions to the person in a dialog, one at a time, and passes the outcome back.
 * ConsentQuestions decides what is asked: its currentChanged opens a dialog, or takes down one
 * whose question has ended. A finished dialog reports through answer(), one destroyed unanswered
 * through dismiss(). Closing the host's window rejects the dialog, which then finishes like any
 * other. The pointer `shown` links these paths: it must be null before the next question can
 * appear.
 */
#include "consentry/widgets/DialogUserInterface.h"

#include <QAccessible>
#include <QEvent>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>

#include <functional>
#include <memory>

#include "ConsentProtocol.h"
#include "consentry/engine/ConsentQuestions.h"

namespace consentry::widgets {

using consentry::engine::ConsentQuestion;
using consentry::engine::ConsentQuestions;
using consentry::engine::ConsentReceipts;
using consentry::engine::ConsentStore;

namespace {

// Dismisses the question on screen when the host's window closes.
class ParentCloseWatch : public QObject {
public:
    explicit ParentCloseWatch(std::function<void()> onClose) : closed(std::move(onClose)) {}

protected:
    // Runs before the window handles the event itself. The base class returns false, so the close
    // goes on as usual.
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

struct CONSENTRY_WIDGETS_NO_EXPORT DialogUserInterface::Private {
    Private(DialogUserInterface& owner, ConsentStore& store, ConsentReceipts& receipts)
        : q(owner), questions(store, receipts, "dialog")
    {}

    void show(const ConsentQuestion& question);
    void showRecording();

    DialogUserInterface& q;
    ConsentQuestions questions;
    // The windows below may belong to the host's window and be destroyed with it; a QPointer then
    // turns null by itself.
    QPointer<ConsentDialog> shown;
    QPointer<QWidget> parentWindow;
    std::unique_ptr<ParentCloseWatch> parentWatch;
    Qt::WindowModality modality = Qt::NonModal;
    QPointer<QWidget> indicator;
    // The last "decided elsewhere" said, while it is on screen.
    QPointer<QMessageBox> saidElsewhere;
};

DialogUserInterface::DialogUserInterface(ConsentStore& store, ConsentReceipts& receipts, QObject* parent)
    : QObject(parent), d(std::make_unique<Private>(*this, store, receipts))
{
    // With a dialog up and a question still being asked, neither branch runs and the dialog stays
    // as it is.
    connect(&d->questions, &ConsentQuestions::currentChanged, this, [this] {
        if (d->questions.asking() && !d->shown) {
            d->show(d->questions.current());
        } else if (!d->questions.asking() && d->shown) {
            // Ended without the person (decided elsewhere): closed, not answered.
            ConsentDialog* ended = d->shown;
            // Cleared and disconnected before the dialog goes: its destroyed signal would
            // otherwise find no answer given and call dismiss() for a question that has already
            // ended.
            d->shown = nullptr;
            QObject::disconnect(ended, nullptr, this, nullptr);
            ended->hide();
            ended->deleteLater();
        }
    });
    connect(&d->questions, &ConsentQuestions::decidedElsewhere, this, [this](const QString&, const QString& message) {
        // Said without holding anything up, beside the window it belongs to.
        auto* said = new QMessageBox(QMessageBox::Information, QGuiApplication::applicationDisplayName(), message,
                                     QMessageBox::Ok, d->parentWindow);
        said->setAttribute(Qt::WA_DeleteOnClose);
        said->setObjectName(QStringLiteral("decidedElsewhere"));
        said->setWindowModality(Qt::NonModal);
        said->show();
        d->saidElsewhere = said;
    });
    connect(&d->questions, &ConsentQuestions::recordingSlowChanged, this, [this] { d->showRecording(); });
    // Unlike the box above, this one holds the application: critical() runs its own event loop and
    // returns once the person has closed it.
    connect(&d->questions, &ConsentQuestions::notRecorded, this, [](const QString&, const QString& message) {
        QMessageBox::critical(nullptr, QGuiApplication::applicationDisplayName(), message);
    });
    connect(&d->questions, &ConsentQuestions::requestFailed, this, &DialogUserInterface::requestFailed);
}

DialogUserInterface::~DialogUserInterface()
{
    // The indicator and the dialog are children of the host's window or of nothing, not of this
    // object, so they are deleted here, while `d` still exists. Deleting a null pointer does
    // nothing.
    delete d->indicator;
    if (d->shown) {
        // Going away with this component: no answer is recorded for it.
        QObject::disconnect(d->shown, nullptr, this, nullptr);
        delete d->shown;
    }
}

// Moves the close watch to the new window; null leaves none. A dialog already on screen keeps the
// parent it was made with, but from now on it is the new window's closing that dismisses it.
void DialogUserInterface::setParentWindow(QWidget* window)
{
    // The old window may be gone already, and its QPointer null; then there is no filter to
    // remove.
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

// Takes effect with the next dialog; one already on screen keeps its modality.
void DialogUserInterface::setModality(Qt::WindowModality modality)
{
    d->modality = modality;
}

Qt::WindowModality DialogUserInterface::modality() const
{
    return d->modality;
}

ConsentQuestions& DialogUserInterface::questions() const
{
    return d->questions;
}

ConsentDialog* DialogUserInterface::currentDialog() const
{
    return d->shown;
}

int DialogUserInterface::waitingRequests() const
{
    return d->questions.waitingRequests();
}

int DialogUserInterface::pendingRequests() const
{
    return d->questions.pendingRequests();
}

// Called only while `shown` is null. Each dialog gets its own `answered` flag, shared by the two
// handlers, so that the later deletion of an answered dialog is not taken for a dismissal of the
// question after it.
void DialogUserInterface::Private::show(const ConsentQuestion& question)
{
    shown = new ConsentDialog(question, parentWindow);
    // Answered once: by a button or Esc, or (its window destroyed with the
    // host's) as a dismissal.
    const auto answered = std::make_shared<bool>(false);
    QObject::connect(shown, &QDialog::finished, &q, [this, answered] {
        ConsentDialog* done = shown;
        // Cleared before answer(), which may make the next question current at once: the
        // currentChanged handler opens a dialog only when it finds none. deleteLater() waits for
        // the event loop, so the answer can still be read from `done`.
        shown = nullptr;
        *answered = true;
        done->deleteLater();
        questions.answer(QString::fromStdString(done->answer()));
    });
    // Qt clears QPointers before it emits destroyed, so `shown` is null here too and the next
    // question can open.
    QObject::connect(shown, &QObject::destroyed, &q, [this, answered] {
        if (!*answered) {
            *answered = true;
            questions.dismiss();
        }
    });
    // Modeless unless the host chose otherwise: the person can still use,
    // and close, the window the question belongs to (closing dismisses it).
    shown->setWindowModality(modality);
    shown->show();
    shown->activateWindow();
}

// Brings the indicator in line with recordingSlow(). Repeated calls are harmless: a second "slow"
// keeps the indicator there is, and an end without one does nothing.
void DialogUserInterface::Private::showRecording()
{
    if (!questions.recordingSlow()) {
        if (indicator) {
            // Sent before the delete, because the event refers to the living widget.
            QAccessibleEvent ended(indicator.data(), QAccessible::DialogEnd);
            QAccessible::updateAccessibility(&ended);
            delete indicator;
        }
        return;
    }
    if (indicator) {
        return;
    }
    const QString recordingText = questions.recordingText();
    // A range from 0 to 0 makes the bar a busy sign without a percentage.
    auto* busy = new QProgressDialog(recordingText, QString(), 0, 0, parentWindow);
    busy->setWindowTitle(QGuiApplication::applicationDisplayName());
    busy->setCancelButton(nullptr);
    busy->setWindowModality(Qt::ApplicationModal);
    // Said to a screen reader as well as shown: the wait has the focus, named
    // for what it waits for, and is announced.
    busy->setAccessibleName(recordingText);
    busy->setFocusPolicy(Qt::StrongFocus);
    busy->setObjectName(QStringLiteral("recordingIndicator"));
    busy->show();
    busy->activateWindow();
    busy->setFocus(Qt::OtherFocusReason);
    QAccessibleEvent started(busy, QAccessible::Alert);
    QAccessible::updateAccessibility(&started);
    indicator = busy;
}

}  // namespace consentry::widgets
