// DialogUserInterface: the user-interface component on a Qt Widgets
// desktop: ConsentQuestions (see there) with each question shown in a
// ConsentDialog.
//
// Requests are shown one at a time, in arrival order, each with the
// choices, labels and language that the ConsentStore holds when it is shown.
// Every answer is recorded as a consent receipt and only then sent back to
// the request's sender topic. The store is read before a request is shown,
// and the receipt written after it is answered, on a thread of the
// component's own, so the GUI stays responsive while the store waits for a
// lock; a busy indicator says so after a moment. When the receipt cannot be
// committed, the answer is not sent (the request is answered "Prompt", which
// decides nothing), the person is told in a message box in the
// texts' language, and requestFailed() is emitted. Before it shows a
// request it reads the policy: a decided one is answered with its stored
// value at once, with no dialog and no receipt, and one whose stored
// decision cannot be read is shown to nobody (requestFailed()). A request whose consent
// text is empty or unreadable is shown to nobody: it is answered "Prompt"
// with no receipt, and requestFailed() says why.
//
// The windows it shows beside the dialog carry object names, for a style
// sheet or a test: "recordingIndicator" (while an answer's receipt is being
// written, if that takes long) and "decidedElsewhere" (an open question that
// closed because its policy was decided elsewhere, shown until the person
// closes it).
//
// Create and destroy it on the GUI thread, after the host's dispatcher is in
// place; the store and the receipts must outlive it. Stop the dispatcher's
// deliveries before destroying it (hostkit: ThreadPoolDispatcher::stop()).
#ifndef CONSENTRY_WIDGETS_DIALOGUSERINTERFACE_H
#define CONSENTRY_WIDGETS_DIALOGUSERINTERFACE_H

#include <memory>

#include <QObject>
#include <QString>

#include "consentry/widgets/ConsentDialog.h"
#include "consentry/widgets/WidgetsExport.h"

class QMessageBox;

namespace consentry::engine {
class ConsentQuestions;
class ConsentReceipts;
class ConsentStore;
}  // namespace consentry::engine

namespace consentry::widgets {

class CONSENTRY_WIDGETS_EXPORT DialogUserInterface : public QObject {
    Q_OBJECT

public:
    DialogUserInterface(consentry::engine::ConsentStore& store, consentry::engine::ConsentReceipts& receipts,
                        QObject* parent = nullptr);
    ~DialogUserInterface() override;

    // The host's window: each question is shown transient for it (above it,
    // centred on it), and closing or destroying it while a question is open
    // dismisses the question, as Esc does, so that the application can end.
    // Null (the default): each question is a window of its own.
    void setParentWindow(QWidget* window);
    QWidget* parentWindow() const;
    // How a question holds up the rest of the application while it is open:
    // by default not at all (Qt::NonModal), so that the person can still use
    // the window, press its shortcuts and close it from the window manager,
    // which dismisses the question. Qt::WindowModal blocks the parent window
    // and Qt::ApplicationModal every window until the question is answered;
    // closing the application's windows then waits for the answer. Applies to
    // the questions shown from then on.
    void setModality(Qt::WindowModality modality);
    Qt::WindowModality modality() const;

    // The questions this component shows.
    consentry::engine::ConsentQuestions& questions() const;
    // The dialog on screen, if any.
    ConsentDialog* currentDialog() const;
    // How many requests wait for the one on screen to be answered.
    int waitingRequests() const;
    // How many requests arrived and are not answered yet: those waiting, and
    // the one being read, shown or recorded.
    int pendingRequests() const;

signals:
    // A request could not be put to the person and answered; `message` says
    // why, in English, for the host's log.
    void requestFailed(const QString& policyName, const QString& message);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

}  // namespace consentry::widgets

#endif
