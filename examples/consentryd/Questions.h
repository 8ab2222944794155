// The service's questions: Ask() puts a policy to the person in the SDK's
// dialog, one question at a time (the person answers one at a time), each
// through a request object whose Response signal carries the answer to
// the caller alone, as the desktop portals do:
//   /org/consentry/Consent1/request/SENDER/TOKEN, org.consentry.Consent1.Request
//   Response(u code, a{sv} results): 0 answered ("value", "receipt_id"),
//   1 dismissed (the policy stays undecided), 2 not asked ("error").
#ifndef CONSENTRYD_QUESTIONS_H
#define CONSENTRYD_QUESTIONS_H

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QVariantMap>

#include "Applications.h"

// One question, as Ask() was given it.
struct Question {
    QString caller;       // its connection's unique name
    std::string program;  // what the receipts say asked
    std::string application;
    std::string policy;
    QString handle;        // the request object's path
    QString parentWindow;  // "x11:XID", or "" (a window of its own)
};

// The request object a caller may Close() (only its own caller may).
class Request : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.consentry.Consent1.Request")

public:
    Request(QString caller, QObject* parent) : QObject(parent), owner(std::move(caller)) {}

public slots:
    // Withdraws the question (its dialog closes, dismissed); a request
    // already answered is gone.
    Q_SCRIPTABLE void Close();

signals:
    Q_SCRIPTABLE void Response(uint code, const QVariantMap& results);
    void closed();

private:
    QString owner;
};

class AskSession;

class Questions : public QObject {
    Q_OBJECT

public:
    Questions(QDBusConnection bus, Applications& applications, QObject* parent = nullptr);
    ~Questions() override;

    // The request object's path for `caller` and its options' handle_token
    // (as the portals make it), or "" when the token is not one.
    static QString handleFor(const QString& caller, const QString& token);
    // Registers the request object and puts the question in turn; the
    // caller hears its Response, after Ask() has returned.
    bool ask(Question question, QString& why);
    // Any question asked and not answered yet.
    bool open() const { return current != nullptr || !waiting.empty(); }
    // The caller left: nobody hears its questions' Response.
    void forget(const QString& caller);

private:
    void next();
    void respond(const Question& question, uint code, const QVariantMap& results);
    void finished(uint code, const QVariantMap& results);

    QDBusConnection bus;
    Applications& applications;
    std::deque<Question> waiting;
    std::unique_ptr<AskSession> current;
    Question asked;
    // Counts the sessions, so that a late word of an ended one ends nothing.
    std::uint64_t sessions = 0;
    std::map<QString, Request*> requests;
};

#endif
