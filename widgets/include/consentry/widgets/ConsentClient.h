// ConsentClient: the consent service as application code on a Qt thread
// sees it.
//
// ask() sends a consent request without blocking and answered() follows,
// on this object's thread, once the answer is stored; decisionChanged()
// follows every change of a decision that the host announces on the bus
// (ConsentStore does, for changes made here or in another process), this
// client's own withdraw() included. Policy names and values are passed as
// QString and go to the store as UTF-8.
//
// Threads:
// - value(), ask(), withdraw(), decisions() and policiesWithTexts() never
//   wait for a person; they may be called from any thread, the GUI thread
//   included. Each is one or a few store reads or one write.
// - askAndWait() blocks until the answer is stored. It must not run on the
//   GUI thread, whose event loop the consent dialog needs: there it throws
//   std::logic_error at once instead of freezing the application. Its wait
//   ends when the answer is stored, when `limit` passes, or when the client
//   is destroyed, whichever comes first.
//
// The service's own requestAndWaitPolicyValue() blocks with no limit; a
// caller of it that waits for another caller's outstanding request is freed
// only by Boost.Thread interruption (boost::thread::interrupt()). Prefer
// askAndWait(), whose wait the client's destruction ends.
//
// The store must outlive the client; the service must already be set up
// behind the host's accessors (the store behind ConfigurationManager).
#ifndef CONSENTRY_WIDGETS_CONSENTCLIENT_H
#define CONSENTRY_WIDGETS_CONSENTCLIENT_H

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include "consentry/widgets/ConsentStore.h"
#include "consentry/widgets/WidgetsExport.h"

namespace consentry::widgets {

class WIDGETS_EXPORT ConsentClient : public QObject {
    Q_OBJECT

public:
    struct Decision {
        QString policyName;
        QString value;
        // The person's own, the administrator's, or a grant for this time.
        ConsentStore::Source source = ConsentStore::Source::Person;
    };

    explicit ConsentClient(ConsentStore& store, QObject* parent = nullptr);
    // Ends every askAndWait() still waiting (they return "Prompt") and
    // returns once none is left.
    ~ConsentClient() override;

    // The policy's value now: the stored decision, or "Prompt".
    QString value(const QString& policyName) const;
    // Where the policy's value comes from, so that a person sees what their
    // administrator set, and what holds for this time only.
    ConsentStore::Source source(const QString& policyName) const;
    // Asks the person about an undecided policy; answered() follows once the
    // answer is stored (at once, from the event loop, for a decided one).
    // False, with lastError() saying why, when no request could be sent:
    // the consent text cannot be read, or the bus refused the request.
    bool ask(const QString& policyName);
    // Asks and blocks until the answer is stored; returns the policy's value
    // then ("Prompt" when no decision was had within `limit`). Throws
    // std::logic_error on the GUI thread.
    QString askAndWait(const QString& policyName, std::chrono::milliseconds limit = std::chrono::milliseconds::max());
    // Withdraws the person's decision: it is removed, with a "withdrawn"
    // receipt (method "application"), so the policy reads "Prompt" and is
    // asked again. False when the store could not write (lastError()).
    bool withdraw(const QString& policyName);

    // Every stored decision, in byte order of the names.
    QList<Decision> decisions() const;
    // The policies that have a consent text in the store's data folder and
    // language, sorted.
    QStringList policiesWithTexts() const;

    QString lastError() const;

signals:
    void answered(const QString& policyName, const QString& value);
    void decisionChanged(const QString& policyName, const QString& value);

private:
    WIDGETS_NO_EXPORT void stored(const std::string& policyName, const QString& value);
    WIDGETS_NO_EXPORT bool sendRequest(const std::string& policyName);
    WIDGETS_NO_EXPORT void setError(QString text) const;

    ConsentStore& store;
    int listener;
    // Hears the host's announcements of changed decisions.
    class DecisionSink;
    std::unique_ptr<DecisionSink> decisionSink;

    // The policies whose answer ask() awaits; touched on this thread only.
    std::set<std::string> asked;

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, unsigned> writeCounts;
    unsigned waiting = 0;
    bool closing = false;
    mutable QString error;
};

}  // namespace consentry::widgets

#endif
