/*
 * Puts consent requests to the person one at a time and sends their answers back. A request from
 * the bus is queued on the GUI thread, screened on a worker, shown as the current question, then
 * answered and recorded on the worker again; each ending calls askNext() for the next one. The
 * worker touches the store and posts its results back, so the state in Private stays with the GUI
 * thread and has no lock. Requests left when the component goes are kept for its successor in the
 * process.
 */
#include "consentry/engine/ConsentQuestions.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <thread>

#include <QCoreApplication>
#include <QLocale>
#include <QMetaObject>
#include <QRegularExpression>
#include <QTimer>

#include "BusHelpers.h"
#include "ConsentProtocol.h"
#include "LocalMessage.h"
#include "Locks.h"
#include "PolicyEntityPayload.h"
#include "consentry/engine/ConsentReceipts.h"
#include "consentry/engine/ConsentRequests.h"
#include "consentry/engine/ConsentStore.h"
#include "consentry/engine/TerminalText.h"

using consentry::common::Mutex;
using consentry::common::MutexLock;

namespace consentry::engine {

namespace {

// The way of text from a request or a label to the screen; what is recorded or compared uses the
// untouched bytes instead.
QString shownText(const std::string& bytes)
{
    return QString::fromStdString(terminalSafe(bytes, TerminalText::ConsentText));
}

// The name the platform gives the application in titles: a Gui
// application's display name, else its name.
std::string applicationShownName()
{
    const QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr) {
        return std::string();
    }
    // Read as a property, so this code needs nothing of the Gui module: an application without
    // that property yields an empty string, and the plain name is used.
    QString name = application->property("applicationDisplayName").toString();
    if (name.isEmpty()) {
        name = QCoreApplication::applicationName();
    }
    return name.toStdString();
}

}  // namespace

// Splits at blank lines and joins wrapped lines with spaces, but keeps the break before indented
// lines and list items. "Title\n\nWe store\nyour name.\n- a\n- b" gives "Title" and "We store your
// name.\n- a\n- b".
QStringList consentParagraphs(const QString& text)
{
    QString unified = text;
    unified.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QStringList paragraphs;
    // A line of only spaces or tabs counts as blank too. A newline left over from several blank
    // lines opens the next block and is skipped by the inner split.
    for (const QString& block : unified.split(QRegularExpression(QStringLiteral("\n[ \t]*\n")), Qt::SkipEmptyParts)) {
        QString joined;
        for (const QString& line : block.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const bool keepsBreak = line.startsWith(QLatin1Char(' ')) || line.startsWith(QLatin1Char('\t')) ||
                                    line.startsWith(QLatin1Char('-')) || line.startsWith(QLatin1Char('*')) ||
                                    line.startsWith(QChar(0x2022));
            if (!joined.isEmpty()) {
                joined += keepsBreak ? QLatin1Char('\n') : QLatin1Char(' ');
            }
            joined += line;
        }
        // Only the end is cut; leading spaces stay, as they may be the indent of a first line.
        while (!joined.isEmpty() && joined.back().isSpace()) {
            joined.chop(1);
        }
        if (!joined.trimmed().isEmpty()) {
            paragraphs.append(joined);
        }
    }
    return paragraphs;
}

// Filled once in the constructor and not changed by the methods below, so copies of a question can
// share one instance.
struct CONSENTRY_ENGINE_NO_EXPORT ConsentQuestion::Private {
    std::string policyName;
    std::string text;
    std::vector<std::string> choices;
    ConsentLabels labels;
    std::string language;
    QStringList paragraphs;
};

ConsentQuestion::ConsentQuestion() = default;

ConsentQuestion::ConsentQuestion(std::string policyName, std::string textBytes, std::vector<std::string> choices,
                                 ConsentLabels labels, std::string language)
{
    auto parts = std::make_shared<Private>();
    parts->policyName = std::move(policyName);
    parts->text = std::move(textBytes);
    parts->choices = std::move(choices);
    parts->labels = std::move(labels);
    parts->language = std::move(language);
    // Taken from parts->text, because textBytes has been moved from by now. The split works on the
    // escaped text, so heading() and body() need no further escaping.
    parts->paragraphs = consentParagraphs(shownText(parts->text));
    d = std::move(parts);
}

ConsentQuestion::ConsentQuestion(const ConsentQuestion& other) = default;
ConsentQuestion& ConsentQuestion::operator=(const ConsentQuestion& other) = default;
ConsentQuestion::~ConsentQuestion() = default;

bool ConsentQuestion::isValid() const
{
    // A default-constructed question has no parts; the accessors below then give empty values, and
    // labels() the default labels.
    return d != nullptr;
}

QString ConsentQuestion::policyName() const
{
    return d ? QString::fromStdString(terminalSafe(d->policyName, TerminalText::Field)) : QString();
}

QString ConsentQuestion::title() const
{
    if (!d) {
        return QString();
    }
    // The escaping comes last and covers the filled-in names as well as the label.
    return shownText(
        ConsentLabels::filled(ConsentLabels::filled(d->labels.dialogTitle(), "application", applicationShownName()),
                              "policy", d->labels.policyLabel(d->policyName)));
}

QString ConsentQuestion::text() const
{
    return d ? shownText(d->text) : QString();
}

QString ConsentQuestion::heading() const
{
    // A text of one paragraph has no heading, and body() then gives that paragraph. With three,
    // the first is the heading and the other two form the body.
    return d && d->paragraphs.size() > 1 ? d->paragraphs.front() : QString();
}

QString ConsentQuestion::body() const
{
    if (!d) {
        return QString();
    }
    return (d->paragraphs.size() > 1 ? d->paragraphs.mid(1) : d->paragraphs).join(QStringLiteral("\n\n"));
}

// Not escaped, unlike the labels: these values come back through answer(), which compares them
// with the bytes offered.
QStringList ConsentQuestion::choices() const
{
    QStringList values;
    for (const std::string& choice : choiceValues()) {
        values.append(QString::fromStdString(choice));
    }
    return values;
}

// In the order of choices(), so that an index fits both lists. For an invalid question
// choiceValues() is empty, and the loop never reaches `d`.
QStringList ConsentQuestion::choiceLabels() const
{
    QStringList shown;
    for (const std::string& choice : choiceValues()) {
        shown.append(shownText(d->labels.labelFor(choice)));
    }
    return shown;
}

QStringList ConsentQuestion::choiceDescriptions() const
{
    QStringList shown;
    for (const std::string& choice : choiceValues()) {
        shown.append(
            shownText(ConsentLabels::filled(d->labels.choiceDescription(), "choice", d->labels.labelFor(choice))));
    }
    return shown;
}

bool ConsentQuestion::rightToLeft() const
{
    if (!d) {
        return false;
    }
    // Qt falls back to the C locale for a language it does not know; the direction is then judged
    // from the text itself. "ar" gives right to left by the locale alone.
    const QLocale locale(QString::fromStdString(d->language));
    return locale.language() != QLocale::C ? locale.textDirection() == Qt::RightToLeft
                                           : QString::fromStdString(d->text).isRightToLeft();
}

QString ConsentQuestion::language() const
{
    return d ? QString::fromStdString(d->language) : QString();
}

const std::string& ConsentQuestion::policyNameBytes() const
{
    // Returned by reference, so the empty case needs an object that outlives the call. Otherwise
    // the reference lasts as long as a question that shares these parts.
    static const std::string none;
    return d ? d->policyName : none;
}

const std::string& ConsentQuestion::textBytes() const
{
    static const std::string none;
    return d ? d->text : none;
}

const std::vector<std::string>& ConsentQuestion::choiceValues() const
{
    static const std::vector<std::string> none;
    return d ? d->choices : none;
}

const ConsentLabels& ConsentQuestion::labels() const
{
    // Lets callers such as recordingText() ask for labels before there has been a question.
    static const ConsentLabels english;
    return d ? d->labels : english;
}

namespace {

// Hears the host's announcements of decisions, on a dispatcher's thread.
class DecisionWatch : public consentry::SubscribedSink {
public:
    using Heard = std::function<void(std::string policyName, std::string value)>;
    explicit DecisionWatch(Heard theHeard) : heard(std::move(theHeard)) {}

    void onMessage(boost::shared_ptr<LocalMessage> message) override
    {
        const auto payload = boost::dynamic_pointer_cast<PolicyEntityPayload>(message->getPayload());
        // The topic may carry other messages; only a decision change with a policy payload is
        // passed on.
        if (payload && message->getMessageType() == consentry::protocol::decisionChanged) {
            heard(payload->getPolicyName(), payload->getPolicyValue());
        }
    }

private:
    Heard heard;
    // Last: no delivery reaches the watch before it is built or after it
    // begins to go.
    consentry::ScopedSubscription subscription{*this, consentry::protocol::decisionsTopic};
};

// The requests a component held when it went (the question on screen and
// those waiting): the service still awaits their answers and asks nobody
// again for those policies meanwhile, so the next component of the process
// takes them over and asks them.
Mutex orphansMutex;
// Filled by the destructor of ConsentQuestions and emptied by the next constructor.
std::vector<boost::shared_ptr<LocalMessage>> orphans CONSENTRY_GUARDED_BY(orphansMutex);

}  // namespace

struct CONSENTRY_ENGINE_NO_EXPORT ConsentQuestions::Private {
    Private(ConsentQuestions& owner, ConsentStore& theStore, ConsentReceipts& theReceipts, std::string theMethod)
        : q(owner), store(theStore), receipts(theReceipts), method(std::move(theMethod))
    {}

    using Request = boost::shared_ptr<LocalMessage>;

    void arrived(Request request);
    void askNext();
    void screened(const Request& request, bool ask, const std::string& refusal, const ConsentQuestion& question);
    void recorded(const Request& request, const Status& result, const ConsentQuestion& question);
    void heardDecision(const std::string& policyName);
    void decidedElsewhere(const Request& request, const std::string& value);
    // Emits only on a real change, so recorded() can clear the flag without checking whether the
    // timer ever set it.
    void setRecordingSlow(bool slow)
    {
        if (slow != recordingSlow) {
            recordingSlow = slow;
            emit q.recordingSlowChanged();
        }
    }
    // Waiting requests plus the one being worked on, whichever stage it is in: two waiting and one
    // on screen make 3, and it stays 3 while that one's answer is recorded.
    int pending() const
    {
        const bool busy = screening || currentRequest || recording;
        return static_cast<int>(waiting.size()) + (busy ? 1 : 0);
    }
    // Runs `change`, and says so when the count of pending requests moved.
    template <typename Change>
    void counting(Change&& change)
    {
        // Compared before and after the whole change, so a request that only moves from one stage
        // to the next causes no signal.
        const int before = pending();
        change();
        if (pending() != before) {
            emit q.pendingRequestsChanged();
        }
    }
    // Runs `work` on the component's thread, after what ran there before.
    void onWorker(std::function<void()> work)
    {
        if (worker.joinable()) {
            // A std::thread that is still joinable must not be assigned over: that would end the
            // program.
            worker.join();
        }
        worker = std::thread(std::move(work));
    }

    ConsentQuestions& q;
    // Held by reference and used from the worker, so the store and the receipts must outlive the
    // component.
    ConsentStore& store;
    ConsentReceipts& receipts;
    const std::string method;

    // Touched only on the GUI thread.
    std::deque<Request> waiting;
    // Set and cleared together with `current`: the message to reply to, and what the person sees
    // of it.
    Request currentRequest;
    ConsentQuestion current;
    // Kept apart from `current`, which is emptied as soon as the person answers, so that
    // recordingText() still has that question's labels.
    ConsentQuestion recordingQuestion;
    // True from the start of a worker's check until screened() runs; with `recording` and
    // currentRequest it keeps askNext() from starting another.
    bool screening = false;
    bool recording = false;
    bool recordingSlow = false;
    // Which answer is being recorded, so that a late timer of an earlier
    // one says nothing.
    unsigned recordingRound = 0;
    // Reads the store before a request is asked, and writes its receipt
    // after: the store may wait for another process's lock for seconds, and
    // the window must not. One job at a time; joined before the next and at
    // the end.
    std::thread worker;
    // Made once everything above exists, ended first.
    std::optional<consentry::ScopedSubscription> subscription;
    std::optional<DecisionWatch> decisions;
};

ConsentQuestions::ConsentQuestions(ConsentStore& store, ConsentReceipts& receipts, std::string method, QObject* parent)
    : QObject(parent), d(std::make_unique<Private>(*this, store, receipts, std::move(method)))
{
    // Not before `d` is built, since onMessage() uses it and may be called from a dispatcher's
    // thread at once.
    d->subscription.emplace(*this, consentry::protocol::userInterfaceTopic);
    // What a component before this one left unasked, asked here.
    std::vector<Private::Request> adopted;
    {
        MutexLock lock(orphansMutex);
        adopted.swap(orphans);
    }
    // Queued, so they are handled from the event loop after this constructor returns, when the
    // owner has had time to connect to the signals.
    for (const Private::Request& request : adopted) {
        QMetaObject::invokeMethod(
            this, [this, request] { d->arrived(request); }, Qt::QueuedConnection);
    }
    d->decisions.emplace([this](std::string policyName, std::string value) {
        // An undecided value settles nothing, so it is dropped here on the dispatcher's thread and
        // the question stays open.
        if (value == consentry::protocol::undecided) {
            return;
        }
        QMetaObject::invokeMethod(
            this, [this, policyName] { d->heardDecision(policyName); }, Qt::QueuedConnection);
    });
}

// Deliveries end first, so nothing new comes in, then the worker is joined, since its job uses
// `d`, the store and this object. An answer being recorded is therefore finished, not left over.
ConsentQuestions::~ConsentQuestions()
{
    d->decisions.reset();
    d->subscription.reset();
    if (d->worker.joinable()) {
        d->worker.join();
    }
    // Left to the next component: what was on screen, and what waited.
    MutexLock lock(orphansMutex);
    // The question on screen goes first, so the next component asks in the same order.
    if (d->currentRequest) {
        orphans.push_back(d->currentRequest);
    }
    orphans.insert(orphans.end(), d->waiting.begin(), d->waiting.end());
}

void ConsentQuestions::onMessage(boost::shared_ptr<LocalMessage> message)
{
    if (!message || message->getMessageType() != consentry::protocol::consentRequest) {
        return;
    }
    // On a dispatcher thread: the questions belong to the GUI thread.
    QMetaObject::invokeMethod(
        this, [this, message] { d->arrived(message); }, Qt::QueuedConnection);
}

ConsentQuestion ConsentQuestions::current() const
{
    return d->current;
}

bool ConsentQuestions::asking() const
{
    return d->current.isValid();
}

bool ConsentQuestions::recordingSlow() const
{
    return d->recordingSlow;
}

QString ConsentQuestions::recordingText() const
{
    return shownText(d->recordingQuestion.labels().recording());
}

// Leaves out the request being screened, shown or recorded; pendingRequests() counts it.
int ConsentQuestions::waitingRequests() const
{
    return static_cast<int>(d->waiting.size());
}

int ConsentQuestions::pendingRequests() const
{
    return d->pending();
}

// Closing the question counts as an answer too: the service is told "undecided" and does not wait
// on.
void ConsentQuestions::dismiss()
{
    answer(QString::fromLatin1(consentry::protocol::undecided));
}

void ConsentQuestions::answer(const QString& choice)
{
    // A second click, or an answer after the question closed by itself, finds no request and does
    // nothing.
    if (!d->currentRequest) {
        return;
    }
    // A copy, so that `offered` and the labels stay valid once d->current is emptied below.
    const ConsentQuestion question = d->current;
    const std::vector<std::string>& offered = question.choiceValues();
    const std::string chosen = choice.toStdString();
    // Only an offered value counts: with "yes" and "no" on offer, "maybe" is recorded as
    // undecided.
    const std::string answer = std::find(offered.begin(), offered.end(), chosen) != offered.end()
                                   ? chosen
                                   : std::string(consentry::protocol::undecided);
    const Private::Request request = d->currentRequest;
    d->currentRequest.reset();
    d->current = ConsentQuestion();
    // Takes over from currentRequest in the same step, so the pending count stays the same and
    // askNext() holds back until recorded().
    d->recording = true;
    d->recordingQuestion = question;
    // Before the recording is done, so the window can close at once.
    emit currentChanged();
    // The store may wait for another process's lock for seconds: not here.
    d->onWorker([this, request, answer, question] {
        const Status result = answerConsentRequest(d->store, d->receipts, *request, answer, question.choiceValues(),
                                                   question.labels(), d->method, question.language().toStdString());
        QMetaObject::invokeMethod(
            this, [this, request, result, question] { d->recorded(request, result, question); }, Qt::QueuedConnection);
    });
    const unsigned round = ++d->recordingRound;
    // Only a recording longer than 300 ms is announced. If answer 1 is done after 50 ms and answer
    // 2 begins at 100 ms, the first timer finds a recording under way but round 2 instead of 1,
    // and keeps quiet.
    QTimer::singleShot(300, this, [this, round] {
        if (d->recording && d->recordingRound == round) {
            d->setRecordingSlow(true);
        }
    });
}

void ConsentQuestions::Private::arrived(Request request)
{
    counting([&] { waiting.push_back(std::move(request)); });
    askNext();
}

void ConsentQuestions::Private::askNext()
{
    // One request at a time. Returning here loses nothing, because the end of the present one
    // calls askNext() again.
    if (currentRequest || screening || recording) {
        return;
    }
    counting([&] {
        while (!waiting.empty()) {
            const Request request = waiting.front();
            waiting.pop_front();
            const auto payload = boost::dynamic_pointer_cast<PolicyEntityPayload>(request->getPayload());
            if (!payload) {
                // There is no policy to ask about, so the request is dropped, and the loop looks
                // at the next one.
                continue;
            }
            // The request left `waiting` just above; setting this within the same counting() keeps
            // the pending count unchanged.
            screening = true;
            onWorker([this, request, payload] {
                const std::string& name = payload->getPolicyName();
                Status asking = screenConsentRequest(store, *request, name);
                ConsentQuestion question;
                if (asking.ok()) {
                    std::vector<std::string> choices;
                    ConsentLabels labels;
                    // The status is taken over, so a failure here refuses the request just as a
                    // failed screening does, even though a question is built.
                    asking = presentConsentRequest(store, *request, name, name, choices, labels);
                    question =
                        ConsentQuestion(name, payload->getMessageText(), choices, labels, store.settings().language());
                }
                const bool ask = asking.ok();
                // What kept the request from the person, when something did.
                const std::string refusal =
                    ask || asking.code() == Status::Code::Answered ? std::string() : asking.message();
                QMetaObject::invokeMethod(
                    &q, [this, request, ask, refusal, question] { screened(request, ask, refusal, question); },
                    Qt::QueuedConnection);
            });
            return;
        }
    });
}

void ConsentQuestions::Private::screened(const Request& request, bool ask, const std::string& refusal,
                                         const ConsentQuestion& question)
{
    // Screening ends and the question appears within one count, so only a refused request lowers
    // the number.
    counting([&] {
        screening = false;
        if (ask) {
            currentRequest = request;
            current = question;
        }
    });
    if (ask) {
        emit q.currentChanged();
        return;
    }
    if (!refusal.empty()) {
        // Not checked for null: askNext() screens only requests that have this payload.
        const auto payload = boost::dynamic_pointer_cast<PolicyEntityPayload>(request->getPayload());
        emit q.requestFailed(QString::fromStdString(payload->getPolicyName()), QString::fromStdString(refusal));
    }
    askNext();
}

// A decision of the policy asked now, made elsewhere (another instance of
// the application, the person's tools, the administrator): read from the
// store, and if it stands, the question closes with that value as its
// answer, with no receipt (nobody answered here), and the view says why.
void ConsentQuestions::Private::heardDecision(const std::string& policyName)
{
    // Only the question on screen is concerned; requests still waiting are screened when their
    // turn comes.
    if (!currentRequest || current.policyNameBytes() != policyName) {
        return;
    }
    const Request request = currentRequest;
    onWorker([this, request, policyName] {
        std::string value;
        store.sourceOf(policyName, value);
        QMetaObject::invokeMethod(
            &q, [this, request, value] { decidedElsewhere(request, value); }, Qt::QueuedConnection);
    });
}

void ConsentQuestions::Private::decidedElsewhere(const Request& request, const std::string& value)
{
    // The person may have answered while the store was read; the request then no longer matches,
    // and their answer stands. An undecided value leaves the question open.
    if (request != currentRequest || value == consentry::protocol::undecided) {
        return;
    }
    // Copied before the reset, as its labels and policy name are needed for the message below.
    const ConsentQuestion question = current;
    counting([&] {
        currentRequest.reset();
        current = ConsentQuestion();
    });
    consentry::postConsentAnswer(*request, value);
    emit q.currentChanged();
    const std::string said =
        ConsentLabels::filled(ConsentLabels::filled(question.labels().decidedElsewhere(), "policy",
                                                    question.labels().policyLabel(question.policyNameBytes())),
                              "value", question.labels().labelFor(value));
    // After currentChanged(), so the view has already let go of the question when it learns the
    // reason.
    emit q.decidedElsewhere(question.policyName(), shownText(said));
    askNext();
}

void ConsentQuestions::Private::recorded(const Request&, const Status& result, const ConsentQuestion& question)
{
    counting([&] { recording = false; });
    setRecordingSlow(false);
    // A failed write is told twice: notRecorded() with the question's own label for the person,
    // requestFailed() with a fixed English sentence. Both carry the reason.
    if (result.code() == Status::Code::WriteFailed) {
        const QString reason = QString::fromStdString(result.message());
        emit q.notRecorded(question.policyName(), shownText(question.labels().notRecorded()) + "\n" + reason);
        emit q.requestFailed(question.policyName(),
                             "the answer was not sent, because its consent receipt could not be recorded: " + reason);
    }
    // Reached whether or not the receipt was written, so a failure does not hold up the waiting
    // requests.
    askNext();
}

}  // namespace consentry::engine
