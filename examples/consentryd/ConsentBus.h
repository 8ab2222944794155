// The service's object on the session bus, org.consentry.Consent1 at
// /org/consentry/Consent1 (org.consentry.Consent1.xml): reads, withdrawals
// and uses for the person's applications, each call checked against who
// is asking (Callers.h).
#ifndef CONSENTRYD_CONSENTBUS_H
#define CONSENTRYD_CONSENTBUS_H

#include <map>
#include <set>
#include <string>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QList>
#include <QObject>
#include <QTimer>

#include "Applications.h"
#include "Callers.h"
#include "Questions.h"

// (id, name): ListApplications().
struct BusApplication {
    QString id;
    QString name;
};
Q_DECLARE_METATYPE(BusApplication)
QDBusArgument& operator<<(QDBusArgument& argument, const BusApplication& application);
const QDBusArgument& operator>>(const QDBusArgument& argument, BusApplication& application);

// (policy, value, source, decided at, receipt id): ListDecisions().
struct BusDecision {
    QString policy;
    QString value;
    QString source;
    qlonglong decidedAt = 0;
    QString receiptId;
};
Q_DECLARE_METATYPE(BusDecision)
QDBusArgument& operator<<(QDBusArgument& argument, const BusDecision& decision);
const QDBusArgument& operator>>(const QDBusArgument& argument, BusDecision& decision);

class ConsentBus : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.consentry.Consent1")

public:
    static constexpr const char* serviceName = "org.consentry.Consent1";
    static constexpr const char* objectPath = "/org/consentry/Consent1";

    // Ends the event loop after `idleLimit` ms without a call, a listener
    // or a question open (0: never).
    ConsentBus(QDBusConnection bus, int idleLimit, QObject* parent = nullptr);

public slots:
    Q_SCRIPTABLE QString GetDecision(const QString& application, const QString& policy, QString& source,
                                     qlonglong& decidedAt, QString& receiptId);
    Q_SCRIPTABLE QList<BusApplication> ListApplications();
    Q_SCRIPTABLE QList<BusDecision> ListDecisions(const QString& application);
    Q_SCRIPTABLE QString Withdraw(const QString& application, const QString& policy);
    Q_SCRIPTABLE QDBusObjectPath Ask(const QString& application, const QString& policy, const QVariantMap& options);
    Q_SCRIPTABLE void RecordUse(const QString& application, const QString& policy, const QString& tag,
                                const QString& destination, qulonglong bytes, const QByteArray& payload);

signals:
    // Sent to each connection that may see the application and asked about
    // it, never to the bus at large (see told()).
    Q_SCRIPTABLE void DecisionChanged(const QString& application, const QString& policy, const QString& value);

private:
    // The application a call may act on, opened; null after an error reply.
    ServedApplication* served(const QString& application);
    // False, the call refused, when `policy` is not a policy's name.
    bool policyNamed(const QString& policy);
    // Refuses the call with `error` ("org.consentry.Consent1.Error.…" or the
    // bus's own), saying why.
    void refuse(const QString& error, const std::string& why);
    void refuse(const consentry::engine::Status& status);
    void told(const std::string& application, const std::string& policy, const std::string& value);
    void connectionGone(const QString& uniqueName);
    void busy();

    QDBusConnection bus;
    Callers callers;
    Applications applications;
    Questions questions;
    // Who hears each application's changes: the connections that asked
    // about it and may see it.
    std::map<std::string, std::set<QString>> listeners;
    QDBusServiceWatcher departures;
    QTimer idle;
};

#endif
