// ConsentQuestions: what a user-interface component does in every toolkit,
// short of drawing the question.
//
// Subscribed to "event://Client/Component/UIManager". Requests arrive on
// dispatcher threads and are handed to the event loop of the thread this
// object lives on (the GUI thread), so no dispatcher thread waits for the
// person; there they become the current() question one at a time, in
// arrival order, with the choices, labels and language that the ConsentStore
// holds when it is asked. The view (a Qt Widgets dialog, a Qt Quick one)
// shows current() when currentChanged() says so, and calls answer() with the
// person's choice, or dismiss().
//
// The store is read before a question is asked, and the receipt written
// after it is answered, on a thread of this object's own, so the GUI stays
// responsive while the store waits for a lock; recordingSlow() turns true
// when that takes long, for a view to say so. Before it asks, it reads the
// policy: a decided one is answered with its stored value at once, with no
// question and no receipt; one whose stored decision cannot be read, or
// whose consent text is empty or unreadable, is put to nobody (answered
// "Prompt", requestFailed()). Every answer is recorded as a consent receipt
// and only then sent back; when the receipt cannot be committed the answer
// is not sent (the request is answered "Prompt", which decides nothing) and
// notRecorded() gives the view the words to tell the person. A question
// whose policy is decided elsewhere while it is open closes with that
// decision, and decidedElsewhere() says so: two answers never race.
//
// Create and destroy it on the GUI thread, after the host's dispatcher is in
// place; the store and the receipts must outlive it. Stop the dispatcher's
// deliveries before destroying it (hostkit: ThreadPoolDispatcher::stop()).
// A question still open then, and the requests waiting behind it, are not
// answered: the service still awaits them (and asks nobody again for their
// policies meanwhile), so the next ConsentQuestions made in the process (a
// host after this one) takes them over and asks them.
#ifndef CONSENTRY_ENGINE_CONSENTQUESTIONS_H
#define CONSENTRY_ENGINE_CONSENTQUESTIONS_H

#include <memory>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>
#include <boost/shared_ptr.hpp>

#include "BusHelpers.h"
#include "consentry/engine/ConsentLabels.h"
#include "consentry/engine/EngineExport.h"

namespace consentry::engine {

class ConsentReceipts;
class ConsentStore;

// The paragraphs of a consent text as a person reads them: separated by
// blank lines; within one, the line breaks of a text file are joined so that
// the words wrap to the window, but a line that starts a list item or is
// indented keeps its break.
CONSENTRY_ENGINE_EXPORT QStringList consentParagraphs(const QString& text);

// One question as a view shows it. A value; its parts are kept behind a
// pointer, so that what it holds can grow without changing its size.
class CONSENTRY_ENGINE_EXPORT ConsentQuestion {
    Q_GADGET
    Q_PROPERTY(bool valid READ isValid)
    Q_PROPERTY(QString policyName READ policyName)
    Q_PROPERTY(QString title READ title)
    Q_PROPERTY(QString text READ text)
    Q_PROPERTY(QString heading READ heading)
    Q_PROPERTY(QString body READ body)
    Q_PROPERTY(QStringList choices READ choices)
    Q_PROPERTY(QStringList choiceLabels READ choiceLabels)
    Q_PROPERTY(QStringList choiceDescriptions READ choiceDescriptions)
    Q_PROPERTY(bool rightToLeft READ rightToLeft)
    Q_PROPERTY(QString language READ language)

public:
    // No question.
    ConsentQuestion();
    // The question about `policyName` with `textBytes` as its consent text,
    // offering `choices` labelled by `labels`, in `language`.
    ConsentQuestion(std::string policyName, std::string textBytes, std::vector<std::string> choices,
                    ConsentLabels labels, std::string language);
    ConsentQuestion(const ConsentQuestion& other);
    ConsentQuestion& operator=(const ConsentQuestion& other);
    ~ConsentQuestion();

    bool isValid() const;
    // Everything shown is in the form terminalSafe() gives, so that what a
    // person sees, what a screen reader says and what the receipt keeps agree.
    QString policyName() const;
    // The window's title; the platform adds the application's display name.
    QString title() const;
    QString text() const;
    // The first paragraph when more follow (else empty), and the rest.
    QString heading() const;
    QString body() const;
    // The values offered, in order, and what each reads as.
    QStringList choices() const;
    QStringList choiceLabels() const;
    QStringList choiceDescriptions() const;
    // Laid out right to left (the first choice on the right, Tab running
    // leftwards): the text's language decides; a language Qt does not know
    // leaves it to the text's first letters.
    bool rightToLeft() const;
    QString language() const;

    const std::string& policyNameBytes() const;
    const std::string& textBytes() const;
    const std::vector<std::string>& choiceValues() const;
    const ConsentLabels& labels() const;

private:
    struct Private;
    std::shared_ptr<const Private> d;
};

class CONSENTRY_ENGINE_EXPORT ConsentQuestions : public QObject, public consentry::SubscribedSink {
    Q_OBJECT
    Q_PROPERTY(consentry::engine::ConsentQuestion current READ current NOTIFY currentChanged)
    Q_PROPERTY(bool asking READ asking NOTIFY currentChanged)
    Q_PROPERTY(bool recordingSlow READ recordingSlow NOTIFY recordingSlowChanged)
    Q_PROPERTY(QString recordingText READ recordingText NOTIFY recordingSlowChanged)
    Q_PROPERTY(int pendingRequests READ pendingRequests NOTIFY pendingRequestsChanged)

public:
    // `method` names the component in every receipt ("dialog").
    ConsentQuestions(ConsentStore& store, ConsentReceipts& receipts, std::string method, QObject* parent = nullptr);
    ~ConsentQuestions() override;

    void onMessage(boost::shared_ptr<LocalMessage> message) override;

    // The question to show now; not valid when there is none.
    ConsentQuestion current() const;
    bool asking() const;
    // The person's answer to current(): one of its choices. Anything else
    // (and "Prompt") is a dismissal, which leaves the policy undecided.
    Q_INVOKABLE void answer(const QString& choice);
    Q_INVOKABLE void dismiss();

    // An answer's receipt is being written and it takes long (300 ms).
    bool recordingSlow() const;
    // What a view says meanwhile, in the text's language.
    QString recordingText() const;
    // How many requests wait for the one being asked to be answered.
    int waitingRequests() const;
    // How many requests arrived and are not answered yet: those waiting, and
    // the one being read, asked or recorded.
    int pendingRequests() const;

signals:
    void currentChanged();
    void recordingSlowChanged();
    void pendingRequestsChanged();
    // The person's answer was not sent, because its receipt could not be
    // committed: `message` tells them so, in the text's language, with why.
    void notRecorded(const QString& policyName, const QString& message);
    // A request could not be put to the person and answered; `message` says
    // why, in English, for the host's log.
    void requestFailed(const QString& policyName, const QString& message);
    // The question on screen closed (currentChanged() came first) because
    // its policy was decided elsewhere meanwhile, in another instance of the
    // application, the person's tools or by the administrator: its request
    // was answered with that decision, and no receipt was written here.
    // `message` tells the person, in the text's language.
    void decidedElsewhere(const QString& policyName, const QString& message);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

}  // namespace consentry::engine

Q_DECLARE_METATYPE(consentry::engine::ConsentQuestion)

#endif
