/*
 * Puts consent questions to the person one at a time and tells each caller the outcome. ask()
 * makes a request object on the bus and queues the question; next() takes the front one and either
 * settles it at once or opens an AskSession for it. Both ways end in finished(), which closes the
 * session, has respond() send the Response and remove the request object, and calls next() again.
 * The question being worked on is held in asked; clearing its caller silences the Response but
 * lets the question run on.
 */
#include "Questions.h"

#include <QApplication>
#include <QDBusMessage>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimer>
#include <QWindow>

#include "HostFile.h"
#include "Language.h"
#include "consentry/engine/ConsentAsking.h"
#include "consentry/engine/ConsentClient.h"
#include "consentry/engine/ConsentSettings.h"
#include "consentry/hostkit/HostKit.h"
#include "consentry/widgets/ConsentDialog.h"
#include "consentry/widgets/DialogUserInterface.h"

using consentry::engine::Status;

namespace {

constexpr const char* requestInterface = "org.consentry.Consent1.Request";
constexpr const char* requestPrefix = "/org/consentry/Consent1/request/";

// The first argument of a Response: a decision stands, the person left it undecided, or the
// question could not be put. The type is fixed to uint so that it goes on the bus as an unsigned
// 32-bit number.
enum : uint { Answered = 0, Dismissed = 1, NotAsked = 2 };

QVariantMap failure(const std::string& why)
{
    // Never an empty map, which matters because respond() sends nothing for empty results.
    return {{"error", QString::fromStdString(why)}};
}

}  // namespace

// What the application's host file (host.json beside its texts, as the
// demo's) says of who asks and of its policies' categories.
struct HostFacts {
    // Both stay as they are when the application has no host.json: the question is still asked,
    // without these facts.
    consentry::engine::ReceiptParties parties;
    std::map<std::string, std::string> categories;
};

// One question on screen: the application's store as a host of its own
// (receipts naming who asked, its texts and kept settings, installed for
// the service), its dialog and a client that hears the answer.
class AskSession {
public:
    // Everything is built up before the question is asked in the last line. The outcome comes
    // through done, which may be called more than once; the receiver has to take the first call
    // and ignore the others.
    AskSession(ServedApplication& application, const Question& question, const std::string& texts,
               const HostFacts& host, std::function<void(uint, const QVariantMap&)> done)
        : receipts(application.decisionStore().ledger(), application.entry().id(),
                   "consentryd " CONSENTRYD_VERSION " for " + question.program, host.parties),
          store(application.decisionStore(), receipts),
          install(prepared(store, application, texts, host)),
          dialogs(store, receipts),
          client(store),
          policy(QString::fromStdString(question.policy))
    {
        QObject::connect(
            &client, &consentry::engine::ConsentClient::answered, &client,
            [this, done](const QString& name, const QString& value) {
                // The client may report other policies of the same store, and those are not this
                // question's answer.
                if (name != policy) {
                    return;
                }
                std::vector<consentry::engine::ConsentReceipt> newest;
                // At most one receipt is asked for, the policy's latest; with none the id goes out
                // empty.
                receipts.newest(name.toStdString(), 1, newest);
                // An answer that leaves the policy undecided means the person closed the question
                // without choosing.
                done(value == consentry::protocol::undecided ? Dismissed : Answered,
                     {{"value", value},
                      {"receipt_id", newest.empty() ? QString() : QString::fromStdString(newest.front().receiptId)}});
            });
        QObject::connect(&client, &consentry::engine::ConsentClient::askFailed, &client,
                         [this, done](const QString& name, const QString& message) {
                             if (name == policy) {
                                 done(NotAsked, failure(message.toStdString()));
                             }
                         });
        QObject::connect(&dialogs, &consentry::widgets::DialogUserInterface::requestFailed, &client,
                         [this, done](const QString& name, const QString& message) {
                             if (name == policy) {
                                 done(NotAsked, failure(message.toStdString()));
                             }
                         });
        // Over the caller's window, once the dialog is there.
        if (question.parentWindow.startsWith("x11:")) {
            bool number = false;
            // The window's number follows the prefix in hexadecimal: "x11:3a00007" gives
            // 0x3a00007. If it cannot be read, the dialog appears without a parent.
            const WId window = question.parentWindow.mid(4).toULongLong(&number, 16);
            if (number) {
                // The dialog does not exist yet, and has no window handle until its native window
                // is made, so this looks every 20 ms until both are there, then stops.
                placing.setInterval(20);
                QObject::connect(&placing, &QTimer::timeout, &client, [this, window] {
                    if (auto* dialog = dialogs.currentDialog(); dialog != nullptr && dialog->windowHandle()) {
                        dialog->windowHandle()->setTransientParent(QWindow::fromWinId(window));
                        placing.stop();
                    }
                });
                placing.start();
            }
        }
        // Last, with the signals connected, so that even an answer or failure given at once is
        // heard.
        client.ask(policy);
    }

    // Closes the question as the person would with Esc: dismissed.
    void dismiss()
    {
        if (auto* dialog = dialogs.currentDialog()) {
            dialog->reject();
        }
    }

private:
    // Runs as the argument that builds install, so the store has its texts, language and policies
    // before the dialogs and the client are made. It is static because at that moment the later
    // members do not exist yet; it may touch only what it is given.
    static consentry::engine::ConsentStore* prepared(consentry::engine::ConsentStore& store,
                                                     ServedApplication& application, const std::string& texts,
                                                     const HostFacts& host)
    {
        for (const auto& [policy, category] : host.categories) {
            store.asking().setPolicyCategory(policy, category);
        }
        store.settings().setDataDirectory(texts);
        store.settings().setLanguage(languageFromEnvironment(texts));
        store.setManagedPolicies(&application.managedPolicies());
        // A fresh KeptSettings has applied nothing yet, and with no policy named it covers all
        // those stored, so this store starts with the same validity settings the service itself
        // reads by.
        KeptSettings().apply(application.decisionStore(), store);
        return &store;
    }

    // The order of these members is the order they are built in, and each needs ones above it: the
    // store its receipts, install the store, dialogs and client both of them or the store. They go
    // in reverse, so the client is gone before the store it listens to.
    consentry::engine::ConsentReceipts receipts;
    consentry::engine::ConsentStore store;
    consentry::hostkit::ScopedConfigurationManager install;
    consentry::widgets::DialogUserInterface dialogs;
    consentry::engine::ConsentClient client;
    QString policy;
    QTimer placing;
};

void Request::Close()
{
    // Request paths can be guessed from a connection's name, so knowing the path does not give the
    // right to close it.
    if (message().service() != owner) {
        sendErrorReply("org.freedesktop.DBus.Error.AccessDenied", "only the caller that asked may close its request");
        return;
    }
    emit closed();
}

Questions::Questions(QDBusConnection connection, Applications& served, QObject* parent)
    : QObject(parent), bus(std::move(connection)), applications(served)
{}

// Defined here because deleting the current session needs the whole AskSession class, which exists
// only in this file.
Questions::~Questions() = default;

QString Questions::handleFor(const QString& caller, const QString& token)
{
    static const QRegularExpression element("^[A-Za-z0-9_]{1,64}$");
    if (!element.match(token).hasMatch()) {
        return QString();
    }
    // ":1.42" is "1_42" in a path, as the portals write it.
    QString sender = caller.mid(caller.startsWith(':') ? 1 : 0);
    sender.replace('.', '_');
    // For the caller ":1.42" and the token "ask1" this gives
    // /org/consentry/Consent1/request/1_42/ask1. With the sender in the path, two callers may use
    // the same token.
    return requestPrefix + sender + "/" + token;
}

bool Questions::ask(Question question, QString& why)
{
    if (requests.count(question.handle) != 0) {
        why = "a request of that handle_token is open already";
        return false;
    }
    auto* request = new Request(question.caller, this);
    // Until this succeeds nothing is queued or noted down, so a failure has just the object to
    // delete.
    if (!bus.registerObject(question.handle, request, QDBusConnection::ExportScriptableContents)) {
        delete request;
        why = "cannot make the request object " + question.handle;
        return false;
    }
    requests[question.handle] = request;
    // The handle is copied into the closure because the question itself is moved into the queue
    // below.
    connect(request, &Request::closed, this, [this, handle = question.handle] {
        // Unasked, it goes from the queue; on screen, it is dismissed. No
        // Response follows a Close().
        for (auto waitingOne = waiting.begin(); waitingOne != waiting.end(); ++waitingOne) {
            if (waitingOne->handle == handle) {
                // Empty results keep respond() from sending a signal, while the request object
                // still goes. It has to come before the erase, which destroys the question it
                // reads.
                respond(*waitingOne, NotAsked, QVariantMap());
                waiting.erase(waitingOne);
                return;
            }
        }
        if (current != nullptr && asked.handle == handle) {
            asked.caller.clear();  // nobody to tell
            current->dismiss();
        }
    });
    waiting.push_back(std::move(question));
    // After Ask() has returned its handle.
    QTimer::singleShot(0, this, &Questions::next);
    return true;
}

void Questions::forget(const QString& caller)
{
    // Its questions are the application's: still put to the person, and
    // their answers stored, with nobody to tell (a shell's busctl ends
    // with its call). Close() is how a caller takes a question back.
    for (Question& question : waiting) {
        if (question.caller == caller) {
            question.caller.clear();
        }
    }
    if (asked.caller == caller) {
        asked.caller.clear();
    }
}

void Questions::next()
{
    // A session on screen calls this again through finished(), so nothing in the queue is lost by
    // returning here.
    if (current != nullptr || waiting.empty()) {
        return;
    }
    // Moved out before the checks below, since finished() answers whichever question is in asked.
    asked = std::move(waiting.front());
    waiting.pop_front();
    ServedApplication* application = nullptr;
    std::string texts;
    if (Status opened = applications.open(asked.application, application); !opened.ok()) {
        // finished() goes on to the next question itself, so a run of questions that cannot be put
        // is worked through here until one reaches the screen or the queue is empty.
        return finished(NotAsked, failure(opened.message()));
    }
    if (Status installed = application->installedTexts(texts); !installed.ok()) {
        return finished(NotAsked, failure(installed.message()));
    }
    // Who asks and what for, and which policies fall under the person's
    // standing preferences: the application's, beside its texts.
    HostFacts host;
    // The name is appended as it is, so the folder must come with its closing slash.
    if (const std::string file = texts + "host.json"; QFileInfo::exists(QString::fromStdString(file))) {
        consentry::engine::ProcessingFacts processing;
        std::string problem;
        if (!readHostFile(file, host.parties, host.categories, processing, problem)) {
            return finished(NotAsked, failure(problem));
        }
    }
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
        return finished(NotAsked, failure("no display to ask the person on (consentryd started without one)"));
    }
    // Already decided: the answer in force, with no question.
    ServedDecision decision;
    // A decision that cannot be read counts as undecided here, and the question is put.
    if (application->decision(asked.policy, decision).ok() && decision.source != "none") {
        return finished(Answered, {{"value", QString::fromStdString(decision.value)},
                                   {"receipt_id", QString::fromStdString(decision.receiptId)}});
    }
    // Tells a late result from a current one: if session 4 reports twice and session 5 is open
    // when the second report arrives, 4 is not 5 and it is dropped. With no new session yet, the
    // null check drops it.
    const std::uint64_t session = ++sessions;
    current = std::make_unique<AskSession>(*application, asked, texts, host,
                                           [this, session](uint code, const QVariantMap& results) {
                                               // Once, and after the signal that ended it has returned: the
                                               // session goes then.
                                               QMetaObject::invokeMethod(
                                                   this,
                                                   [this, session, code, results] {
                                                       if (session == sessions && current != nullptr) {
                                                           finished(code, results);
                                                       }
                                                   },
                                                   Qt::QueuedConnection);
                                           });
}

void Questions::finished(uint code, const QVariantMap& results)
{
    // The session goes before the Response is sent, and there is none to drop when the question
    // was settled without a dialog.
    current.reset();
    respond(asked, code, results);
    // Cleared only after respond() has read it; from then on forget() and a Close() can no longer
    // match the finished question.
    asked = Question();
    next();
}

void Questions::respond(const Question& question, uint code, const QVariantMap& results)
{
    if (!question.caller.isEmpty() && !results.isEmpty()) {
        QDBusMessage signal =
            QDBusMessage::createTargetedSignal(question.caller, question.handle, requestInterface, "Response");
        signal << code << results;
        // Sent before the object is taken off the bus, so the signal comes from a path that still
        // exists.
        bus.send(signal);
    }
    bus.unregisterObject(question.handle);
    if (const auto request = requests.find(question.handle); request != requests.end()) {
        // This may be running inside the request's own Close() call, so the object is deleted only
        // once control is back in the event loop.
        request->second->deleteLater();
        requests.erase(request);
    }
}
