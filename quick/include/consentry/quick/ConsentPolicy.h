// ConsentPolicy: one policy as Qt Quick code sees it, through a
// ConsentClient.
//
//   ConsentPolicy { id: statistics; client: consentClient; policyName: "UsageStatistics" }
//   Button { onClicked: statistics.ask() }
//   function send(report) { if (statistics.recordUse("weekly", url, report)) upload(report) }
//   Connections { target: statistics; function onAnswered(value) { ... } }
//
// value, source and pending follow the client: an answer, a withdrawal, a
// change made in another process and a value the store could not read at
// first (decisionChanged()) update them. ask() and withdraw() return at
// once (see ConsentClient); each ask() ends in one answered() or one
// failed(), even when policyName or client is set again before its answer:
// it ends then for the policy and client it was made for (failed() if that
// client is destroyed first). pending says whether an ask of the policy and
// client bound now awaits its answer. Without a client, ask() and
// withdraw() fail at once and the value reads "Prompt".
#ifndef CONSENTRY_QUICK_CONSENTPOLICY_H
#define CONSENTRY_QUICK_CONSENTPOLICY_H

#include <memory>

#include <QtQml/qqml.h>
#include <QObject>
#include <QString>

#include "consentry/engine/ConsentClient.h"
#include "consentry/quick/QuickExport.h"

namespace consentry::quick {

class CONSENTRY_QUICK_EXPORT ConsentPolicy : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(consentry::engine::ConsentClient* client READ client WRITE setClient NOTIFY clientChanged)
    Q_PROPERTY(QString policyName READ policyName WRITE setPolicyName NOTIFY policyNameChanged)
    Q_PROPERTY(QString value READ value NOTIFY valueChanged)
    Q_PROPERTY(consentry::engine::ConsentDecision::Source source READ source NOTIFY valueChanged)
    Q_PROPERTY(bool decided READ decided NOTIFY valueChanged)
    // An ask() of this object awaits its answer.
    Q_PROPERTY(bool pending READ pending NOTIFY pendingChanged)

public:
    explicit ConsentPolicy(QObject* parent = nullptr);
    ~ConsentPolicy() override;

    consentry::engine::ConsentClient* client() const;
    void setClient(consentry::engine::ConsentClient* client);
    QString policyName() const;
    void setPolicyName(const QString& policyName);
    QString value() const;
    consentry::engine::ConsentDecision::Source source() const;
    bool decided() const;
    bool pending() const;

    Q_INVOKABLE void ask();
    Q_INVOKABLE void withdraw();
    // Before the application acts under the policy: true when it may, and
    // the use is recorded with exactly what goes (`payload`, a string or an
    // ArrayBuffer, sent by the feature `tag` to `destination`); false when
    // it must not, nothing recorded (ConsentClient::recordUse(); failed()
    // says why when it is not a refusal). Never waits.
    Q_INVOKABLE bool recordUse(const QString& tag, const QString& destination, const QByteArray& payload);

signals:
    void clientChanged();
    void policyNameChanged();
    void valueChanged();
    void pendingChanged();
    void answered(const QString& value);
    void withdrawn();
    // An ask() or withdraw() could not be done; `message` says why.
    void failed(const QString& message);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

}  // namespace consentry::quick

#endif
