// The Qt client and the store the service sees, driven through the real
// dialog component on Qt's offscreen platform: asking without blocking,
// the signals, withdrawing, listing, the blocking call refused on the GUI
// thread and freed by the client's end, and the run-time settings kept out
// of the decision store.
#include <atomic>
#include <future>
#include <thread>
#include "OpenStore.h"

#include <sqlite3.h>
#include <QAbstractItemModelTester>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include "BusHelpers.h"
#include "Consentry.h"
#include "PolicyEntityPayload.h"
#include "StoreHost.h"
#include "WidgetParts.h"
#include "consentry/engine/ConsentClient.h"
#include "consentry/engine/ConsentModels.h"
#include "consentry/engine/ConsentReceipts.h"
#include "consentry/engine/ConsentStore.h"
#include "consentry/engine/ConsentUses.h"
#include "consentry/engine/DecisionStore.h"
#include "consentry/engine/ManagedPolicies.h"
#include "consentry/hostkit/HostKit.h"
#include "consentry/hostkit/ThreadPoolDispatcher.h"
#include "consentry/sqlitestore/SqliteConfigurationManager.h"
#include "consentry/widgets/ConsentDialog.h"
#include "consentry/widgets/DialogUserInterface.h"

using consentry::engine::ConsentClient;
using consentry::engine::ConsentStore;
using consentry::engine::DecisionsModel;
using consentry::engine::ReceiptsModel;
using consentry::engine::Status;
using consentry::widgets::DialogUserInterface;

namespace {

// The SQLite store, but every write of a value fails, as on a full disk.
class RefusingStore : public consentry::engine::DecisionStore {
public:
    explicit RefusingStore(consentry::sqlitestore::SqliteConfigurationManager& theStore) : store(theStore) {}
    Status readValue(const std::string& key, std::string& value) override { return store.readValue(key, value); }
    Status readStoredValue(const std::string& key, consentry::engine::StoredValue& stored) override
    {
        return store.readStoredValue(key, stored);
    }
    Status writeValue(const std::string&, const std::string&, const std::string&) override
    {
        return Status(Status::Code::WriteFailed, "the disk is full");
    }
    Status readPrefix(const std::string& prefix, std::vector<std::pair<std::string, std::string>>& values) override
    {
        return store.readPrefix(prefix, values);
    }
    std::uint64_t addWatcher(const std::string& prefix, ChangeHandler handler) override
    {
        return store.addWatcher(prefix, std::move(handler));
    }
    void removeWatcher(std::uint64_t identifier) override { store.removeWatcher(identifier); }

private:
    consentry::sqlitestore::SqliteConfigurationManager& store;
};

}  // namespace

class ClientTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir folder;
    std::unique_ptr<consentry::sqlitestore::SqliteConfigurationManager> decisions;
    std::unique_ptr<consentry::engine::ConsentReceipts> receipts;
    std::unique_ptr<ConsentStore> store;
    std::unique_ptr<consentry::hostkit::ScopedConfigurationManager> install;
    std::unique_ptr<DialogUserInterface> dialogs;
    std::unique_ptr<ConsentClient> client;
    // Counts the names handed out, so the first policy of the run is "Policy1" and no slot meets a
    // decision left by another.
    int policies = 0;

    // Writes the consent text along with the name, because an ask for a policy without one fails
    // before any dialog appears.
    QString freshPolicy()
    {
        const QString name = QString("Policy%1").arg(++policies);
        writeText(name, "May we?\n");
        return name;
    }

    void writeText(const QString& name, const QByteArray& text)
    {
        QVERIFY(testing_host::writeConsentText(folder.path(), name, text));
    }

    std::size_t receiptsFor(const QString& name)
    {
        std::vector<consentry::engine::ConsentReceipt> found;
        return receipts->history(name.toStdString(), found).ok() ? found.size() : std::size_t(-1);
    }

    // Waits for the dialog and presses the button of the choice at `index`.
    bool answerWith(std::size_t index)
    {
        if (!QTest::qWaitFor([&] { return dialogs->currentDialog() != nullptr; }, 10000)) {
            return false;
        }
        QTest::mouseClick(testing_host::choiceButtonsOf(*dialogs->currentDialog())[index], Qt::LeftButton);
        return QTest::qWaitFor([&] { return dialogs->currentDialog() == nullptr; }, 10000);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(folder.isValid());
        decisions = testing_host::openStore(folder.filePath("decisions.db").toStdString(),
                                            consentry::sqlitestore::SqliteConfigurationManager::Access::ReadWrite);
        receipts = std::make_unique<consentry::engine::ConsentReceipts>(decisions->ledger(), "client-test", "1");
        store = std::make_unique<ConsentStore>(*decisions, *receipts);
        store->settings().setDataDirectory(folder.path().toStdString());
        store->settings().setLanguage("en");
        install = std::make_unique<consentry::hostkit::ScopedConfigurationManager>(store.get());
        dialogs = std::make_unique<DialogUserInterface>(*store, *receipts);
        client = std::make_unique<ConsentClient>(*store);
    }

    void cleanupTestCase()
    {
        consentry::hostkit::defaultDispatcher().stop();
        client.reset();
        dialogs.reset();
    }

    void askDoesNotBlockAndSignalsOnceTheAnswerIsStored()
    {
        const QString name = freshPolicy();
        QSignalSpy answered(client.get(), &ConsentClient::answered);
        QSignalSpy changed(client.get(), &ConsentClient::decisionChanged);
        QSignalSpy failed(client.get(), &ConsentClient::askFailed);
        client->ask(name);
        // Read straight after ask() with no event handled in between: still undecided, so the call
        // did not wait for the person.
        QCOMPARE(client->value(name), QString("Prompt"));
        QVERIFY(answerWith(0));
        QTRY_COMPARE(answered.count(), 1);
        // The added parentheses keep the commas of the braced list inside one macro argument.
        QCOMPARE(answered[0], (QList<QVariant>{name, "Allow"}));
        QTRY_COMPARE(changed.count(), 1);
        QCOMPARE(client->value(name), QString("Allow"));
        bool listed = false;
        for (const ConsentClient::Decision& decision : client->decisions()) {
            listed = listed || (decision.policyName == name && decision.value == "Allow");
        }
        QVERIFY(listed);

        // Decided: answered at once, from the event loop, with no dialog.
        client->ask(name);
        // Waited for instead of read at once, since even an answer already known arrives as a
        // signal from the event loop.
        QTRY_COMPARE(answered.count(), 2);
        QCOMPARE(answered[1], (QList<QVariant>{name, "Allow"}));
        QVERIFY(dialogs->currentDialog() == nullptr);
        QCOMPARE(failed.count(), 0);
    }

    void askWithoutAConsentTextSaysSoAndSendsNothing()
    {
        QSignalSpy answered(client.get(), &ConsentClient::answered);
        QSignalSpy failed(client.get(), &ConsentClient::askFailed);
        client->ask("NoSuchPolicy");
        QTRY_COMPARE(failed.count(), 1);
        // The signal carries the policy name first and the reason second.
        QCOMPARE(failed[0][0].toString(), QString("NoSuchPolicy"));
        QVERIFY2(failed[0][1].toString().contains("no consent text"), qPrintable(failed[0][1].toString()));
        QCOMPARE(answered.count(), 0);
        QVERIFY(dialogs->currentDialog() == nullptr);
    }

    void withdrawingUndecidesAndSignals()
    {
        const QString name = freshPolicy();
        QSignalSpy answered(client.get(), &ConsentClient::answered);
        client->ask(name);
        // Presses "Deny", which is why the first receipt read below is "refused" and not "given".
        QVERIFY(answerWith(1));
        QTRY_COMPARE(answered.count(), 1);
        QSignalSpy changed(client.get(), &ConsentClient::decisionChanged);
        QSignalSpy withdrawn(client.get(), &ConsentClient::withdrawn);
        client->withdraw(name);
        QTRY_COMPARE(withdrawn.count(), 1);
        QCOMPARE(withdrawn[0][0].toString(), name);
        QTRY_COMPARE(changed.count(), 1);
        QCOMPARE(changed[0], (QList<QVariant>{name, "Prompt"}));
        QCOMPARE(client->value(name), QString("Prompt"));
        std::string stored;
        // A result of 1 from the SQLite store means the key is gone. The "Prompt" that the client
        // reports stands for a missing decision and is not itself written.
        QCOMPARE(decisions->getValue("Policies/" + name.toStdString(), stored, 0), 1);
        // Withdrawing leaves its own receipt, after the one it withdraws.
        std::vector<consentry::engine::ConsentReceipt> found;
        QVERIFY(receipts->history(name.toStdString(), found).ok());
        // One receipt for the refusal and one for the withdrawal, oldest first. The history keeps
        // both although the decision itself has been removed.
        QCOMPARE(found.size(), std::size_t(2));
        QCOMPARE(found[0].event, std::string("refused"));
        QCOMPARE(found[1].event, std::string("withdrawn"));
        QCOMPARE(found[1].method, std::string("application"));
    }

    void withdrawingReturnsWhileAnotherProcessHoldsTheWriteLock()
    {
        const QString name = freshPolicy();
        QSignalSpy answered(client.get(), &ConsentClient::answered);
        client->ask(name);
        QVERIFY(answerWith(0));
        QTRY_COMPARE(answered.count(), 1);
        sqlite3* holder = nullptr;
        // A second connection to the same file plays the other process: SQLite locks connections
        // against each other even within one process.
        QCOMPARE(sqlite3_open(folder.filePath("decisions.db").toUtf8().constData(), &holder), SQLITE_OK);
        // The store's own watchers read the file now and then: the lock is
        // had once their read is done.
        sqlite3_busy_timeout(holder, 10000);
        QCOMPARE(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        QSignalSpy withdrawn(client.get(), &ConsentClient::withdrawn);
        QSignalSpy failed(client.get(), &ConsentClient::withdrawFailed);
        // Returns with the lock held: a call that waited for it would wait
        // until the store's busy limit and then fail.
        client->withdraw(name);
        // Nothing was written in this transaction, so committing it merely gives up the lock and
        // lets the pending withdrawal through.
        QCOMPARE(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(holder);
        QTRY_COMPARE(withdrawn.count(), 1);
        // The wait for the lock must not surface as a failure: withdrawn arrives once and
        // withdrawFailed not at all.
        QCOMPARE(failed.count(), 0);
        QCOMPARE(client->value(name), QString("Prompt"));
    }

    void aReadOnTheGuiThreadNeverWaitsForAnotherProcesssLock()
    {
        const QString name = freshPolicy();
        // A store that would wait an hour for the lock: a read that waited
        // would hang this test.
        const auto patientOpened = testing_host::openStore(
            folder.filePath("decisions.db").toStdString(),
            consentry::sqlitestore::SqliteConfigurationManager::Access::ReadWrite, std::chrono::hours(1));
        consentry::sqlitestore::SqliteConfigurationManager& patient = *patientOpened;
        ConsentStore patientStore(patient, *receipts);
        ConsentClient reader(patientStore);
        const int before = static_cast<int>(reader.decisions().size());
        QVERIFY(before > 0);
        // Another process decides it, and then another holds the file.
        const QString file = folder.filePath("decisions.db");
        QCOMPARE(QProcess::execute(CONSENTRY_STORE_PEER_PATH, {"set", file, "Policies/" + name, "Deny"}), 0);
        sqlite3* holder = nullptr;
        QCOMPARE(sqlite3_open(file.toUtf8().constData(), &holder), SQLITE_OK);
        // The store's own watchers read the file now and then: the lock is
        // had once their read is done.
        sqlite3_busy_timeout(holder, 10000);
        QCOMPARE(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        QCOMPARE(reader.value(name), QString("Prompt"));
        QCOMPARE(reader.source(name), ConsentClient::Source::Undecided);
        // The list this client read before the lock, at once.
        bool listed = false;
        for (const ConsentClient::Decision& decision : reader.decisions()) {
            listed = listed || decision.policyName == name;
        }
        QVERIFY(!listed);
        QCOMPARE(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(holder);
        QTRY_COMPARE(reader.value(name), QString("Deny"));
        QCOMPARE(reader.source(name), ConsentClient::Source::Person);
        QTRY_COMPARE(static_cast<int>(reader.decisions().size()), before + 1);
    }

    // A client that starts while another process holds the store answers
    // "Prompt" for what it could not read, and then says the value once it
    // has read it: nobody has to ask again to learn it.
    void aReadThatFoundTheStoreBusyIsFollowedByTheValueItCouldNotRead()
    {
        const QString name = freshPolicy();
        const QString file = folder.filePath("decisions.db");
        // This process's own store sees the other's write and announces it;
        // heard before the reader starts, so that what the reader tells
        // below is its own (heard after, the reader would be told the value
        // and then answer "Prompt" from the busy store, and rightly tell
        // the value again once it has read it).
        QSignalSpy announced(client.get(), &ConsentClient::decisionChanged);
        QCOMPARE(QProcess::execute(CONSENTRY_STORE_PEER_PATH, {"set", file, "Policies/" + name, "Deny"}), 0);
        QVERIFY(QTest::qWaitFor(
            [&] {
                return std::any_of(announced.begin(), announced.end(),
                                   [&](const QList<QVariant>& change) { return change.at(0).toString() == name; });
            },
            15000));
        const auto startingOpened = testing_host::openStore(
            file.toStdString(), consentry::sqlitestore::SqliteConfigurationManager::Access::ReadWrite,
            std::chrono::seconds(20));
        consentry::sqlitestore::SqliteConfigurationManager& starting = *startingOpened;
        ConsentStore startingStore(starting, *receipts);
        ConsentClient reader(startingStore);
        QSignalSpy changes(&reader, &ConsentClient::decisionChanged);
        sqlite3* holder = nullptr;
        QCOMPARE(sqlite3_open(file.toUtf8().constData(), &holder), SQLITE_OK);
        sqlite3_busy_timeout(holder, 10000);
        QCOMPARE(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        QCOMPARE(reader.value(name), QString("Prompt"));
        QCOMPARE(reader.value(name), QString("Prompt"));
        QTest::qWait(200);
        QCOMPARE(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(holder);
        const auto changesOf = [&changes, &name] {
            QStringList values;
            for (const QList<QVariant>& change : changes) {
                if (change.at(0).toString() == name) {
                    values << change.at(1).toString();
                }
            }
            return values;
        };
        QTRY_VERIFY_WITH_TIMEOUT(!changesOf().isEmpty(), 15000);
        QCOMPARE(changesOf().first(), QString("Deny"));
        // The change may be told first by the host's announcement (another
        // store's watcher), while the client's own read again still holds
        // the store: a read here that cannot wait answers what the store
        // last knew until that read is done.
        QTRY_COMPARE(reader.value(name), QString("Deny"));
        // Two reads while it was busy, one read again: said once, also when
        // the host's announcement of that change comes only now (another
        // store's watcher on a loaded machine); a later change is still told.
        consentry::postDecisionChanged(name.toStdString(), "Deny");
        QTest::qWait(300);
        QCOMPARE(changesOf().join(","), QString("Deny"));
        consentry::postDecisionChanged(name.toStdString(), "Allow");
        QTRY_COMPARE(changesOf(), (QStringList{"Deny", "Allow"}));
    }

    // Two instances of an application on one store: when another process
    // decides the policy whose question is open here, the question closes
    // with that decision (no second answer, no receipt here), says why, and
    // the ask here ends in the decision.
    void aQuestionDecidedElsewhereClosesAndSaysWhy()
    {
        const QString name = freshPolicy();
        QSignalSpy answered(client.get(), &ConsentClient::answered);
        client->ask(name);
        QTRY_VERIFY_WITH_TIMEOUT(dialogs->currentDialog() != nullptr, 10000);
        const std::size_t receiptsBefore = receiptsFor(name);
        const QString file = folder.filePath("decisions.db");
        QCOMPARE(QProcess::execute(CONSENTRY_STORE_PEER_PATH, {"set", file, "Policies/" + name, "Deny"}), 0);
        QTRY_VERIFY_WITH_TIMEOUT(dialogs->currentDialog() == nullptr, 10000);
        QTRY_VERIFY(qobject_cast<QMessageBox*>(testing_host::windowNamed("decidedElsewhere")) != nullptr);
        QVERIFY(qobject_cast<QMessageBox*>(testing_host::windowNamed("decidedElsewhere"))->text().contains(name));
        QVERIFY(qobject_cast<QMessageBox*>(testing_host::windowNamed("decidedElsewhere"))->text().contains("Deny"));
        QVERIFY(!qobject_cast<QMessageBox*>(testing_host::windowNamed("decidedElsewhere"))->isModal());
        QTRY_COMPARE(answered.size(), 1);
        QCOMPARE(answered.first().at(0).toString(), name);
        QCOMPARE(answered.first().at(1).toString(), QString("Deny"));
        QCOMPARE(client->value(name), QString("Deny"));
        QCOMPARE(receiptsFor(name), receiptsBefore);
        qobject_cast<QMessageBox*>(testing_host::windowNamed("decidedElsewhere"))->close();
    }

    // Verification reads every record: on the worker, so that another
    // process's lock holds up the worker, not the window.
    void verifyingTheReceiptsNeverWaitsOnTheCallersThread()
    {
        const auto patientOpened = testing_host::openStore(
            folder.filePath("decisions.db").toStdString(),
            consentry::sqlitestore::SqliteConfigurationManager::Access::ReadWrite, std::chrono::hours(1));
        consentry::sqlitestore::SqliteConfigurationManager& patient = *patientOpened;
        consentry::engine::ConsentReceipts patientReceipts(patient.ledger(), "client-test", "1");
        ConsentStore patientStore(patient, patientReceipts);
        ConsentClient reader(patientStore);
        QSignalSpy verified(&reader, &ConsentClient::receiptsVerified);
        sqlite3* holder = nullptr;
        const QString file = folder.filePath("decisions.db");
        QCOMPARE(sqlite3_open(file.toUtf8().constData(), &holder), SQLITE_OK);
        sqlite3_busy_timeout(holder, 10000);
        QCOMPARE(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        // A wait here would last the store's hour.
        reader.verifyReceipts();
        QTest::qWait(200);
        QCOMPARE(verified.size(), 0);
        QCOMPARE(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(holder);
        QTRY_COMPARE_WITH_TIMEOUT(verified.size(), 1, 15000);
        QCOMPARE(verified.first().at(0).toBool(), true);
        QCOMPARE(verified.first().at(1).toString(), QString());
        QVERIFY(verified.first().at(2).toInt() > 0);
    }

    void theDialogComponentNeverHoldsUpTheWindowOnALockedStore()
    {
        const QString name = freshPolicy();
        // This test's component reads a store that would wait an hour for the
        // lock: a read on the GUI thread would hang the test.
        dialogs.reset();
        const QString file = folder.filePath("decisions.db");
        const auto patientOpened = testing_host::openStore(
            file.toStdString(), consentry::sqlitestore::SqliteConfigurationManager::Access::ReadWrite,
            std::chrono::hours(1));
        consentry::sqlitestore::SqliteConfigurationManager& patient = *patientOpened;
        consentry::engine::ConsentReceipts patientReceipts(patient.ledger(), "client-test", "1");
        ConsentStore patientStore(patient, patientReceipts);
        patientStore.settings().setDataDirectory(folder.path().toStdString());
        DialogUserInterface patientDialogs(patientStore, patientReceipts);
        // Another process writes (nothing is read from memory now), then
        // another holds the file while a request arrives.
        QCOMPARE(QProcess::execute(CONSENTRY_STORE_PEER_PATH, {"set", file, "Policies/Elsewhere", "Deny"}), 0);
        sqlite3* holder = nullptr;
        QCOMPARE(sqlite3_open(file.toUtf8().constData(), &holder), SQLITE_OK);
        // The store's own watchers read the file now and then: the lock is
        // had once their read is done.
        sqlite3_busy_timeout(holder, 10000);
        QCOMPARE(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        const auto request = consentry::makeMessage(
            consentry::protocol::consentRequest, "target://Test/Asker", consentry::protocol::userInterfaceTopic,
            boost::shared_ptr<ISerializable>(new PolicyEntityPayload(name.toStdString(), "May we?\n", "")));
        QCOMPARE(MessageDispatcher::getInstance()->post(request), 0);
        // The request has reached the component, which reads the store on its
        // own thread; the window goes on handling events meanwhile.
        QTRY_COMPARE(patientDialogs.pendingRequests(), 1);
        bool handled = false;
        QTimer::singleShot(0, this, [&] { handled = true; });
        QTRY_VERIFY(handled);
        QVERIFY(patientDialogs.currentDialog() == nullptr);
        QCOMPARE(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(holder);
        QTRY_VERIFY(patientDialogs.currentDialog() != nullptr);
        QTest::keyClick(patientDialogs.currentDialog(), Qt::Key_Escape);
        QTRY_VERIFY(patientDialogs.currentDialog() == nullptr);
        dialogs = std::make_unique<DialogUserInterface>(*store, *receipts);
    }

    void anAnswerThatCannotBeStoredEndsTheAskInFailure()
    {
        RefusingStore refusing(*decisions);
        ConsentStore failingStore(refusing, *receipts);
        failingStore.settings().setDataDirectory(folder.path().toStdString());
        consentry::hostkit::ScopedConfigurationManager swapped(&failingStore);
        ConsentClient failing(failingStore);
        QSignalSpy answered(&failing, &ConsentClient::answered);
        QSignalSpy failed(&failing, &ConsentClient::askFailed);
        const QString name = freshPolicy();
        failing.ask(name);
        QVERIFY(answerWith(0));
        QTRY_COMPARE(failed.count(), 1);
        QCOMPARE(failed[0][0].toString(), name);
        QVERIFY2(failed[0][1].toString().contains("the disk is full"), qPrintable(failed[0][1].toString()));
        QCOMPARE(answered.count(), 0);
    }

    void aChangeMadeByAnotherProcessIsSignalled()
    {
        const QString name = freshPolicy();
        QSignalSpy changed(client.get(), &ConsentClient::decisionChanged);
        const QString file = folder.filePath("decisions.db");
        // The peer is a separate process that has finished by the time execute returns, so the
        // change can be noticed only through the file.
        QCOMPARE(QProcess::execute(CONSENTRY_STORE_PEER_PATH, {"set", file, "Policies/" + name, "Deny"}), 0);
        QTRY_COMPARE(changed.count(), 1);
        QCOMPARE(changed[0], (QList<QVariant>{name, "Deny"}));
        QCOMPARE(client->value(name), QString("Deny"));
        QCOMPARE(QProcess::execute(CONSENTRY_STORE_PEER_PATH, {"remove", file, "Policies/" + name}), 0);
        // Removing the key counts as a change as well and is signalled as "Prompt", the value an
        // undecided policy reads as.
        QTRY_COMPARE(changed.count(), 2);
        QCOMPARE(changed[1], (QList<QVariant>{name, "Prompt"}));
        // Told once each: changes are told in order, so once a later one is
        // here, no repeat of these can still come.
        const QString later = freshPolicy();
        QCOMPARE(QProcess::execute(CONSENTRY_STORE_PEER_PATH, {"set", file, "Policies/" + later, "Allow"}), 0);
        QTRY_COMPARE(changed.count(), 3);
        // A repeated signal for the first policy would have taken this third place or pushed the
        // count past 3.
        QCOMPARE(changed[2], (QList<QVariant>{later, "Allow"}));
    }

    void anAdministratorsValueIsReadAndItsChangesSignalled()
    {
        const QString name = freshPolicy();
        const QString managedFolder = folder.filePath("managed");
        QVERIFY(QDir().mkpath(managedFolder));
        // Owner may write, everyone else may only read and enter. Set explicitly because the
        // folder's permissions would otherwise depend on the umask of whoever runs the test.
        QFile(managedFolder)
            .setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                            QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
        consentry::engine::ManagedPolicies managed(managedFolder.toStdString(),
                                                   consentry::engine::ManagedPolicies::Folder::NamedByHost);
        // The store is given a pointer to a local object, so it has to be taken back with nullptr
        // before this slot returns.
        store->setManagedPolicies(&managed);
        QSignalSpy changed(client.get(), &ConsentClient::decisionChanged);
        QFile file(managedFolder + "/site.json");
        QVERIFY(file.open(QIODevice::WriteOnly));
        // For a policy named "Policy9" the file would read {"Policy9": "Deny"}.
        file.write(QString(R"({"%1": "Deny"})").arg(name).toUtf8());
        // Closed before waiting, so that the content is out of the file's buffer when the host
        // looks at it.
        file.close();
        // Picked up by the running host within seconds.
        QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 1, 10000);
        QCOMPARE(changed[0], (QList<QVariant>{name, "Deny"}));
        QCOMPARE(client->value(name), QString("Deny"));
        // A settings page lists it as the administrator's, with nothing to
        // withdraw.
        consentry::engine::DecisionsModel model(*client);
        QSignalSpy loaded(&model, &consentry::engine::DecisionsModel::loaded);
        // The model fills itself after construction, so its rows are not read until it says they
        // are loaded.
        QVERIFY(loaded.wait(10000));
        // Stays -1 when the policy is not listed, which the check after the loop turns into a
        // failure before the row is used.
        int row = -1;
        for (int i = 0; i < model.rowCount(); ++i) {
            row = model.policyNameAt(i) == name ? i : row;
        }
        QVERIFY(row >= 0);
        const QModelIndex listed = model.index(row, 0);
        QCOMPARE(listed.data(consentry::engine::DecisionsModel::ValueRole).toString(), QString("Deny"));
        QCOMPARE(listed.data(consentry::engine::DecisionsModel::SourceRole).value<ConsentClient::Source>(),
                 ConsentClient::Source::Administrator);
        QVERIFY(!listed.data(consentry::engine::DecisionsModel::WithdrawableRole).toBool());
        // No person decided this, so there is no time of a decision to show.
        QVERIFY(!listed.data(consentry::engine::DecisionsModel::DecidedAtRole).toDateTime().isValid());
        QVERIFY(!model.withdraw(row));
        // Asked, it is answered with the administrator's value; no dialog,
        // no receipt.
        QSignalSpy answered(client.get(), &ConsentClient::answered);
        client->ask(name);
        QTRY_COMPARE(answered.count(), 1);
        QCOMPARE(answered[0], (QList<QVariant>{name, "Deny"}));
        QVERIFY(dialogs->currentDialog() == nullptr);
        std::vector<consentry::engine::ConsentReceipt> found;
        QVERIFY(receipts->history(name.toStdString(), found).ok());
        // Receipts record what a person was asked and answered; an answer taken from the
        // administrator's file leaves none.
        QVERIFY(found.empty());
        // A write of it fails and leaves the store as it was.
        std::string stored;
        // Refused with 1, as through any component that writes by this interface. The reason is
        // kept with the policy's writes and read from there.
        QCOMPARE(store->setValue("Policies/" + name.toStdString(), "Allow", 0), 1);
        QVERIFY(store->writesOf(name.toStdString()).lastFailure.find("administrator") != std::string::npos);
        // Read from the SQLite store beneath: neither the administrator's "Deny" nor the refused
        // "Allow" was written to it. The managed value lies over the stored ones and replaces
        // none.
        QCOMPARE(decisions->getValue("Policies/" + name.toStdString(), stored, 0), 1);
        // The file goes while the host runs: the policy is undecided again.
        QVERIFY(QFile::remove(managedFolder + "/site.json"));
        // Exactly 2, so neither the ask nor the refused write in between was signalled as a
        // change.
        QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 2, 10000);
        QCOMPARE(changed[1], (QList<QVariant>{name, "Prompt"}));
        QCOMPARE(client->value(name), QString("Prompt"));
        // From here on the shared store answers from its own decisions again, and managed can go
        // out of scope.
        store->setManagedPolicies(nullptr);
    }

    void aGrantForThisTimeReadsAllowHereOnlyAndEnds()
    {
        const QString name = freshPolicy();
        store->settings().setPolicySettings(name.toStdString(), ConsentStore::PolicySettings().setOfferOnce());
        QSignalSpy answered(client.get(), &ConsentClient::answered);
        client->ask(name);
        QTRY_VERIFY(dialogs->currentDialog() != nullptr);
        QCOMPARE(testing_host::choiceButtonsOf(*dialogs->currentDialog()).size(), 3);
        QCOMPARE(testing_host::choiceButtonsOf(*dialogs->currentDialog())[2]->text(), QString("Allow this time"));
        QVERIFY(answerWith(2));
        QTRY_COMPARE(answered.count(), 1);
        // Components read exactly Allow; nothing was stored for any other
        // process.
        QCOMPARE(answered[0], (QList<QVariant>{name, "Allow"}));
        QCOMPARE(client->value(name), QString("Allow"));
        const QString file = folder.filePath("decisions.db");
        QCOMPARE(QProcess::execute(CONSENTRY_STORE_PEER_PATH, {"get", file, "Policies/" + name}), 1);
        std::vector<consentry::engine::ConsentReceipt> found;
        QVERIFY(receipts->history(name.toStdString(), found).ok());
        QCOMPARE(found.size(), std::size_t(1));
        QCOMPARE(found[0].event, std::string("given"));
        QCOMPARE(found[0].lifetime, std::string("once"));

        // It ends on its own at the host's limit.
        const QString brief = freshPolicy();
        store->settings().setPolicySettings(brief.toStdString(), ConsentStore::PolicySettings().setOfferOnce());
        store->settings().setOnceLimit(std::chrono::seconds(1));
        client->ask(brief);
        QVERIFY(answerWith(2));
        QTRY_COMPARE(client->value(brief), QString("Allow"));
        QTRY_COMPARE_WITH_TIMEOUT(client->value(brief), QString("Prompt"), 5000);
        store->settings().setOnceLimit(std::chrono::hours(16));
    }

    void aUseIsRecordedOnlyUnderAConsentAndListedByTheUsesModel()
    {
        const QString name = freshPolicy();
        consentry::engine::UsesModel model(*client);
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.setPolicyName(name);
        QSignalSpy written(client.get(), &ConsentClient::usesWritten);
        QCOMPARE(client->recordUse(name, "weekly", "https://stats.example/v1", 10).code(),
                 consentry::engine::Status::Code::NotAllowed);
        // Allowed for this time: the use names that grant's receipt.
        store->settings().setPolicySettings(name.toStdString(), ConsentStore::PolicySettings().setOfferOnce());
        client->ask(name);
        QVERIFY(answerWith(2));
        QTRY_COMPARE(client->value(name), QString("Allow"));
        const QByteArray payload = "{\"opened\": 41}";
        QVERIFY(client->recordUse(name, "weekly", "https://stats.example/v1", payload).ok());
        QTRY_VERIFY(written.count() >= 1);
        QTRY_COMPARE(model.count(), 1);
        std::vector<consentry::engine::ConsentReceipt> found;
        QVERIFY(receipts->history(name.toStdString(), found).ok());
        const QModelIndex row = model.index(0, 0);
        QCOMPARE(row.data(consentry::engine::UsesModel::BasisRole).toString(), QString("this-time"));
        QCOMPARE(row.data(consentry::engine::UsesModel::ReceiptIdRole).toString().toStdString(),
                 found.back().receiptId);
        QCOMPARE(row.data(consentry::engine::UsesModel::BytesRole).toLongLong(), qint64(payload.size()));
        QCOMPARE(row.data(consentry::engine::UsesModel::DestinationRole).toString(),
                 QString("https://stats.example/v1"));
        const std::string sha256 = row.data(consentry::engine::UsesModel::PayloadSha256Role).toString().toStdString();
        std::string kept;
        QVERIFY(client->uses().payload(sha256, kept).ok());
        QCOMPARE(QByteArray::fromStdString(kept), payload);
        QCOMPARE(model.headerData(consentry::engine::UsesModel::DestinationColumn, Qt::Horizontal).toString(),
                 QString("Sent to"));
        // QML reaches the exact bytes by the role's name, as in the others.
        QCOMPARE(model.roleNames().key("raw"), int(consentry::engine::UsesModel::RawRole));
        QCOMPARE(row.data(consentry::engine::UsesModel::RawRole).toMap().value("destination").toByteArray(),
                 row.data(consentry::engine::UsesModel::DestinationRole).toString().toUtf8());
        store->settings().setPolicySettings(name.toStdString(), ConsentStore::PolicySettings());
    }

    void theModelsNamedRolesAreEscapedAndTheStoredBytesHaveARoleOfTheirOwn()
    {
        // A name and an answer whose override would make them read as others.
        const std::string name = "\xe2\x80\xaeRevo" + std::to_string(++policies);
        const std::string answer = "\xe2\x80\xaewolla";
        consentry::engine::ConsentReceipt receipt;
        receipt.policyName = name;
        receipt.answer = answer;
        receipt.method = "console";
        QVERIFY(receipts->record(receipt).ok());
        QVERIFY(decisions->writeValue("Policies/" + name, answer, std::string()).ok());

        consentry::engine::DecisionsModel listed(*client);
        QAbstractItemModelTester listedTester(&listed, QAbstractItemModelTester::FailureReportingMode::QtTest);
        const auto rowOf = [&] {
            for (int row = 0; row < listed.rowCount(); ++row) {
                if (listed.index(row, 0).data(DecisionsModel::RawRole).toMap().value("policyName").toByteArray() ==
                    QByteArray::fromStdString(name)) {
                    return row;
                }
            }
            return -1;
        };
        QTRY_VERIFY_WITH_TIMEOUT(rowOf() >= 0, 10000);
        const QModelIndex decision = listed.index(rowOf(), 0);
        const QString shownName = QString("\\u{202E}Revo%1").arg(policies);
        QCOMPARE(decision.data(DecisionsModel::PolicyNameRole).toString(), shownName);
        QCOMPARE(decision.data(DecisionsModel::ValueRole).toString(), QString("\\u{202E}wolla"));
        QCOMPARE(decision.data(DecisionsModel::RawRole).toMap().value("value").toByteArray(),
                 QByteArray::fromStdString(answer));

        consentry::engine::ReceiptsModel history(*client);
        QAbstractItemModelTester historyTester(&history, QAbstractItemModelTester::FailureReportingMode::QtTest);
        history.setPolicyName(QString::fromStdString(name));
        QTRY_COMPARE_WITH_TIMEOUT(history.count(), 1, 10000);
        const QModelIndex made = history.index(0, 0);
        QCOMPARE(made.data(ReceiptsModel::PolicyNameRole).toString(), shownName);
        QCOMPARE(made.data(ReceiptsModel::AnswerRole).toString(), QString("\\u{202E}wolla"));
        const QVariantMap raw = made.data(ReceiptsModel::RawRole).toMap();
        QCOMPARE(raw.value("policyName").toByteArray(), QByteArray::fromStdString(name));
        QCOMPARE(raw.value("answer").toByteArray(), QByteArray::fromStdString(answer));
        QVERIFY(history.roleNames().values().contains("raw"));
        QVERIFY(decisions->removeValue("Policies/" + name).ok());
    }

    void aGrantForThisTimeAnswersTheHostsOwnAllowValue()
    {
        const QString name = freshPolicy();
        QVERIFY(store->settings().setChoices({"Yes", "No"}).ok());
        // The grant's own choice is told apart from every choice of the
        // host's, so none may equal it; a refused list changes nothing.
        QCOMPARE(store->settings().setChoices({"Yes", consentry::engine::onceChoice}).code(), Status::Code::Invalid);
        QCOMPARE(store->settings().choices(), (std::vector<std::string>{"Yes", "No"}));
        store->settings().setPolicySettings(name.toStdString(), ConsentStore::PolicySettings().setOfferOnce());
        QSignalSpy answered(client.get(), &ConsentClient::answered);
        client->ask(name);
        QTRY_VERIFY(dialogs->currentDialog() != nullptr);
        QCOMPARE(testing_host::choiceButtonsOf(*dialogs->currentDialog()).size(), 3);
        QVERIFY(answerWith(2));
        QTRY_COMPARE(answered.count(), 1);
        QCOMPARE(answered[0], (QList<QVariant>{name, "Yes"}));
        QCOMPARE(client->value(name), QString("Yes"));
        QCOMPARE(client->source(name), ConsentClient::Source::ThisTime);
        std::vector<consentry::engine::ConsentReceipt> found;
        QVERIFY(receipts->history(name.toStdString(), found).ok());
        QCOMPARE(found.size(), std::size_t(1));
        QCOMPARE(found[0].answer, std::string("Yes"));
        QCOMPARE(found[0].lifetime, std::string("once"));
        QVERIFY(store->settings().setChoices({"Allow", "Deny"}).ok());
    }

    void aDecisionPastItsValidityOrOnAChangedTextIsUndecided()
    {
        const QString lasting = freshPolicy();
        const QString brief = freshPolicy();
        const QString textBound = freshPolicy();
        store->settings().setPolicySettings(brief.toStdString(),
                                            ConsentStore::PolicySettings().setValidity(std::chrono::seconds(2)));
        store->settings().setPolicySettings(textBound.toStdString(),
                                            ConsentStore::PolicySettings().setReconsentOnChange());
        for (const QString& name : {lasting, brief, textBound}) {
            client->ask(name);
            QVERIFY(answerWith(0));
            QTRY_COMPARE(client->value(name), QString("Allow"));
        }
        writeText(lasting, "May we, and more?\n");
        writeText(textBound, "May we, and more?\n");
        // Two seconds crossed: the brief one expires; a changed text ends
        // only the decision whose host asked for re-consent.
        QTRY_COMPARE_WITH_TIMEOUT(client->value(brief), QString("Prompt"), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(client->value(textBound), QString("Prompt"), 5000);
        QCOMPARE(client->value(lasting), QString("Allow"));
        const auto lastEvent = [&](const QString& name) {
            std::vector<consentry::engine::ConsentReceipt> found;
            receipts->history(name.toStdString(), found);
            return found.empty() ? std::string() : found.back().event + "/" + found.back().method;
        };
        // Read on the GUI thread, which records nothing itself: the client's
        // worker records each expiry.
        QTRY_COMPARE(lastEvent(brief), std::string("expired/validity"));
        QTRY_COMPARE(lastEvent(textBound), std::string("expired/text-changed"));
        QCOMPARE(lastEvent(lasting), std::string("given/dialog"));
    }

    void theBlockingCallRefusesTheGuiThread()
    {
        const QString name = freshPolicy();
        consentry::engine::Status status;
        // With the longest possible timeout, a call that started to wait here would block the
        // thread that has to show the dialog. The refusal must come first. The returned "Prompt"
        // looks like an ordinary undecided policy, so the status is what tells the two apart.
        QCOMPARE(client->askAndWait(name, std::chrono::milliseconds::max(), &status), QString("Prompt"));
        QCOMPARE(status.code(), consentry::engine::Status::Code::WrongThread);
        // Nothing was sent: a request that another ask makes now is the
        // only one the dialog shows.
        QSignalSpy answered(client.get(), &ConsentClient::answered);
        client->ask(name);
        QVERIFY(answerWith(0));
        QTRY_COMPARE(answered.count(), 1);
    }

    void theBlockingCallReturnsTheStoredAnswerOnAnotherThread()
    {
        const QString name = freshPolicy();
        // The launch policy is given because a deferred call would run inside get(), on the GUI
        // thread, and be refused.
        auto answer = std::async(std::launch::async, [&] { return client->askAndWait(name); });
        QVERIFY(answerWith(1));
        // get() stops this thread's event loop, so after the dialog has closed the waiting call
        // must be able to finish without it.
        QCOMPARE(answer.get(), QString("Deny"));
    }

    void theClientsEndFreesItsBlockedCallers()
    {
        const QString name = freshPolicy();
        auto leaving = std::make_unique<ConsentClient>(*store);
        auto answer = std::async(std::launch::async, [&] { return leaving->askAndWait(name); });
        // An open dialog shows that the call on the other thread has sent its request, so the
        // client is destroyed with that request unanswered.
        QTRY_VERIFY(dialogs->currentDialog() != nullptr);
        // Destroyed while its caller waits for a person who has not answered.
        std::thread destroyer([&] { leaving.reset(); });
        // The answer is awaited before the destroying thread is joined: it is the client's end
        // that has to release the caller, with "Prompt" since nobody decided.
        QCOMPARE(answer.get(), QString("Prompt"));
        destroyer.join();
        // The request outlives the client that made it. Its dialog is dismissed here so that the
        // next slot does not find it open.
        QTest::keyClick(dialogs->currentDialog(), Qt::Key_Escape);
        QTRY_VERIFY(dialogs->currentDialog() == nullptr);
    }

    void afterThreeDismissalsOnlyThePersonsOwnAskShowsTheDialog()
    {
        const QString name = freshPolicy();
        QSignalSpy answered(client.get(), &ConsentClient::answered);
        for (int i = 0; i < 3; ++i) {
            client->ask(name);
            QTRY_VERIFY2(dialogs->currentDialog() != nullptr, qPrintable(QString("dismissal %1").arg(i)));
            QTest::keyClick(dialogs->currentDialog(), Qt::Key_Escape);
            // Its answer in before the next ask (one awaited is not asked twice).
            QTRY_COMPARE(answered.count(), i + 1);
        }
        // The application's own ask: answered undecided, no dialog.
        client->ask(name);
        QTRY_COMPARE(answered.count(), 4);
        QCOMPARE(answered.last(), (QList<QVariant>{name, "Prompt"}));
        QVERIFY(dialogs->currentDialog() == nullptr);
        QCOMPARE(store->asking().suppressedRequests(name.toStdString()), 1);
        // The person's: asked, and decided.
        client->askForPerson(name);
        QVERIFY(answerWith(0));
        QTRY_COMPARE(client->value(name), QString("Allow"));
    }

    void policiesWithTextsListsEveryTextOfTheLanguage()
    {
        // A text in a subfolder, to show that the folder is part of the listed name and that the
        // ".msg" ending is not.
        writeText("Network/Proxy", "Use a proxy?");
        const QStringList names = client->policiesWithTexts();
        QVERIFY(names.contains("Network/Proxy"));
        // Written by the first slot that called freshPolicy, so this check relies on the earlier
        // slots having run.
        QVERIFY(names.contains("Policy1"));
        // Sorting a copy and comparing it shows that the list already came in QStringList's own
        // order.
        QStringList sorted = names;
        sorted.sort();
        QCOMPARE(names, sorted);
    }

    void runTimeSettingsAreAnsweredButNeverStored()
    {
        std::string value;
        QCOMPARE(store->getValue("Directories/DataPath", value, 0), 0);
        QCOMPARE(value, folder.path().toStdString() + "/");
        QCOMPARE(store->setValue("Directories/DataPath", "/elsewhere/", 0), 1);
        QCOMPARE(store->setValue("Locale/Language", "de", 0), 1);
        QCOMPARE(store->settings().language(), std::string("en"));
        std::vector<std::pair<std::string, std::string>> everything;
        QVERIFY(decisions->readPrefix("", everything).ok());
        // Decisions, the counts of requests not asked and the policy
        // settings the person's tools read them by: no run-time setting.
        const std::string suppressed = consentry::engine::ConsentAsking::suppressedRequestsKey(std::string());
        for (const auto& [key, stored] : everything) {
            QVERIFY2(key.rfind("Policies/", 0) == 0 || key.rfind(suppressed, 0) == 0 ||
                         key == consentry::engine::keptSettingsKey,
                     key.c_str());
            QVERIFY2(stored.find("elsewhere") == std::string::npos, stored.c_str());
        }
    }
};

// Supplies main() with the application object that the dialogs need. The moc output is included
// below because this class declares Q_OBJECT in a source file and not in a header.
QTEST_MAIN(ClientTest)
#include "ClientTest.moc"
