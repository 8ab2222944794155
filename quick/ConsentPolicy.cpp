/*
 * Presents one policy of one consent client as properties and signals of a QObject. Binding a
 * client or a name makes update() read the value again, while ask() records an entry that the
 * client's later answer or failure removes and passes on. Two groups of connections serve this:
 * one follows the bound client and is replaced with it, the other stays with each client asked
 * until that client is destroyed, so an answer still arrives after rebinding. Whether an ask is
 * pending is computed from the entries, so code that changes them or the binding compares it
 * before and after.
 */
#include "consentry/quick/ConsentPolicy.h"

#include <vector>

#include <QHash>
#include <QList>
#include <QPointer>

#include "ConsentProtocol.h"

namespace consentry::quick {

using consentry::engine::ConsentClient;
using consentry::engine::ConsentDecision;

struct CONSENTRY_QUICK_NO_EXPORT ConsentPolicy::Private {
    explicit Private(ConsentPolicy& owner) : q(owner) {}

    // Reads the value again; says so when it moved.
    void update()
    {
        QString nowValue = QString::fromLatin1(consentry::protocol::undecided);
        ConsentDecision::Source nowSource = ConsentDecision::Source::Undecided;
        if (client && !name.isEmpty()) {
            nowValue = client->value(name);
            nowSource = client->source(name);
        }
        // The source is compared too, since it can change while the value stays the same. Both
        // fields are set before the signal, so a handler reads the new pair.
        if (nowValue != value || nowSource != source) {
            value = nowValue;
            source = nowSource;
            emit q.valueChanged();
        }
    }

    // Each ask() made and not yet answered, with the client and the policy
    // it was made for: one rebound meanwhile still ends it, in answered()
    // or failed(), once that client says.
    struct Ask {
        // Becomes null when the client is destroyed, so a new client at the same address is not
        // mistaken for it.
        QPointer<ConsentClient> client;
        QString name;
    };

    void listenForAnswers(ConsentClient* asked)
    {
        // One set of connections per client, however many asks are made of it. With a second set,
        // a single answer would end two asks and be announced twice.
        if (answering.contains(asked)) {
            return;
        }
        // The policy object is the context of these connections, so Qt cuts them when it is
        // destroyed; the lambdas hold a pointer to its private part.
        answering.insert(asked, {connect(asked, &ConsentClient::answered, &q,
                                         [this, asked](const QString& policyName, const QString& answer) {
                                             // An answer that matches no ask recorded here, such
                                             // as one another object requested from the same
                                             // client, is ignored. The value is refreshed before
                                             // answered() so that handlers see it.
                                             if (endAsk(asked, policyName)) {
                                                 update();
                                                 emit q.answered(answer);
                                             }
                                         }),
                                 connect(asked, &ConsentClient::askFailed, &q,
                                         [this, asked](const QString& policyName, const QString& message) {
                                             if (endAsk(asked, policyName)) {
                                                 emit q.failed(message);
                                             }
                                         }),
                                 connect(asked, &QObject::destroyed, &q, [this, asked] { forget(asked); })});
    }

    // Ends the oldest ask of `policyName` made of `asked`.
    bool endAsk(ConsentClient* asked, const QString& policyName)
    {
        // Entries are in the order asked, and one answer removes one entry. With two asks of the
        // bound policy, the first answer leaves pending true and sends no pendingChanged(); the
        // second turns it false. The loop is left right after the signal, because a handler may
        // call ask() and change the vector.
        for (auto ask = asks.begin(); ask != asks.end(); ++ask) {
            if (ask->client == asked && ask->name == policyName) {
                const bool was = pendingNow();
                asks.erase(ask);
                if (was != pendingNow()) {
                    emit q.pendingChanged();
                }
                return true;
            }
        }
        return false;
    }

    // A client gone answers none of its asks: they end in failed().
    void forget(ConsentClient* gone)
    {
        // Taking the entry out also lets listenForAnswers() connect afresh if a later client gets
        // the same address.
        for (const QMetaObject::Connection& connection : answering.take(gone)) {
            QObject::disconnect(connection);
        }
        // If the bound client is the one going, its pointer and those in its asks are already null
        // here. They still compare equal, so its asks count as pending until they are erased.
        const bool was = pendingNow();
        int ended = 0;
        for (auto ask = asks.begin(); ask != asks.end();) {
            if (ask->client.isNull() || ask->client == gone) {
                ask = asks.erase(ask);
                ++ended;
            } else {
                ++ask;
            }
        }
        if (was != pendingNow()) {
            emit q.pendingChanged();
        }
        // Sent only after the loop over the entries, one for each ask ended, so a handler may call
        // ask() again without disturbing that loop.
        for (int i = 0; i < ended; ++i) {
            emit q.failed(tr("The consent client went away before the answer came."));
        }
    }

    // Pending: an ask of the policy and client bound now awaits its answer.
    bool pendingNow() const
    {
        for (const Ask& ask : asks) {
            if (ask.client == client && ask.name == name) {
                return true;
            }
        }
        return false;
    }

    ConsentPolicy& q;
    // Not owned; becomes null by itself when the client is destroyed.
    QPointer<ConsentClient> client;
    QString name;
    QString value = QString::fromLatin1(consentry::protocol::undecided);
    ConsentDecision::Source source = ConsentDecision::Source::Undecided;
    std::vector<Ask> asks;
    // The connections that end asks, by the client asked.
    QHash<ConsentClient*, QList<QMetaObject::Connection>> answering;
    // The connections that follow the client bound now.
    QList<QMetaObject::Connection> following;
};

ConsentPolicy::ConsentPolicy(QObject* parent) : QObject(parent), d(std::make_unique<Private>(*this)) {}

// Defined here, where Private is complete, as unique_ptr needs for deleting it.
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
    // Taken before the client changes, because pending() depends on the client bound.
    const bool wasPending = pending();
    // Cuts only what follows the old client's decisions. The connections in `answering` stay, so
    // asks already made of it can still end.
    for (const QMetaObject::Connection& connection : d->following) {
        disconnect(connection);
    }
    d->following.clear();
    d->client = client;
    if (client != nullptr) {
        // Compares with the name at the time of the signal, so setPolicyName() does not have to
        // connect anything again.
        const auto mine = [this](const QString& policyName) {
            return policyName == d->name;
        };
        d->following = {
            connect(client, &ConsentClient::decisionChanged, this,
                    [this, mine](const QString& policyName) {
                        if (mine(policyName)) {
                            d->update();
                        }
                    }),
            connect(client, &ConsentClient::withdrawn, this,
                    [this, mine](const QString& policyName) {
                        if (mine(policyName)) {
                            // Refreshed first, so that a handler of withdrawn() reads the value
                            // after the withdrawal.
                            d->update();
                            emit withdrawn();
                        }
                    }),
            connect(client, &ConsentClient::withdrawFailed, this,
                    [this, mine](const QString& policyName, const QString& message) {
                        if (mine(policyName)) {
                            emit failed(message);
                        }
                    }),
        };
    }
    emit clientChanged();
    if (wasPending != pending()) {
        emit pendingChanged();
    }
    // With a null client this puts the value back to undecided.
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
    // Asks are kept under their own name: after asking for "A", changing to "B" makes pending
    // false, and changing back before the answer makes it true again.
    const bool wasPending = pending();
    d->name = policyName;
    emit policyNameChanged();
    if (wasPending != pending()) {
        emit pendingChanged();
    }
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
    return d->pendingNow();
}

void ConsentPolicy::ask()
{
    if (!d->client || d->name.isEmpty()) {
        // ask() returns nothing, so the refusal is reported by signal; no entry is recorded and
        // pending stays as it was.
        emit failed(tr("No consent client or policy name is set."));
        return;
    }
    const bool wasPending = pending();
    // Connecting and recording come before the client is called: an answer given within that call
    // would otherwise find no ask to end and be dropped.
    d->listenForAnswers(d->client);
    d->asks.push_back({d->client, d->name});
    if (!wasPending) {
        emit pendingChanged();
    }
    d->client->ask(d->name);
}

void ConsentPolicy::withdraw()
{
    if (!d->client || d->name.isEmpty()) {
        emit failed(tr("No consent client or policy name is set."));
        return;
    }
    // The outcome comes through the withdrawn and withdrawFailed connections made in setClient().
    d->client->withdraw(d->name);
}

bool ConsentPolicy::recordUse(const QString& tag, const QString& destination, const QByteArray& payload)
{
    if (!d->client || d->name.isEmpty()) {
        emit failed(tr("No consent client or policy name is set."));
        return false;
    }
    const consentry::engine::Status recorded = d->client->recordUse(d->name, tag, destination, payload);
    // A use that is not allowed is an ordinary result, told by the false return alone; any other
    // error also emits failed().
    if (!recorded.ok() && recorded.code() != consentry::engine::Status::Code::NotAllowed) {
        emit failed(QString::fromStdString(recorded.message()));
    }
    return recorded.ok();
}

}  // namespace consentry::quick
