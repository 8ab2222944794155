// ConsentPolicy, the QML type, as an application's bindings drive it: each
// ask() ends in one answered() or one failed() however the policy is rebound
// meanwhile, and a value the store could not read at start follows once it
// can.
#include <sqlite3.h>
#include "OpenStore.h"

#include <sstream>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "StoreHost.h"
#include "consentry/engine/ConsentClient.h"
#include "consentry/engine/ConsentReceipts.h"
#include "consentry/engine/ConsentStore.h"
#include "consentry/engine/ConsoleUserInterface.h"
#include "consentry/hostkit/HostKit.h"
#include "consentry/hostkit/ThreadPoolDispatcher.h"
#include "consentry/quick/ConsentPolicy.h"
#include "consentry/sqlitestore/SqliteConfigurationManager.h"

using consentry::engine::ConsentClient;
using consentry::engine::ConsentStore;
using consentry::quick::ConsentPolicy;

// The slots run in the order they are declared, over one store, so an answer saved by one case is
// still there for the next. Each case that asks therefore has a policy name of its own, and the
// last case asks nothing but reads what the first one left under A.
class QuickPolicyTest : public QObject {
    Q_OBJECT

private:
    // Declared first and so destroyed last, after the host and everything else that works on files
    // in it.
    QTemporaryDir folder;
    std::unique_ptr<testing_host::StoreHost> host;
    std::istringstream noInput;
    std::ostringstream shown;
    std::unique_ptr<consentry::engine::ConsoleUserInterface> answering;
    std::unique_ptr<ConsentClient> client;

private slots:
    void initTestCase()
    {
        QVERIFY(folder.isValid());
        host = std::make_unique<testing_host::StoreHost>(folder.path(), "quick-policy-test");
        // Every question answered Allow, unasked, as a script would.
        answering = std::make_unique<consentry::engine::ConsoleUserInterface>(
            noInput, shown, host->store, host->receipts, std::string("Allow"), nullptr);
        client = std::make_unique<ConsentClient>(host->store);
        for (const char* name : {"A", "B", "C", "D"}) {
            QVERIFY(testing_host::writeConsentText(folder.path(), name, "May we?\n"));
        }
    }

    void cleanupTestCase()
    {
        // The dispatcher is stopped while the client and the answering interface still exist; both
        // are then released ahead of the host, whose store they were built on.
        consentry::hostkit::defaultDispatcher().stop();
        client.reset();
        answering.reset();
    }

    void anAskEndsInItsAnswerThoughThePolicyWasRenamedMeanwhile()
    {
        ConsentPolicy policy;
        policy.setClient(client.get());
        policy.setPolicyName("A");
        QSignalSpy answered(&policy, &ConsentPolicy::answered);
        QSignalSpy failed(&policy, &ConsentPolicy::failed);
        policy.ask();
        // No event loop has run since ask(), so this sees the state ask() itself set, before any
        // answer could be delivered through the loop.
        QVERIFY(policy.pending());
        policy.setPolicyName("B");
        QVERIFY(!policy.pending());  // B's own ask is none
        QTRY_COMPARE(answered.size(), 1);
        QCOMPARE(answered.first().at(0).toString(), QString("Allow"));
        QCOMPARE(failed.size(), 0);
        QCOMPARE(policy.value(), QString("Prompt"));  // B is still undecided
        // Asked of the client, because the policy is bound to B by now and can no longer show A's
        // value.
        QCOMPARE(client->value("A"), QString("Allow"));
    }

    void anAskEndsInItsAnswerThoughTheClientWasReplacedMeanwhile()
    {
        // Declared before the policy, which ends up bound to it, so that it is destroyed after the
        // policy.
        ConsentClient other(host->store);
        ConsentPolicy policy;
        policy.setClient(client.get());
        policy.setPolicyName("C");
        QSignalSpy answered(&policy, &ConsentPolicy::answered);
        QSignalSpy failed(&policy, &ConsentPolicy::failed);
        QSignalSpy pending(&policy, &ConsentPolicy::pendingChanged);
        policy.ask();
        policy.setClient(&other);
        QTRY_COMPARE(answered.size(), 1);
        QCOMPARE(failed.size(), 0);
        // Through the client bound now, the answer is read as well.
        QTRY_COMPARE(policy.value(), QString("Allow"));
        QVERIFY(!policy.pending());
        QCOMPARE(pending.size(), 2);  // pending, then not: once each
    }

    void anAskWhoseClientGoesAwayEndsInFailure()
    {
        ConsentPolicy policy;
        QSignalSpy answered(&policy, &ConsentPolicy::answered);
        QSignalSpy failed(&policy, &ConsentPolicy::failed);
        {
            // The inner block ends this client's life with its ask possibly still under way. The
            // policy is bound to the lasting client first, so it is not left holding a destroyed
            // one.
            ConsentClient passing(host->store);
            policy.setClient(&passing);
            policy.setPolicyName("D");
            policy.ask();
            policy.setClient(client.get());
        }
        // A plain compare that spins no event loop: the ask must have ended by the time the
        // client's destructor returns. The sum also accepts an answer that got in before the
        // client went.
        QCOMPARE(answered.size() + failed.size(), 1);
    }

    void aValueTheStoreCouldNotReadAtStartFollowsOnceItCan()
    {
        const QString file = folder.filePath("decisions.db");
        // Needs the first case to have run: it is what stored Allow for A.
        QVERIFY(client->value("A") == QString("Allow"));
        const auto startingOpened = testing_host::openStore(
            file.toStdString(), consentry::sqlitestore::SqliteConfigurationManager::Access::ReadWrite,
            std::chrono::seconds(20));
        consentry::sqlitestore::SqliteConfigurationManager& starting = *startingOpened;
        ConsentStore startingStore(starting, host->receipts);
        ConsentClient startingClient(startingStore);
        sqlite3* holder = nullptr;
        QCOMPARE(sqlite3_open(file.toUtf8().constData(), &holder), SQLITE_OK);
        // BEGIN EXCLUSIVE then waits up to 10 seconds for other connections to let go, where it
        // would otherwise fail at once with SQLITE_BUSY.
        sqlite3_busy_timeout(holder, 10000);
        QCOMPARE(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        ConsentPolicy policy;
        policy.setClient(&startingClient);
        policy.setPolicyName("A");
        // The store holds Allow for A, but cannot be read while the other connection has its lock,
        // so the policy shows the undecided value.
        QCOMPARE(policy.value(), QString("Prompt"));
        // Set up after the binding, so it counts just the change from Prompt to Allow.
        QSignalSpy changed(&policy, &ConsentPolicy::valueChanged);
        // Ends the lock. Nothing is rebound or asked after this, so the policy has to notice by
        // itself that the store can be read.
        QCOMPARE(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(holder);
        QTRY_COMPARE_WITH_TIMEOUT(policy.value(), QString("Allow"), 15000);
        QCOMPARE(policy.decided(), true);
        QCOMPARE(changed.size(), 1);
    }
};

// A QCoreApplication without a window system is enough: the cases need an event loop for the QTRY
// macros, and no display.
QTEST_GUILESS_MAIN(QuickPolicyTest)

#include "QuickPolicyTest.moc"
