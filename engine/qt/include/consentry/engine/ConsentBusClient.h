// ConsentBusClient: an application's consent through consentryd on the
// session bus, for a process that keeps no store of its own (a helper, a
// sandboxed application, a settings panel of the desktop): the same
// questions, answers and records as ConsentClient gives a host that links
// the store, with the service's dialog and receipts (docs/session-bus.md).
//
// Nothing here waits on the caller's thread: each call goes to the service
// and its result comes back as a signal, on this object's thread, which
// runs an event loop. value() answers what was last read, or "Prompt"
// while the first read of a policy is on its way; decisionChanged() then
// follows, as it does for every change the service tells of (by anyone).
#ifndef CONSENTRY_ENGINE_CONSENTBUSCLIENT_H
#define CONSENTRY_ENGINE_CONSENTBUSCLIENT_H

#include <memory>

#include <QByteArray>
#include <QObject>
#include <QString>

#include "consentry/engine/EngineExport.h"

namespace consentry::engine {

class CONSENTRY_ENGINE_EXPORT ConsentBusClient : public QObject {
    Q_OBJECT

public:
    // For `application`, an id of the person's list, as the service knows
    // it (a sandboxed process is served its own alone).
    explicit ConsentBusClient(const QString& application, QObject* parent = nullptr);
    ~ConsentBusClient() override;

    QString application() const;
    // The policy's value as last read ("Prompt" until it is).
    Q_INVOKABLE QString value(const QString& policyName);
    // Asks the person in the service's dialog; answered() or askFailed().
    Q_INVOKABLE void ask(const QString& policyName);
    // withdrawn() or withdrawFailed().
    Q_INVOKABLE void withdraw(const QString& policyName);
    // A use under the policy's consent, exactly what went (its size is the
    // use's bytes); useRecorded() once it is in the chain, or useRefused()
    // (without a consent in force, nothing is recorded and the process
    // must not act).
    Q_INVOKABLE void recordUse(const QString& policyName, const QString& tag, const QString& destination,
                               const QByteArray& payload);

signals:
    void answered(const QString& policyName, const QString& value);
    void askFailed(const QString& policyName, const QString& message);
    void withdrawn(const QString& policyName);
    void withdrawFailed(const QString& policyName, const QString& message);
    void useRecorded(const QString& policyName);
    void useRefused(const QString& policyName, const QString& message);
    void decisionChanged(const QString& policyName, const QString& value);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

}  // namespace consentry::engine

#endif
