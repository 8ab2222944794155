/*
 * Lets Qt code read, ask for, withdraw and list consent decisions, and turns writes and bus
 * messages from other threads into signals on the client's own thread. A request goes out through
 * the service, and its answer comes back as a write in the store, whose listener counts it per
 * policy, wakes blocked callers and queues the signal. The counts, the error text and the closing
 * state share one mutex; the set of asked policies has no lock, so ask() belongs on the client's
 * thread. The destructor first cuts off both sources of calls, then waits for blocked callers to
 * leave.
 */
#include "consentry/widgets/ConsentClient.h"

#include <stdexcept>

#include <QCoreApplication>
#include <QDirIterator>
#include <QMetaObject>
#include <QThread>

#include "BusHelpers.h"
#include "ConsentProtocol.h"
#include "Consentry.h"
#include "PolicyEntityPayload.h"
#include "consentry/sqlitestore/ReceiptCheck.h"
#include "consentry/widgets/ConsentStore.h"

namespace consentry::widgets {

namespace {

std::string bytesOf(const QString& text)
{
    return text.toUtf8().toStdString();
}

QString textOf(const std::string& bytes)
{
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

}  // namespace

// (Kept inside the library: it never crosses it.)
class WIDGETS_NO_EXPORT ConsentClient::DecisionSink : public consentry::SubscribedSink {
public:
    explicit DecisionSink(ConsentClient& theClient) : client(theClient) {}

    void onMessage(boost::shared_ptr<LocalMessage> message) override
    {
        const auto payload = boost::dynamic_pointer_cast<PolicyEntityPayload>(message->getPayload());
        if (message->getProperties().messageType != consentry::protocol::decisionChanged || !payload) {
            return;
        }
        // Copied while still on the delivering thread, so the queued call depends on neither the
        // message nor its payload.
        const QString name = textOf(payload->getPolicyName());
        const QString value = textOf(payload->getPolicyValue());
        // On a dispatcher's thread: the signal goes out on the client's.
        QMetaObject::invokeMethod(
            &client, [this, name, value] { emit client.decisionChanged(name, value); }, Qt::QueuedConnection);
    }

private:
    ConsentClient& client;
    // Last: no delivery reaches the sink before it is built or after it
    // begins to go.
    consentry::ScopedSubscription subscription{*this, consentry::protocol::decisionsTopic};
};

ConsentClient::ConsentClient(ConsentStore& theStore, QObject* parent)
    : QObject(parent), store(theStore), decisionSink(std::make_unique<DecisionSink>(*this))
{
    listener = store.addListener([this](const std::string& policyName, const std::optional<std::string>& value) {
        {
            // Counted at once on the writer's thread, not in the queued call, so a caller blocked
            // in askAndWait() wakes even while the client's event loop is busy.
            std::lock_guard<std::mutex> lock(mutex);
            ++writeCounts[policyName];
        }
        changed.notify_all();
        const QString shown = textOf(value.value_or(consentry::protocol::undecided));
        // On the writer's thread (a dispatcher's, often): the signals go out
        // on this object's.
        QMetaObject::invokeMethod(
            this, [this, policyName, shown] { stored(policyName, shown); }, Qt::QueuedConnection);
    });
}

ConsentClient::~ConsentClient()
{
    // No listener call nor delivery runs once these return, so none posts to
    // a dead object.
    store.removeListener(listener);
    decisionSink.reset();
    // Taken only now: a listener call holds the store's lock while it waits for this one, so
    // holding this during removeListener() could deadlock.
    std::unique_lock<std::mutex> lock(mutex);
    closing = true;
    changed.notify_all();
    changed.wait(lock, [this] { return waiting == 0; });
}

QString ConsentClient::value(const QString& policyName) const
{
    std::string value;
    Consentry::getInstance()->getPolicyValue(bytesOf(policyName), value);
    return textOf(value);
}

bool ConsentClient::sendRequest(const std::string& policyName)
{
    // The service sends nothing, and says so only in its log, when it cannot
    // read the text; a caller waiting for the answer would wait for ever.
    std::string text;
    if (!sqlitestore::consentTextsIn(store.dataDirectory())(policyName, store.language(), text)) {
        setError("no consent text can be read for '" + textOf(policyName) + "' in " + textOf(store.dataDirectory()) +
                 "locale/" + textOf(store.language()) + "/");
        return false;
    }
    if (Consentry::getInstance()->requestPolicyValue(policyName) != 0) {
        setError("the consent request for '" + textOf(policyName) + "' could not be sent");
        return false;
    }
    return true;
}

bool ConsentClient::ask(const QString& policyName)
{
    const std::string name = bytesOf(policyName);
    const QString now = value(policyName);
    if (now != consentry::protocol::undecided) {
        // Queued, so that a caller on the client's thread gets the signal only after ask() has
        // returned, as with a fresh answer.
        QMetaObject::invokeMethod(
            this, [this, policyName, now] { emit answered(policyName, now); }, Qt::QueuedConnection);
        return true;
    }
    if (!sendRequest(name)) {
        return false;
    }
    // stored() runs from this same thread's event loop, so an answer that arrives before this line
    // still finds the name. Two asks before one answer yield one signal.
    asked.insert(name);
    return true;
}

QString ConsentClient::askAndWait(const QString& policyName, std::chrono::milliseconds limit)
{
    const QCoreApplication* application = QCoreApplication::instance();
    if (application != nullptr && QThread::currentThread() == application->thread()) {
        throw std::logic_error(
            "ConsentClient::askAndWait() called on the GUI thread, which the consent dialog "
            "needs; call ask() and wait for the answered() signal instead");
    }
    const std::string name = bytesOf(policyName);
    unsigned before = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Counted before the decision is read: if the count is 3 and a write lands before the wait
        // begins, it becomes 4 and the wait ends at once. Counting after the request could miss
        // that write.
        before = writeCounts[name];
    }
    QString current = value(policyName);
    if (current != consentry::protocol::undecided || !sendRequest(name)) {
        return current;
    }
    std::unique_lock<std::mutex> lock(mutex);
    if (closing) {
        return consentry::protocol::undecided;
    }
    ++waiting;
    const auto done = [&] {
        return closing || writeCounts[name] > before;
    };
    // Adding the largest duration to the current time would overflow inside wait_for(), so no
    // limit means a plain wait.
    if (limit == std::chrono::milliseconds::max()) {
        changed.wait(lock, done);
    } else {
        changed.wait_for(lock, limit, done);
    }
    // Copied under the lock: once waiting is 0 and the lock is free, the destructor may finish, so
    // after a close no member is touched. The notify comes before the unlock for the same reason.
    const bool ended = closing;
    --waiting;
    changed.notify_all();
    lock.unlock();
    return ended ? QString(consentry::protocol::undecided) : value(policyName);
}

bool ConsentClient::withdraw(const QString& policyName)
{
    if (store.removeDecision(bytesOf(policyName), "application") != 0) {
        setError(textOf(store.lastError()));
        return false;
    }
    return true;
}

QList<ConsentClient::Decision> ConsentClient::decisions() const
{
    std::vector<ConsentStore::Decision> found;
    QList<Decision> list;
    if (store.decisionsWithSources(found) != 0) {
        setError(textOf(store.lastError()));
        return list;
    }
    for (const ConsentStore::Decision& decision : found) {
        list.append(Decision{textOf(decision.policyName), textOf(decision.value), decision.source});
    }
    return list;
}

ConsentStore::Source ConsentClient::source(const QString& policyName) const
{
    std::string value;
    return store.sourceOf(bytesOf(policyName), value);
}

QStringList ConsentClient::policiesWithTexts() const
{
    const QString folder = textOf(store.dataDirectory() + "locale/" + store.language());
    QStringList names;
    // Names may hold "/": a text in a subfolder is a policy too.
    QDirIterator files(folder, {QStringLiteral("*.msg")}, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString relative = QDir(folder).relativeFilePath(files.next());
        // Drops the four characters of ".msg": "a/b.msg" has 7, so the first 3 remain and the
        // policy is "a/b".
        names.append(relative.left(relative.size() - 4));
    }
    names.sort();
    return names;
}

QString ConsentClient::lastError() const
{
    // The text stays after later successes, so it tells something only right after a call that
    // failed.
    std::lock_guard<std::mutex> lock(mutex);
    return error;
}

void ConsentClient::setError(QString text) const
{
    std::lock_guard<std::mutex> lock(mutex);
    error = std::move(text);
}

void ConsentClient::stored(const std::string& policyName, const QString& value)
{
    const QString name = textOf(policyName);
    // Any write of an asked policy ends the question, a removal too, which answers as undecided.
    if (asked.erase(policyName) != 0) {
        emit answered(name, value);
    }
}

}  // namespace consentry::widgets
