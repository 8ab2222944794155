// A host after another in one process, with a question still open when the
// first went: the service still awaits its answer and asks nobody again for
// it, so the second host's component takes it over and asks it. Its own
// process: the service is made once.
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "StoreHost.h"
#include "consentry/engine/ConsentClient.h"
#include "consentry/engine/ConsentQuestions.h"
#include "consentry/engine/ConsentReceipts.h"
#include "consentry/engine/ConsentStore.h"
#include "consentry/hostkit/HostKit.h"
#include "consentry/hostkit/ThreadPoolDispatcher.h"
#include "consentry/sqlitestore/SqliteConfigurationManager.h"

using consentry::engine::ConsentClient;
using consentry::engine::ConsentQuestions;
using consentry::engine::ConsentStore;

namespace {

// One host's components over the store in `folder`.
struct Host {
    explicit Host(const QString& folder)
        : stored(folder, "second-host-test"),
          questions(std::make_unique<ConsentQuestions>(stored.store, stored.receipts, "dialog")),
          client(std::make_unique<ConsentClient>(stored.store))
    {}
    // As a host ends: deliveries stop before the components go.
    ~Host()
    {
        consentry::hostkit::defaultDispatcher().stop();
        client.reset();
        questions.reset();
    }

    testing_host::StoreHost stored;
    std::unique_ptr<ConsentQuestions> questions;
    std::unique_ptr<ConsentClient> client;
};

}  // namespace

class SecondHostQuestionTest : public QObject {
    Q_OBJECT

private slots:
    void aQuestionOpenWhenTheFirstHostWentIsAskedByTheSecond()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        for (const char* name : {"Open", "Waiting"}) {
            QVERIFY(testing_host::writeConsentText(folder.path(), name, "May we?\n"));
        }
        {
            Host first(folder.path());
            first.client->ask("Open");
            first.client->ask("Waiting");
            QTRY_VERIFY(first.questions->asking());
            QTRY_COMPARE(first.questions->waitingRequests(), 1);
            QCOMPARE(first.questions->current().policyName(), QString("Open"));
        }
        consentry::hostkit::defaultDispatcher().start();
        Host second(folder.path());
        QSignalSpy answered(second.client.get(), &ConsentClient::answered);
        // Asked again here: the service sends nothing new for a policy it
        // still awaits; the second host's component asks the first's.
        second.client->ask("Open");
        QTRY_VERIFY_WITH_TIMEOUT(second.questions->asking(), 5000);
        QCOMPARE(second.questions->current().policyName(), QString("Open"));
        second.questions->answer("Allow");
        QTRY_VERIFY(second.questions->asking());
        QCOMPARE(second.questions->current().policyName(), QString("Waiting"));
        second.questions->answer("Deny");
        QTRY_COMPARE(second.client->value("Open"), QString("Allow"));
        QTRY_COMPARE(second.client->value("Waiting"), QString("Deny"));
        QTRY_COMPARE(answered.size(), 1);
        QCOMPARE(answered.first().at(1).toString(), QString("Allow"));
    }
};

QTEST_GUILESS_MAIN(SecondHostQuestionTest)

#include "SecondHostQuestionTest.moc"
