/*
 * Turns consent questions into asynchronous calls to a service on the session bus and hands the
 * outcomes back as Qt signals, so no caller waits for a reply. Decisions pass through one cache,
 * `values`: told() updates it from signals, replies and answers alike, and announces only real
 * differences. A question ends in two possible ways, an error reply to the call or a later
 * Response signal, and `asked` ties that signal back to its policy.
 */
#include "consentry/engine/ConsentBusClient.h"

#include <functional>
#include <map>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

#include "ConsentProtocol.h"

namespace consentry::engine {

namespace {

// Used both as the bus name and as the interface name of the main object.
constexpr const char* serviceName = "org.consentry.Consent1";
constexpr const char* objectPath = "/org/consentry/Consent1";
constexpr const char* requestInterface = "org.consentry.Consent1.Request";

// What the bus delivers, handed on: the service's changes and the
// questions' Responses.
class ConsentBusListener : public QObject {
    Q_OBJECT

public:
    // Both functions must be set before a bus signal is connected: calling an empty std::function
    // throws. Private's constructor sets them, and the connections come after it.
    std::function<void(const QString&, const QString&, const QString&)> changed;
    std::function<void(uint, const QVariantMap&, const QString&)> responded;

public slots:
    void decisionChanged(const QString& application, const QString& policy, const QString& value)
    {
        changed(application, policy, value);
    }
    // A Response does not name its policy. Qt passes the whole message to a slot whose last
    // parameter is a QDBusMessage, and its object path tells which question was answered.
    void response(uint code, const QVariantMap& results, const QDBusMessage& message)
    {
        responded(code, results, message.path());
    }
};

}  // namespace

struct CONSENTRY_ENGINE_NO_EXPORT ConsentBusClient::Private {
    Private(ConsentBusClient& client, QString id)
        : q(client), application(std::move(id)), bus(QDBusConnection::sessionBus())
    {
        listener.changed = [this](const QString& from, const QString& policy, const QString& value) {
            if (from == application) {
                told(policy, value);
            }
        };
        listener.responded = [this](uint code, const QVariantMap& results, const QString& path) {
            response(code, results, path);
        };
    }

    // Calls `method` on the service; `done` with the reply, on q's thread.
    template <typename Done>
    void call(const QString& method, const QVariantList& arguments, Done done)
    {
        QDBusMessage message = QDBusMessage::createMethodCall(serviceName, objectPath, serviceName, method);
        message.setArguments(arguments);
        // The limit is 1,800,000 ms, half an hour, after which the call ends with an error reply.
        // The watcher is a child of `q`, so a call still open when the client is destroyed runs no
        // callback.
        auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(message, 30 * 60 * 1000), &q);
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &q, [watcher, done] {
            // Deletion waits for the event loop, so the watcher is still there for reply() on the
            // next line.
            watcher->deleteLater();
            done(watcher->reply());
        });
    }

    // The same decision may come both as DecisionChanged and as a Response: the first updates the
    // cache and emits, the second finds an equal value and stays silent.
    void told(const QString& policy, const QString& value)
    {
        const auto known = values.find(policy);
        if (known != values.end() && known->second == value) {
            return;  // no news
        }
        values[policy] = value;
        emit q.decisionChanged(policy, value);
    }

    // A question's Response, from the request at `path`.
    void response(uint code, const QVariantMap& results, const QString& path);

    ConsentBusClient& q;
    const QString application;
    QDBusConnection bus;
    ConsentBusListener listener;
    std::map<QString, QString> values;
    // The questions asked, by their request's path.
    std::map<QString, QString> asked;
    // Raised before each use, so this client's first token ends in 1 and no two of its questions
    // share a path.
    unsigned long long tokens = 0;
};

void ConsentBusClient::Private::response(uint code, const QVariantMap& results, const QString& path)
{
    const auto question = asked.find(path);
    if (question == asked.end()) {
        return;
    }
    // Copied, because erasing the entry destroys the string it holds.
    const QString policy = question->second;
    asked.erase(question);
    bus.disconnect(QString(), path, requestInterface, "Response", &listener,
                   SLOT(response(uint, QVariantMap, QDBusMessage)));
    // Code 2 alone is a failure. Any other code counts as an answer, read as undecided when the
    // results hold no value.
    if (code == 2) {
        emit q.askFailed(policy, results.value("error").toString());
        return;
    }
    const QString value = results.value("value", QString(consentry::protocol::undecided)).toString();
    // The cache is updated first, so a slot on answered() that calls value() gets the new
    // decision.
    told(policy, value);
    emit q.answered(policy, value);
}

ConsentBusClient::ConsentBusClient(const QString& application, QObject* parent)
    : QObject(parent), d(std::make_unique<Private>(*this, application))
{
    d->bus.connect(serviceName, objectPath, serviceName, "DecisionChanged", &d->listener,
                   SLOT(decisionChanged(QString, QString, QString)));
}

ConsentBusClient::~ConsentBusClient() = default;

QString ConsentBusClient::application() const
{
    return d->application;
}

// Answers at once from the cache. The first call for an unknown policy returns undecided and sends
// one GetDecision; a decision in its reply arrives through decisionChanged().
QString ConsentBusClient::value(const QString& policyName)
{
    if (const auto known = d->values.find(policyName); known != d->values.end()) {
        return known->second;
    }
    // Asking makes this connection one the service tells of changes.
    d->values[policyName] = consentry::protocol::undecided;
    d->call("GetDecision", {d->application, policyName}, [this, policyName](const QDBusMessage& reply) {
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            const QString read = reply.arguments().constFirst().toString();
            // An undecided reply brings nothing new, and passing it on could overwrite a decision
            // announced in the meantime.
            if (read != consentry::protocol::undecided) {
                d->told(policyName, read);
            }
        }
    });
    return consentry::protocol::undecided;
}

void ConsentBusClient::ask(const QString& policyName)
{
    // Listened for before it is asked, at the path its token makes.
    const QString token = "consentryqt" + QString::number(++d->tokens);
    // An object path allows no colon or dot in its elements: the bus name ":1.42" becomes "1_42",
    // and the first handle ends in "/request/1_42/consentryqt1".
    QString sender = d->bus.baseService().mid(1);
    sender.replace('.', '_');
    const QString handle = QString(objectPath) + "/request/" + sender + "/" + token;
    // Entered before the call goes out, since response() drops a path it does not find here.
    d->asked[handle] = policyName;
    d->bus.connect(QString(), handle, requestInterface, "Response", &d->listener,
                   SLOT(response(uint, QVariantMap, QDBusMessage)));
    const QVariantMap options{{"handle_token", token}};
    // A normal reply only means the question was taken; the answer follows as a Response. After an
    // error the entry and the subscription are removed here.
    d->call("Ask", {d->application, policyName, options}, [this, policyName, handle](const QDBusMessage& reply) {
        if (reply.type() != QDBusMessage::ReplyMessage) {
            d->asked.erase(handle);
            d->bus.disconnect(QString(), handle, requestInterface, "Response", &d->listener,
                              SLOT(response(uint, QVariantMap, QDBusMessage)));
            emit askFailed(policyName, reply.errorMessage());
        }
    });
}

// The cache keeps the old decision until the service confirms, so a failed withdrawal changes
// nothing locally.
void ConsentBusClient::withdraw(const QString& policyName)
{
    d->call("Withdraw", {d->application, policyName}, [this, policyName](const QDBusMessage& reply) {
        if (reply.type() != QDBusMessage::ReplyMessage) {
            emit withdrawFailed(policyName, reply.errorMessage());
            return;
        }
        d->told(policyName, consentry::protocol::undecided);
        emit withdrawn(policyName);
    });
}

void ConsentBusClient::recordUse(const QString& policyName, const QString& tag, const QString& destination,
                                 const QByteArray& payload)
{
    // The size is cast so that it travels as an unsigned 64-bit integer: D-Bus arguments are
    // typed, and size() is signed.
    d->call("RecordUse",
            {d->application, policyName, tag, destination, QVariant::fromValue(qulonglong(payload.size())), payload},
            [this, policyName](const QDBusMessage& reply) {
                if (reply.type() != QDBusMessage::ReplyMessage) {
                    emit useRefused(policyName, reply.errorMessage());
                    return;
                }
                emit useRecorded(policyName);
            });
}

}  // namespace consentry::engine

#include "ConsentBusClient.moc"
