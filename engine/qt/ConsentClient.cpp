#include "consentry/engine/ConsentClient.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include <QCoreApplication>
#include <QDirIterator>
#include <QMetaObject>
#include <QThread>
#include <QThreadPool>

#include "BusHelpers.h"
#include "ConsentProtocol.h"
#include "Consentry.h"
#include "Locks.h"
#include "PolicyEntityPayload.h"
#include "consentry/engine/ConsentReceipts.h"
#include "consentry/engine/ConsentStore.h"
#include "consentry/engine/ConsentUses.h"
#include "consentry/engine/ReceiptCheck.h"

using consentry::common::Mutex;
using consentry::common::MutexLock;

namespace consentry::engine {

namespace {

std::string bytesOf(const QString& text)
{
    return text.toUtf8().toStdString();
}

ConsentDecision::Source clientSource(PolicySource source)
{
    switch (source) {
        case PolicySource::Person:
            return ConsentDecision::Source::Person;
        case PolicySource::Administrator:
            return ConsentDecision::Source::Administrator;
        case PolicySource::ThisTime:
            return ConsentDecision::Source::ThisTime;
        case PolicySource::Undecided:
            break;
    }
    return ConsentDecision::Source::Undecided;
}

// Hears the host's announcements of changed decisions: `heard` learns each
// on the dispatcher's thread and says whether it is news to the client's
// listeners; the signal goes out on the client's thread.
class DecisionSink : public consentry::SubscribedSink {
public:
    using Heard = std::function<bool(const std::string& policyName, const std::string& value)>;

    DecisionSink(ConsentClient& theClient, Heard theHeard) : client(theClient), heard(std::move(theHeard)) {}

    void onMessage(boost::shared_ptr<LocalMessage> message) override
    {
        const auto payload = boost::dynamic_pointer_cast<PolicyEntityPayload>(message->getPayload());
        if (message->getProperties().messageType != consentry::protocol::decisionChanged || !payload) {
            return;
        }
        if (!heard(payload->getPolicyName(), payload->getPolicyValue())) {
            return;
        }
        const QString name = QString::fromStdString(payload->getPolicyName());
        const QString value = QString::fromStdString(payload->getPolicyValue());
        QMetaObject::invokeMethod(
            &client, [this, name, value] { emit client.decisionChanged(name, value); }, Qt::QueuedConnection);
    }

private:
    ConsentClient& client;
    Heard heard;
    // Last: no delivery reaches the sink before it is built or after it
    // begins to go.
    consentry::ScopedSubscription subscription{*this, consentry::protocol::decisionsTopic};
};

}  // namespace

struct CONSENTRY_ENGINE_NO_EXPORT ConsentClient::Private {
    Private(ConsentClient& owner, ConsentStore& theStore) : q(owner), store(theStore) {}

    // Emits on the client's thread, from whichever thread this runs on.
    template <typename Emit>
    void later(Emit&& emitIt)
    {
        QMetaObject::invokeMethod(&q, std::forward<Emit>(emitIt), Qt::QueuedConnection);
    }

    // Sends the request for an undecided policy; Unavailable when none
    // could be sent. The service sends nothing, and says so only in its
    // log, when it cannot read the text; a caller waiting for the answer
    // would wait for ever.
    Status sendRequest(const std::string& policyName)
    {
        std::string text;
        const std::string folder = store.settings().dataDirectory();
        const std::string language = store.settings().language();
        if (!consentTextsIn(folder)(policyName, language, text)) {
            return Status(Status::Code::Unavailable, "no consent text can be read for '" + policyName + "' in " +
                                                         folder + "locale/" + language + "/");
        }
        if (Consentry::getInstance()->requestPolicyValue(policyName) != 0) {
            return Status(Status::Code::Unavailable, "the consent request for '" + policyName + "' could not be sent");
        }
        return Status();
    }

    // What happened to a write of `policyName`: ends the asks that await it.
    void written(const std::string& policyName, const std::optional<std::string>& value, const Status& result)
    {
        unsigned asks = 0;
        {
            MutexLock lock(mutex);
            ++writeCounts[policyName];
            if (const auto found = awaited.find(policyName); found != awaited.end() && value) {
                asks = found->second;
                awaited.erase(found);
            }
        }
        changed.notify_all();
        const QString name = QString::fromStdString(policyName);
        const QString shown = QString::fromStdString(value.value_or(consentry::protocol::undecided));
        const QString message = QString::fromStdString(result.message());
        const bool ok = result.ok();
        for (unsigned i = 0; i < asks; ++i) {
            later([this, name, shown, message, ok] {
                if (ok) {
                    emit q.answered(name, shown);
                } else {
                    emit q.askFailed(name, message);
                }
            });
        }
    }

    // The GUI thread and this object's own never wait for another process's
    // lock: the window would freeze for as long as it holds it.
    ConsentStore::Wait waitHere() const
    {
        const QCoreApplication* application = QCoreApplication::instance();
        const bool guiThread = QThread::currentThread() == q.thread() ||
                               (application != nullptr && QThread::currentThread() == application->thread());
        return guiThread ? ConsentStore::Wait::Never : ConsentStore::Wait::Allowed;
    }

    // A read on the calling thread. One that could not wait may be what the
    // store last knew rather than what it holds: when it found the policy
    // undecided (a busy store answers what it last knew, which may be
    // nothing), or answered other than the host last announced for it (a
    // change another process made, announced while the store was still busy
    // with it). Such a read is made again on the worker, which may wait: a
    // decision that expired is recorded there (and announced), and a value
    // other than the one answered here is announced by decisionChanged(), so
    // that whoever was told the old value hears the new. One read again at a
    // time for each policy.
    PolicySource readHere(const std::string& policyName, std::string& value)
    {
        const ConsentStore::Wait wait = waitHere();
        const PolicySource source = store.sourceOf(policyName, value, wait);
        if (wait != ConsentStore::Wait::Never) {
            return source;
        }
        std::uint64_t heardBefore = 0;
        {
            MutexLock lock(mutex);
            const auto announcedNow = announced.find(policyName);
            const bool doubtful = source == PolicySource::Undecided ||
                                  (announcedNow != announced.end() && announcedNow->second.value != value);
            if (!doubtful || !rereading.insert(policyName).second) {
                return source;
            }
            heardBefore = announcementsHeard;
        }
        worker.start([this, policyName, answered = value, heardBefore] {
            std::string now;
            store.sourceOf(policyName, now);
            bool news = now != answered;
            {
                MutexLock lock(mutex);
                rereading.erase(policyName);
                // The host's announcement of the same change may come before
                // this read or after it, but after the answer: the listeners
                // hear it once.
                const auto announcedNow = announced.find(policyName);
                news = news && (announcedNow == announced.end() || announcedNow->second.number <= heardBefore ||
                                announcedNow->second.value != now);
                if (news) {
                    toldByRereading[policyName] = now;
                }
            }
            if (news) {
                const QString name = QString::fromStdString(policyName);
                const QString shown = QString::fromStdString(now);
                later([this, name, shown] { emit q.decisionChanged(name, shown); });
            }
        });
        return source;
    }

    // The list last read, for a read on the GUI thread while the store is
    // busy. With `announce`, each decision that differs from the list last
    // handed out is announced (decisionChanged(), "Prompt" for one gone).
    QList<ConsentDecision> remember(const std::vector<ConsentStore::Decision>& found, bool announce = false)
    {
        QList<ConsentDecision> list;
        for (const ConsentStore::Decision& decision : found) {
            ConsentDecision item;
            item.policyName = QString::fromStdString(decision.policyName);
            item.value = QString::fromStdString(decision.value);
            item.source = clientSource(decision.source);
            if (decision.decidedAtMilliseconds != 0) {
                item.decidedAt = QDateTime::fromMSecsSinceEpoch(decision.decidedAtMilliseconds, Qt::UTC);
            }
            list.append(item);
        }
        QList<ConsentDecision> before;
        {
            MutexLock lock(mutex);
            before.swap(lastDecisions);
            lastDecisions = list;
        }
        if (announce) {
            std::map<QString, QString> was;
            for (const ConsentDecision& decision : before) {
                was[decision.policyName] = decision.value;
            }
            for (const ConsentDecision& decision : list) {
                const auto known = was.find(decision.policyName);
                if (known == was.end() || known->second != decision.value) {
                    later([this, decision] { emit q.decisionChanged(decision.policyName, decision.value); });
                }
                if (known != was.end()) {
                    was.erase(known);
                }
            }
            for (const auto& [name, value] : was) {
                const QString gone = name;
                later([this, gone] {
                    emit q.decisionChanged(gone, QString::fromLatin1(consentry::protocol::undecided));
                });
            }
        }
        return list;
    }

    ConsentClient& q;
    ConsentStore& store;
    std::uint64_t listener = 0;
    std::unique_ptr<DecisionSink> decisionSink;
    // One thread, so that the asks and withdrawals run in the order made.
    QThreadPool worker;

    Mutex mutex;
    std::condition_variable changed;
    // How many asks await each policy's answer.
    std::map<std::string, unsigned> awaited CONSENTRY_GUARDED_BY(mutex);
    std::map<std::string, unsigned> writeCounts CONSENTRY_GUARDED_BY(mutex);
    QList<ConsentDecision> lastDecisions CONSENTRY_GUARDED_BY(mutex);
    // The policies a read on the GUI thread left to the worker.
    std::set<std::string> rereading CONSENTRY_GUARDED_BY(mutex);
    // The value the host last announced for each policy it announced, and
    // when, counted in announcements heard.
    struct Announcement {
        std::string value;
        std::uint64_t number = 0;
    };
    std::map<std::string, Announcement> announced CONSENTRY_GUARDED_BY(mutex);
    std::uint64_t announcementsHeard CONSENTRY_GUARDED_BY(mutex) = 0;
    // What a read again told of a change the host had not yet announced.
    std::map<std::string, std::string> toldByRereading CONSENTRY_GUARDED_BY(mutex);
    bool listRereading CONSENTRY_GUARDED_BY(mutex) = false;
    unsigned waiting CONSENTRY_GUARDED_BY(mutex) = 0;
    bool closing CONSENTRY_GUARDED_BY(mutex) = false;
    // Made at the first use: its writer's thread is not started for a
    // client that records none.
    std::once_flag usesMade;
    std::unique_ptr<ConsentUses> uses;
};

ConsentClient::ConsentClient(ConsentStore& store, QObject* parent)
    : QObject(parent), d(std::make_unique<Private>(*this, store))
{
    d->worker.setMaxThreadCount(1);
    d->decisionSink =
        std::make_unique<DecisionSink>(*this, [this](const std::string& policyName, const std::string& value) {
            MutexLock lock(d->mutex);
            // Each store of the process that watches the file announces
            // the same change: the same value again is no news.
            const auto before = d->announced.find(policyName);
            bool news = before == d->announced.end() || before->second.value != value;
            d->announced[policyName] = {value, ++d->announcementsHeard};
            if (const auto told = d->toldByRereading.find(policyName); told != d->toldByRereading.end()) {
                news = news && told->second != value;
                d->toldByRereading.erase(told);
            }
            return news;
        });
    // On the writer's thread (a dispatcher's, often): the signals go out on
    // this object's.
    d->listener = store.addListener([this](const std::string& policyName, const std::optional<std::string>& value,
                                           const Status& result) { d->written(policyName, value, result); });
}

ConsentClient::~ConsentClient()
{
    // What waits is written; no usesWritten() follows.
    if (d->uses) {
        d->uses->setWrittenListener(nullptr);
        d->uses.reset();
    }
    // No listener call nor delivery runs once these return, and the worker
    // has finished, so none touches a dead object.
    d->store.removeListener(d->listener);
    d->decisionSink.reset();
    {
        MutexLock lock(d->mutex);
        d->closing = true;
    }
    d->changed.notify_all();
    d->worker.waitForDone();
    MutexLock lock(d->mutex);
    d->changed.wait(lock.forWaiting(), [this]() CONSENTRY_REQUIRES(d->mutex) { return d->waiting == 0; });
}

QString ConsentClient::value(const QString& policyName) const
{
    std::string value;
    d->readHere(bytesOf(policyName), value);
    return QString::fromStdString(value);
}

ConsentDecision::Source ConsentClient::source(const QString& policyName) const
{
    std::string value;
    return clientSource(d->readHere(bytesOf(policyName), value));
}

void ConsentClient::askForPerson(const QString& policyName)
{
    d->worker.start([this, policyName] {
        // On the worker: marking may withdraw what a standing preference
        // decided, which writes.
        d->store.asking().markUserInitiated(bytesOf(policyName));
        d->later([this, policyName] { ask(policyName); });
    });
}

void ConsentClient::ask(const QString& policyName)
{
    d->worker.start([this, policyName] {
        const std::string name = bytesOf(policyName);
        std::string now;
        d->store.sourceOf(name, now);
        if (now != consentry::protocol::undecided) {
            const QString value = QString::fromStdString(now);
            d->later([this, policyName, value] { emit answered(policyName, value); });
            return;
        }
        // Counted before the request goes out: its answer may be stored
        // before requestPolicyValue() returns.
        {
            MutexLock lock(d->mutex);
            ++d->awaited[name];
        }
        const Status sent = d->sendRequest(name);
        if (sent.ok()) {
            return;
        }
        {
            MutexLock lock(d->mutex);
            if (const auto found = d->awaited.find(name); found != d->awaited.end() && --found->second == 0) {
                d->awaited.erase(found);
            }
        }
        const QString message = QString::fromStdString(sent.message());
        d->later([this, policyName, message] { emit askFailed(policyName, message); });
    });
}

QString ConsentClient::askAndWait(const QString& policyName, std::chrono::milliseconds limit, Status* status)
{
    const auto report = [status](Status result) {
        if (status != nullptr) {
            *status = std::move(result);
        }
    };
    if (d->waitHere() == ConsentStore::Wait::Never) {
        report(Status(Status::Code::WrongThread,
                      "askAndWait() was called on the GUI thread, which the consent dialog needs: call ask() and "
                      "wait for answered() instead"));
        return value(policyName);
    }
    report(Status());
    const std::string name = bytesOf(policyName);
    const ConsentStore::Writes before = d->store.writesOf(name);
    unsigned counted = 0;
    {
        MutexLock lock(d->mutex);
        counted = d->writeCounts[name];
    }
    QString current = value(policyName);
    if (current != consentry::protocol::undecided) {
        return current;
    }
    if (Status sent = d->sendRequest(name); !sent.ok()) {
        report(std::move(sent));
        return current;
    }
    MutexLock lock(d->mutex);
    if (d->closing) {
        return consentry::protocol::undecided;
    }
    ++d->waiting;
    const auto done = [&]() CONSENTRY_REQUIRES(d->mutex) {
        return d->closing || d->writeCounts[name] > counted;
    };
    if (limit == std::chrono::milliseconds::max()) {
        d->changed.wait(lock.forWaiting(), done);
    } else {
        d->changed.wait_for(lock.forWaiting(), limit, done);
    }
    const bool ended = d->closing;
    --d->waiting;
    d->changed.notify_all();
    lock.unlock();
    if (ended) {
        return consentry::protocol::undecided;
    }
    const ConsentStore::Writes after = d->store.writesOf(name);
    if (after.failed > before.failed && after.stored == before.stored) {
        report(Status(Status::Code::WriteFailed, after.lastFailure));
    }
    return value(policyName);
}

void ConsentClient::withdraw(const QString& policyName)
{
    d->worker.start([this, policyName] {
        const Status result = d->store.removeDecision(bytesOf(policyName), "application");
        const QString message = QString::fromStdString(result.message());
        const bool ok = result.ok();
        d->later([this, policyName, message, ok] {
            if (ok) {
                emit withdrawn(policyName);
            } else {
                emit withdrawFailed(policyName, message);
            }
        });
    });
}

void ConsentClient::verifyReceipts()
{
    d->worker.start([this] {
        ReceiptVerification verification;
        const Status read = d->store.receipts().verify(verification);
        const bool intact = read.ok() && verification.intact();
        const QString problem = !read.ok() ? QString::fromStdString(read.message())
                                : intact   ? QString()
                                           : QString::fromStdString(verification.problem());
        const int receipts = static_cast<int>(verification.receipts());
        const int uses = static_cast<int>(verification.uses());
        d->later([this, intact, problem, receipts, uses] { emit receiptsVerified(intact, problem, receipts, uses); });
    });
}

QList<ConsentDecision> ConsentClient::decisions() const
{
    std::vector<ConsentStore::Decision> found;
    const ConsentStore::Wait wait = d->waitHere();
    if (!d->store.decisions(found, wait).ok()) {
        if (wait == ConsentStore::Wait::Never) {
            // The list last read, while the store is busy; read again on the
            // worker, which announces what that list did not say.
            MutexLock lock(d->mutex);
            if (!d->listRereading) {
                d->listRereading = true;
                d->worker.start([this] {
                    std::vector<ConsentStore::Decision> now;
                    const bool read = d->store.decisions(now).ok();
                    {
                        MutexLock done(d->mutex);
                        d->listRereading = false;
                    }
                    if (read) {
                        d->remember(now, true);
                    }
                });
            }
            return d->lastDecisions;
        }
        return QList<ConsentDecision>();
    }
    return d->remember(found);
}

ConsentStore& ConsentClient::store() const
{
    return d->store;
}

ConsentUses& ConsentClient::uses()
{
    std::call_once(d->usesMade, [this] {
        d->uses = std::make_unique<ConsentUses>(d->store);
        d->uses->setWrittenListener([this](std::size_t) { d->later([this] { emit usesWritten(); }); });
    });
    return *d->uses;
}

Status ConsentClient::recordUse(const QString& policyName, const QString& tag, const QString& destination, qint64 bytes)
{
    return uses().record(bytesOf(policyName), bytesOf(tag), bytesOf(destination),
                         static_cast<std::uint64_t>(std::max<qint64>(bytes, 0)));
}

Status ConsentClient::recordUse(const QString& policyName, const QString& tag, const QString& destination,
                                const QByteArray& payload)
{
    return uses().recordPayload(bytesOf(policyName), bytesOf(tag), bytesOf(destination), payload.toStdString());
}

QStringList ConsentClient::policiesWithTexts() const
{
    const QString folder =
        QString::fromStdString(d->store.settings().dataDirectory() + "locale/" + d->store.settings().language());
    QStringList names;
    // Names may hold "/": a text in a subfolder is a policy too.
    QDirIterator files(folder, {QStringLiteral("*.msg")}, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString relative = QDir(folder).relativeFilePath(files.next());
        names.append(relative.left(relative.size() - 4));
    }
    names.sort();
    return names;
}

}  // namespace consentry::engine
