/*
 * Answers the D-Bus calls on the person's consent. A call that names an application goes through
 * served(), which checks the caller, opens the application and signs the connection up for its
 * changes; then the policy's name is checked and the work handed to the application or to the
 * question queue. A failure becomes an error reply through refuse(), after which the slot's return
 * value no longer counts. Changes arrive on a thread of the store's and are queued over to this
 * object's thread before told() sends them on. An idle timer ends the process when nobody needs
 * it.
 */
#include "ConsentBus.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusMetaType>

#include "consentry/engine/ApplicationRegistry.h"
#include "consentry/engine/PolicyRules.h"

using consentry::engine::Status;
using Code = Status::Code;

namespace {

constexpr const char* accessDenied = "org.freedesktop.DBus.Error.AccessDenied";
constexpr const char* invalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";

// Callers tell failures apart by these names. Untrusted and Invalid take the bus's standard
// errors, the same ones the checks in this class give; a code not listed here comes out as Failed.
QString errorNameOf(Code code)
{
    switch (code) {
        case Code::NotFound:
            return "org.consentry.Consent1.Error.NotFound";
        case Code::NotAllowed:
            return "org.consentry.Consent1.Error.NotAllowed";
        case Code::Conflict:
            return "org.consentry.Consent1.Error.Conflict";
        case Code::Untrusted:
            return accessDenied;
        case Code::Invalid:
            return invalidArgs;
        default:
            return "org.consentry.Consent1.Error.Failed";
    }
}

}  // namespace

// The order of the fields is the wire format, here (ss): the reading operator below must take them
// in the same order, and a field added to one belongs in the other.
QDBusArgument& operator<<(QDBusArgument& argument, const BusApplication& application)
{
    argument.beginStructure();
    argument << application.id << application.name;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, BusApplication& application)
{
    argument.beginStructure();
    argument >> application.id >> application.name;
    argument.endStructure();
    return argument;
}

// On the wire this is (sssxs), the time going as a signed 64-bit number.
QDBusArgument& operator<<(QDBusArgument& argument, const BusDecision& decision)
{
    argument.beginStructure();
    argument << decision.policy << decision.value << decision.source << decision.decidedAt << decision.receiptId;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, BusDecision& decision)
{
    argument.beginStructure();
    argument >> decision.policy >> decision.value >> decision.source >> decision.decidedAt >> decision.receiptId;
    argument.endStructure();
    return argument;
}

ConsentBus::ConsentBus(QDBusConnection connection, int idleLimit, QObject* parent)
    : QObject(parent),
      bus(connection),
      callers(connection),
      questions(connection, applications),
      departures(QString(), connection)
{
    // Qt can put these types, and lists of them, into a reply only once they are registered, so
    // this happens before a call can arrive.
    qDBusRegisterMetaType<BusApplication>();
    qDBusRegisterMetaType<QList<BusApplication>>();
    qDBusRegisterMetaType<BusDecision>();
    qDBusRegisterMetaType<QList<BusDecision>>();
    departures.setWatchMode(QDBusServiceWatcher::WatchForUnregistration);
    connect(&departures, &QDBusServiceWatcher::serviceUnregistered, this, &ConsentBus::connectionGone);
    idle.setSingleShot(true);
    connect(&idle, &QTimer::timeout, this, [this] {
        // At a timeout the process ends only if nobody listens and no question is open; otherwise
        // another whole interval is waited. With a limit of 60000 and a listener that stays, this
        // looks again once a minute.
        if (listeners.empty() && !questions.open()) {
            QCoreApplication::quit();
        } else {
            idle.start();
        }
    });
    // For a limit of 0 the interval keeps its default of 0, which busy() reads as no limit and so
    // leaves the timer stopped.
    if (idleLimit > 0) {
        idle.setInterval(idleLimit);
        idle.start();
    }
}

void ConsentBus::busy()
{
    // Starting a running timer begins its interval anew, so the limit counts from the latest call.
    if (idle.interval() > 0) {
        idle.start();
    }
}

void ConsentBus::refuse(const QString& error, const std::string& why)
{
    // Sending the error marks the call as answered. The slot must still return something, but that
    // value is not sent.
    sendErrorReply(error, QString::fromStdString(why));
}

void ConsentBus::refuse(const Status& status)
{
    refuse(errorNameOf(status.code()), status.message());
}

bool ConsentBus::policyNamed(const QString& policy)
{
    // A name names its consent text's file below the texts folder: no
    // empty name, no "..", no NUL.
    if (!consentry::engine::isPolicyName(policy.toStdString())) {
        refuse(invalidArgs, "'" + policy.toStdString() + "' is not a policy name");
        return false;
    }
    return true;
}

// Works only inside a D-Bus call, since message() is the call being handled. The caller is judged
// before the id is checked or opened, so a sandboxed program asking about another application gets
// the same refusal whether that one exists or not.
ServedApplication* ConsentBus::served(const QString& application)
{
    busy();
    const std::string id = application.toStdString();
    const QString sender = message().service();
    const Caller& caller = callers.of(sender);
    if (const std::string refusal = caller.refusalFor(id); !refusal.empty()) {
        refuse(accessDenied, refusal);
        return nullptr;
    }
    if (!consentry::engine::ApplicationRegistry::isApplicationId(id)) {
        refuse(invalidArgs, "'" + id + "' is not an application id");
        return nullptr;
    }
    ServedApplication* found = nullptr;
    if (Status opened = applications.open(id, found); !opened.ok()) {
        refuse(opened);
        return nullptr;
    }
    // It hears the application's changes from now on, until it leaves.
    if (listeners[id].insert(sender).second) {
        departures.addWatchedService(sender);
        found->watch([this, id](const std::string& policy, const std::string& value) {
            // The store calls this on a thread of its own, while the listeners and the bus work
            // belong to this object's thread. The strings are captured by value because the queued
            // call runs after the store's callback has returned.
            QMetaObject::invokeMethod(
                this, [this, id, policy, value] { told(id, policy, value); }, Qt::QueuedConnection);
        });
    }
    return found;
}

void ConsentBus::told(const std::string& application, const std::string& policy, const std::string& value)
{
    // The last listener may have left between the change and this queued call; its entry is then
    // gone and nobody is told.
    const auto heard = listeners.find(application);
    if (heard == listeners.end()) {
        return;
    }
    for (const QString& listener : heard->second) {
        QDBusMessage signal = QDBusMessage::createTargetedSignal(listener, objectPath, serviceName, "DecisionChanged");
        signal << QString::fromStdString(application) << QString::fromStdString(policy)
               << QString::fromStdString(value);
        bus.send(signal);
    }
}

void ConsentBus::connectionGone(const QString& uniqueName)
{
    departures.removeWatchedService(uniqueName);
    callers.forget(uniqueName);
    questions.forget(uniqueName);
    for (auto entry = listeners.begin(); entry != listeners.end();) {
        entry->second.erase(uniqueName);
        // Erasing an entry ends its iterator, so the loop goes on from the one erase() returns.
        // Empty sets must go: the idle check asks whether the map itself is empty.
        entry = entry->second.empty() ? listeners.erase(entry) : std::next(entry);
    }
    // The countdown starts afresh from the departure, leaving a whole interval for the next
    // caller.
    busy();
}

// The return value is the reply's first argument, and the reference parameters follow in their
// order. An undecided policy is no error: it comes back with the source "none".
QString ConsentBus::GetDecision(const QString& application, const QString& policy, QString& source,
                                qlonglong& decidedAt, QString& receiptId)
{
    ServedApplication* served = this->served(application);
    if (served == nullptr) {
        return QString();
    }
    if (!policyNamed(policy)) {
        return QString();
    }
    ServedDecision decision;
    if (Status read = served->decision(policy.toStdString(), decision); !read.ok()) {
        refuse(read);
        return QString();
    }
    source = QString::fromStdString(decision.source);
    decidedAt = decision.decidedAtMilliseconds;
    receiptId = QString::fromStdString(decision.receiptId);
    return QString::fromStdString(decision.value);
}

// Names no application, so it does without served(): nothing is opened, and the caller does not
// become a listener by asking.
QList<BusApplication> ConsentBus::ListApplications()
{
    busy();
    const Caller& caller = callers.of(message().service());
    // Only the refusal of the caller as a whole is tested here; which applications it may see is
    // settled one by one below.
    if (!caller.refusal.empty()) {
        refuse(accessDenied, caller.refusal);
        return {};
    }
    std::vector<consentry::engine::RegisteredApplication> found;
    if (Status read = applications.listed(found); !read.ok()) {
        refuse(read);
        return {};
    }
    QList<BusApplication> listed;
    for (const auto& application : found) {
        // A sandboxed caller sees its own application alone.
        if (caller.refusalFor(application.id()).empty()) {
            listed.append({QString::fromStdString(application.id()), QString::fromStdString(application.name())});
        }
    }
    return listed;
}

QList<BusDecision> ConsentBus::ListDecisions(const QString& application)
{
    ServedApplication* served = this->served(application);
    if (served == nullptr) {
        return {};
    }
    std::vector<ServedDecision> found;
    if (Status read = served->decisions(found); !read.ok()) {
        refuse(read);
        return {};
    }
    QList<BusDecision> listed;
    for (const ServedDecision& decision : found) {
        listed.append({QString::fromStdString(decision.policy), QString::fromStdString(decision.value),
                       QString::fromStdString(decision.source), decision.decidedAtMilliseconds,
                       QString::fromStdString(decision.receiptId)});
    }
    return listed;
}

// Replies with the id of the receipt that the withdrawal made. A policy on which the person keeps
// no decision gives the NotFound error.
QString ConsentBus::Withdraw(const QString& application, const QString& policy)
{
    ServedApplication* served = this->served(application);
    if (served == nullptr) {
        return QString();
    }
    if (!policyNamed(policy)) {
        return QString();
    }
    std::string receiptId;
    // Already known from served(), so this asks the bus nothing. Its program text is what the
    // receipt names as the one who asked.
    const Caller& caller = callers.of(message().service());
    if (Status withdrawn = served->withdraw(policy.toStdString(), caller.program, receiptId); !withdrawn.ok()) {
        refuse(withdrawn);
        return QString();
    }
    return QString::fromStdString(receiptId);
}

// Returns the request's object path without waiting for the person. The answer comes later, as a
// Response signal from that path.
QDBusObjectPath ConsentBus::Ask(const QString& application, const QString& policy, const QVariantMap& options)
{
    ServedApplication* served = this->served(application);
    if (served == nullptr) {
        return QDBusObjectPath();
    }
    if (!policyNamed(policy)) {
        return QDBusObjectPath();
    }
    static std::uint64_t asked = 0;
    const QString sender = message().service();
    // The default is worked out even when a token is given, so the counter rises with each call
    // that gets this far: a third call without a token gets "consentry3" whatever the first two
    // brought.
    const QString token = options.value("handle_token", "consentry" + QString::number(++asked)).toString();
    Question question;
    question.caller = sender;
    question.program = callers.of(sender).program;
    question.application = application.toStdString();
    question.policy = policy.toStdString();
    question.handle = Questions::handleFor(sender, token);
    question.parentWindow = options.value("parent_window").toString();
    if (question.handle.isEmpty()) {
        refuse(invalidArgs, "handle_token takes 1 to 64 of A-Z a-z 0-9 _");
        return QDBusObjectPath();
    }
    // Kept apart because the question is moved away by ask() below.
    const QString handle = question.handle;
    QString why;
    if (!questions.ask(std::move(question), why)) {
        refuse("org.consentry.Consent1.Error.Failed", why.toStdString());
        return QDBusObjectPath();
    }
    return QDBusObjectPath(handle);
}

void ConsentBus::RecordUse(const QString& application, const QString& policy, const QString& tag,
                           const QString& destination, qulonglong bytes, const QByteArray& payload)
{
    ServedApplication* served = this->served(application);
    // The order matters: served() has already sent its error when it gives null, and the short
    // circuit keeps policyNamed() from sending a second one.
    if (served == nullptr || !policyNamed(policy)) {
        return;
    }
    // The payload is copied by its length, so NUL bytes in it are kept.
    if (Status recorded = served->recordUse(policy.toStdString(), tag.toStdString(), destination.toStdString(), bytes,
                                            payload.toStdString());
        !recorded.ok()) {
        refuse(recorded);
    }
}
