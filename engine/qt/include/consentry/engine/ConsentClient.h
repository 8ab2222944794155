// ConsentClient: the consent service as application code on a Qt thread
// sees it.
//
// ask() returns at once; exactly one answered() or one askFailed() follows,
// on this object's thread: answered() once the answer is stored (at once for
// a decided policy), askFailed() when no request could be sent (no consent
// text, the bus refused it) or the answer could not be stored.
// withdraw() returns at once too; withdrawn() or withdrawFailed() follows.
// decisionChanged() follows every change of a decision that the host
// announces on the bus (ConsentStore does, for changes made here or in
// another process), this client's own withdraw() included. Policy names and
// values are passed as QString and go to the store as UTF-8.
//
// Threads:
// - Every call may come from any thread. ask() and withdraw() do their work
//   on the client's own worker thread, never on the caller's: a store
//   locked by another process holds up the worker, not the window.
// - value() and source() read the store from memory, or from the file when
//   another process has written since; on the GUI thread (and this object's)
//   they never wait for a lock another process holds: a policy this process
//   never read before reads "Prompt" then, and the worker reads it again;
//   when it finds a value, decisionChanged() says it, so that a view bound
//   to the value follows without asking again. decisions() likewise: while
//   another process holds the store there, it gives the list it last read,
//   and the worker reads it again and announces each decision that list
//   did not say (decisionChanged(), "Prompt" for one gone).
//   policiesWithTexts() lists the texts' folder.
// - askAndWait() blocks until the answer is stored. It must not run on the
//   GUI thread, whose event loop the consent dialog needs: there it fails at
//   once (WrongThread) instead of freezing the application. Its wait ends
//   when the answer is stored or cannot be, when `limit` passes, or when the
//   client is destroyed, whichever comes first.
//
// The service's own requestAndWaitPolicyValue() blocks with no limit; a
// caller of it that waits for another caller's outstanding request is freed
// only by Boost.Thread interruption (boost::thread::interrupt()). Prefer
// askAndWait(), whose wait the client's destruction ends.
//
// The store must outlive the client; the service must already be set up
// behind the host's accessors (the store behind ConfigurationManager).
#ifndef CONSENTRY_ENGINE_CONSENTCLIENT_H
#define CONSENTRY_ENGINE_CONSENTCLIENT_H

#include <chrono>
#include <memory>

#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>

#include "consentry/engine/EngineExport.h"
#include "consentry/engine/Status.h"

namespace consentry::engine {

class ConsentStore;
class ConsentUses;

// One decision in force, as the client lists it.
class CONSENTRY_ENGINE_EXPORT ConsentDecision {
    Q_GADGET
    Q_PROPERTY(QString policyName MEMBER policyName)
    Q_PROPERTY(QString value MEMBER value)
    Q_PROPERTY(Source source MEMBER source)
    Q_PROPERTY(QDateTime decidedAt MEMBER decidedAt)

public:
    // Where a policy's value comes from.
    enum class Source {
        Undecided,      // nobody decided (or the decision expired)
        Person,         // the person's stored decision
        Administrator,  // a managed policy
        ThisTime,       // a grant for this time only, in this process
    };
    Q_ENUM(Source)

    QString policyName;
    QString value;
    Source source = Source::Person;
    // When the person's decision was stored (UTC); invalid for another source.
    QDateTime decidedAt;
};

class CONSENTRY_ENGINE_EXPORT ConsentClient : public QObject {
    Q_OBJECT

public:
    using Source = ConsentDecision::Source;
    using Decision = ConsentDecision;

    explicit ConsentClient(ConsentStore& store, QObject* parent = nullptr);
    // Ends every askAndWait() still waiting (they return "Prompt"), lets the
    // work already begun on the worker end, and returns once none is left.
    // No signal follows.
    ~ConsentClient() override;

    // The policy's value now: the value in force, or "Prompt".
    Q_INVOKABLE QString value(const QString& policyName) const;
    // Where the policy's value comes from, so that a person sees what their
    // administrator set, and what holds for this time only.
    Q_INVOKABLE consentry::engine::ConsentDecision::Source source(const QString& policyName) const;
    // Asks the person about an undecided policy (see above).
    Q_INVOKABLE void ask(const QString& policyName);
    // ask() for a question the person asked for themselves (a button they
    // pressed): asked even after repeated dismissals, and against their
    // standing preference (ConsentStore::markUserInitiated()).
    Q_INVOKABLE void askForPerson(const QString& policyName);
    // Asks and blocks until the answer is stored; returns the policy's value
    // then ("Prompt" when no decision was had within `limit`). `status`, when
    // given, says why no decision came: WrongThread on the GUI thread or on
    // this object's thread, Unavailable when no request could be sent,
    // WriteFailed when the answer could not be stored.
    QString askAndWait(const QString& policyName, std::chrono::milliseconds limit = std::chrono::milliseconds::max(),
                       Status* status = nullptr);
    // Withdraws the person's decision: it is removed, with a "withdrawn"
    // receipt (method "application"), so the policy reads "Prompt" and is
    // asked again. withdrawn() or withdrawFailed() follows.
    Q_INVOKABLE void withdraw(const QString& policyName);

    // Verifies the store's chain of receipts and uses, and its kept texts
    // (ConsentReceipts::verify(), which reads every record and may wait for
    // another process's lock), on the client's worker, never on the caller's
    // thread; receiptsVerified() follows. The receipts themselves, read the
    // same way, are ReceiptsModel's.
    Q_INVOKABLE void verifyReceipts();

    // Every decision in force, in byte order of the names; empty when the
    // store cannot be read (on the GUI thread, while it is busy, the list
    // last read).
    QList<ConsentDecision> decisions() const;
    // The policies that have a consent text in the store's data folder and
    // language, sorted.
    Q_INVOKABLE QStringList policiesWithTexts() const;
    // The store this client reads and writes.
    ConsentStore& store() const;

    // Before the application acts under a policy (sends usage statistics,
    // uploads a crash report): Ok when it may, and the use is recorded
    // (`bytes` sent to `destination` by the feature `tag`); NotAllowed when
    // it must not, and nothing is recorded (see ConsentUses::record()).
    // Never waits: the record is written off this thread, and usesWritten()
    // follows once it is.
    Status recordUse(const QString& policyName, const QString& tag, const QString& destination, qint64 bytes);
    // The same with exactly what goes: its SHA-256 is recorded, and the
    // policy's last payload is kept for the person to open.
    Status recordUse(const QString& policyName, const QString& tag, const QString& destination,
                     const QByteArray& payload);
    // The uses this client records (made at the first recordUse() or
    // here): for its retention, a flush, or reading them.
    ConsentUses& uses();

signals:
    void answered(const QString& policyName, const QString& value);
    void askFailed(const QString& policyName, const QString& message);
    void withdrawn(const QString& policyName);
    void withdrawFailed(const QString& policyName, const QString& message);
    void decisionChanged(const QString& policyName, const QString& value);
    // Uses recorded through this client were written to the store.
    void usesWritten();
    // What verifyReceipts() found: `intact`, or `problem` saying what is
    // wrong (the first record that is not what it was, or why the store
    // could not be read); the receipts and uses it walked.
    void receiptsVerified(bool intact, const QString& problem, int receipts, int uses);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

}  // namespace consentry::engine

Q_DECLARE_METATYPE(consentry::engine::ConsentDecision)

#endif
