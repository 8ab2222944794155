// What the engine's item models share (ConsentModels.cpp): how they show a
// field, a time, the SDK's own words and the host's names of its policies,
// and the loader that reads their rows off the model's thread. Internal: in
// no installed header, and outside the engine's exported names.
#ifndef CONSENTRY_ENGINE_MODELSUPPORT_H
#define CONSENTRY_ENGINE_MODELSUPPORT_H

#include <functional>
#include <string>
#include <utility>

#include <QDateTime>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThreadPool>

#include "consentry/engine/ConsentClient.h"
#include "consentry/engine/ConsentLabels.h"

namespace consentry::models {

using consentry::engine::ConsentClient;
using consentry::engine::ConsentDecision;

// A name or a value as a person sees it: nothing in it can hide or turn
// text around.
QString field(const std::string& bytes);
QDateTime receiptTime(const std::string& time);
QString shownTime(const QDateTime& when);
// The words of the values and events the SDK itself names, in the
// person's language (context "ConsentModels"); any other value as its bytes
// read (escaped as every field is). The roles keep the values themselves.
QString shownWord(const std::string& bytes);
QString sourceText(ConsentDecision::Source source);

// The names the host gives its policies (policy.<NAME> in the labels.strings
// of the client's language, else of English), read once for a load of
// rows; a policy it names not is shown by its own name.
class PolicyNames {
public:
    PolicyNames() = default;
    explicit PolicyNames(ConsentClient& client);

    // The policy as a person sees it, escaped as every field is.
    QString shown(const std::string& policyName) const;

private:
    consentry::engine::ConsentLabels language;
    consentry::engine::ConsentLabels english;
};

// Reads a model's rows on a thread of its own and hands them to the model's
// thread; a load asked for while one runs is made once after it, so that a
// burst of changes costs two reads, not one each (the last asked for: a
// model's filter changed meanwhile is read with its new value).
template <typename Rows>
class RowLoader {
public:
    explicit RowLoader(QObject& theOwner) : owner(theOwner) { pool.setMaxThreadCount(1); }
    // The read under way ends first: it uses the client.
    ~RowLoader() { pool.waitForDone(); }

    // Reads through `client` from now on, and calls `reload` on `model`'s
    // thread whenever it says a decision changed. False when it was the
    // client already.
    bool follow(QObject* model, ConsentClient* client, const std::function<void()>& reload)
    {
        if (client == current) {
            return false;
        }
        if (current) {
            current->disconnect(model);
        }
        pool.waitForDone();
        current = client;
        ++generation;
        if (client != nullptr) {
            QObject::connect(client, &ConsentClient::decisionChanged, model, reload);
            QObject::connect(client, &ConsentClient::withdrawn, model, reload);
            QObject::connect(client, &ConsentClient::answered, model, reload);
        }
        return true;
    }
    ConsentClient* client() const { return current; }

    void load(std::function<Rows(ConsentClient&)> read, std::function<void(Rows)> take)
    {
        if (current == nullptr) {
            take(Rows());
            return;
        }
        if (running) {
            nextRead = std::move(read);
            nextTake = std::move(take);
            return;
        }
        running = true;
        ConsentClient* client = current;
        const unsigned startedIn = generation;
        pool.start([this, client, startedIn, read, take] {
            Rows rows = read(*client);
            QMetaObject::invokeMethod(
                &owner,
                [this, startedIn, rows = std::move(rows), read, take]() mutable {
                    running = false;
                    if (startedIn == generation) {
                        take(std::move(rows));
                    }
                    if (nextRead) {
                        auto again = std::exchange(nextRead, nullptr);
                        load(std::move(again), std::exchange(nextTake, nullptr));
                    } else if (startedIn != generation) {
                        load(read, take);
                    }
                },
                Qt::QueuedConnection);
        });
    }

private:
    QObject& owner;
    QPointer<ConsentClient> current;
    // Which client a read was made for: rows read from one replaced since
    // are not shown.
    unsigned generation = 0;
    bool running = false;
    // The load asked for while one ran, made after it; none when none was.
    std::function<Rows(ConsentClient&)> nextRead;
    std::function<void(Rows)> nextTake;
    QThreadPool pool;
};

}  // namespace consentry::models

#endif
