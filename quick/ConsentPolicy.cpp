/*
 * Keeps a cached view of one policy in step with a consent client and forwards requests to it.
 * Setting the client connects its signals to this object; the handlers drop signals for other
 * policy names, and those that can change the decision read it again through Private::update().
 * Private also counts this object's unanswered asks, which decides whether an answer or a failed
 * ask is reported. Changing the client or the name resets that count and reads the value again.
 */
#include "consentry/quick/ConsentPolicy.h"

#include <QPointer>

#include "ConsentProtocol.h"

namespace consentry::quick {

using consentry::engine::ConsentClient;
using consentry::engine::ConsentDecision;

struct QUICK_NO_EXPORT ConsentPolicy::Private {
    explicit Private(ConsentPolicy& owner) : q(owner) {}

    // Reads the value again; says so when it moved.
    void update()
    {
        // Without a client or a name these defaults stand, so clearing either one turns a decided
        // value back to undecided.
        QString nowValue = QString::fromLatin1(consentry::protocol::undecided);
        ConsentDecision::Source nowSource = ConsentDecision::Source::Undecided;
        if (client && !name.isEmpty()) {
            nowValue = client->value(name);
            nowSource = client->source(name);
        }
        if (nowValue != value || nowSource != source) {
            value = nowValue;
            source = nowSource;
            emit q.valueChanged();
        }
    }
    void setAsks(int count)
    {
        // Only a change between none and some is announced: going from 1 to 2 asks emits nothing,
        // from 1 to 0 emits once.
        const bool was = asks > 0;
        asks = count;
        if (was != (asks > 0)) {
            emit q.pendingChanged();
        }
    }

    ConsentPolicy& q;
    QPointer<ConsentClient> client;
    QString name;
    QString value = QString::fromLatin1(consentry::protocol::undecided);
    ConsentDecision::Source source = ConsentDecision::Source::Undecided;
    // This object's asks not answered yet.
    int asks = 0;
};

ConsentPolicy::ConsentPolicy(QObject* parent) : QObject(parent), d(std::make_unique<Private>(*this)) {}

ConsentPolicy::~ConsentPolicy() = default;

ConsentClient* ConsentPolicy::client() const
{
    return d->client;
}

void ConsentPolicy::setClient(ConsentClient* client)
{
    if (client == d->client) {
        return;
    }
    if (d->client) {
        d->client->disconnect(this);
    }
    d->client = client;
    // Answers from the former client can no longer arrive, so its asks must not keep pending true.
    d->setAsks(0);
    if (client != nullptr) {
        // Compares with the name held when the signal arrives, so a new policy name needs no new
        // connections.
        const auto mine = [this](const QString& policyName) {
            return policyName == d->name;
        };
        connect(client, &ConsentClient::decisionChanged, this, [this, mine](const QString& policyName) {
            if (mine(policyName)) {
                d->update();
            }
        });
        connect(client, &ConsentClient::answered, this, [this, mine](const QString& policyName, const QString& value) {
            // An answer is skipped while this object has no ask waiting, as when another user of
            // the client asked. Value and pending are updated first, so an answered() handler
            // reads the new state.
            if (mine(policyName) && d->asks > 0) {
                d->update();
                d->setAsks(d->asks - 1);
                emit answered(value);
            }
        });
        connect(client, &ConsentClient::askFailed, this,
                [this, mine](const QString& policyName, const QString& message) {
                    if (mine(policyName) && d->asks > 0) {
                        d->setAsks(d->asks - 1);
                        emit failed(message);
                    }
                });
        connect(client, &ConsentClient::withdrawn, this, [this, mine](const QString& policyName) {
            if (mine(policyName)) {
                d->update();
                emit withdrawn();
            }
        });
        connect(client, &ConsentClient::withdrawFailed, this,
                [this, mine](const QString& policyName, const QString& message) {
                    if (mine(policyName)) {
                        emit failed(message);
                    }
                });
    }
    emit clientChanged();
    d->update();
}

QString ConsentPolicy::policyName() const
{
    return d->name;
}

void ConsentPolicy::setPolicyName(const QString& policyName)
{
    if (policyName == d->name) {
        return;
    }
    d->name = policyName;
    // Late answers for the former name will not match the new one, so the asks waiting for them
    // are dropped.
    d->setAsks(0);
    emit policyNameChanged();
    d->update();
}

QString ConsentPolicy::value() const
{
    return d->value;
}

ConsentDecision::Source ConsentPolicy::source() const
{
    return d->source;
}

bool ConsentPolicy::decided() const
{
    return d->value != QLatin1String(consentry::protocol::undecided);
}

bool ConsentPolicy::pending() const
{
    return d->asks > 0;
}

void ConsentPolicy::ask()
{
    if (!d->client || d->name.isEmpty()) {
        emit failed(tr("No consent client or policy name is set."));
        return;
    }
    // Counted before the client is called: an answer or failure emitted from within that call
    // would otherwise find a count of 0 and be ignored.
    d->setAsks(d->asks + 1);
    d->client->ask(d->name);
}

void ConsentPolicy::withdraw()
{
    if (!d->client || d->name.isEmpty()) {
        emit failed(tr("No consent client or policy name is set."));
        return;
    }
    d->client->withdraw(d->name);
}

bool ConsentPolicy::recordUse(const QString& tag, const QString& destination, const QByteArray& payload)
{
    if (!d->client || d->name.isEmpty()) {
        emit failed(tr("No consent client or policy name is set."));
        return false;
    }
    const consentry::engine::Status recorded = d->client->recordUse(d->name, tag, destination, payload);
    if (!recorded.ok() && recorded.code() != consentry::engine::Status::Code::NotAllowed) {
        emit failed(QString::fromStdString(recorded.message()));
    }
    return recorded.ok();
}

}  // namespace consentry::quick
