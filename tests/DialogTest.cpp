// The consent dialog, driven as a person drives it: the exact text, one
// button per choice, Esc and closing for "undecided", Enter deciding
// nothing, requests one after the other, and every answer stored with its
// receipt. Runs on Qt's offscreen platform.
#include <QApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include "ConsentDialog.h"
#include "consentry/sqlitestore/ConsentReceipts.h"
#include "Consentry.h"
#include "DialogUserInterface.h"
#include "consentry/hostkit/HostKit.h"
#include "consentry/sqlitestore/SqliteConfigurationManager.h"
#include "consentry/hostkit/ThreadPoolDispatcher.h"

namespace {

const std::vector<std::string> choices{"Allow", "Deny"};

ConsentLabels germanLabels()
{
    ConsentLabels labels;
    labels.choiceLabels = {{"Allow", "Zulassen"}, {"Deny", "Ablehnen"}};
    return labels;
}

}  // namespace

class DialogTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir folder;
    std::unique_ptr<sqlitestore::SqliteConfigurationManager> store;
    std::unique_ptr<sqlitestore::ConsentReceipts> receipts;
    std::unique_ptr<hostkit::ScopedConfigurationManager> install;
    std::unique_ptr<DialogUserInterface> userInterface;
    int policies = 0;

    // A fresh policy with `text` as its consent text, asked for through the
    // service; the dialog it leads to.
    ConsentDialog* ask(const QByteArray& text, std::string& name)
    {
        name = "Policy" + std::to_string(++policies);
        writeText(name, text);
        Consentry::getInstance()->requestPolicyValue(name);
        if (!QTest::qWaitFor([&] { return userInterface->currentDialog() != nullptr; }, 10000)) {
            return nullptr;
        }
        return userInterface->currentDialog();
    }

    void writeText(const std::string& name, const QByteArray& text)
    {
        QFile file(folder.filePath(QString::fromStdString("locale/en/" + name + ".msg")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(text);
    }

    std::string stored(const std::string& name)
    {
        std::string value = "Prompt";
        store->getValue("Policies/" + name, value, 0);
        return value;
    }

    std::vector<sqlitestore::ConsentReceipt> receiptsOf(const std::string& name)
    {
        std::vector<sqlitestore::ConsentReceipt> found;
        receipts->history(name, found);
        return found;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(folder.isValid());
        QVERIFY(QDir(folder.path()).mkpath("locale/en"));
        store = std::make_unique<sqlitestore::SqliteConfigurationManager>(
            folder.filePath("decisions.db").toStdString(), sqlitestore::SqliteConfigurationManager::Access::ReadWrite);
        store->setValue("Directories/DataPath", folder.path().toStdString() + "/", 0);
        store->setValue("Locale/Language", "en", 0);
        install = std::make_unique<hostkit::ScopedConfigurationManager>(store.get());
        receipts = std::make_unique<sqlitestore::ConsentReceipts>(*store, "dialog-test", "1");
        userInterface = std::make_unique<DialogUserInterface>(
            choices, germanLabels(), *receipts, "en", [](const std::string& reason) {
                QFAIL(("a receipt was not recorded: " + reason).c_str());
            });
    }

    void cleanupTestCase()
    {
        hostkit::defaultDispatcher().stop();
        userInterface.reset();
    }

    void showsTheTextExactlyAsPlainText_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("shown");
        QTest::newRow("non-ASCII") << QByteArray("Daten über Nutzung – ja?\n") << QString("Daten über Nutzung – ja?\n");
        QTest::newRow("invalid UTF-8") << QByteArray("a\xff" "b\xc0\n") << (QString("a") + QChar(0xfffd) + "b" + QChar(0xfffd) + "\n");
        QTest::newRow("markup") << QByteArray("<b>bold</b> <img src=x.png> <a href=\"https://x\">link</a>")
                                << QString("<b>bold</b> <img src=x.png> <a href=\"https://x\">link</a>");
    }

    void showsTheTextExactlyAsPlainText()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, shown);
        std::string name;
        ConsentDialog* dialog = ask(bytes, name);
        QVERIFY(dialog);
        QCOMPARE(dialog->textView()->toPlainText(), shown);
        QVERIFY(dialog->textView()->isReadOnly());
        QCOMPARE(dialog->choiceButtons().size(), std::size_t(2));
        QCOMPARE(dialog->choiceButtons()[0]->text(), QString("Zulassen"));
        QCOMPARE(dialog->choiceButtons()[1]->text(), QString("Ablehnen"));
        // Nothing is preselected: the focus is on the text.
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(dialog->textView()));
        QTest::keyClick(dialog, Qt::Key_Escape);
        QTRY_VERIFY(userInterface->currentDialog() == nullptr);
    }

    void eachChoiceStoresItsValueWithItsReceipt_data()
    {
        QTest::addColumn<int>("button");
        QTest::addColumn<QString>("value");
        QTest::newRow("Zulassen") << 0 << QString("Allow");
        QTest::newRow("Ablehnen") << 1 << QString("Deny");
    }

    void eachChoiceStoresItsValueWithItsReceipt()
    {
        QFETCH(int, button);
        QFETCH(QString, value);
        const QByteArray text("Darf ich?\n\0after the NUL", 24);
        std::string name;
        ConsentDialog* dialog = ask(text, name);
        QVERIFY(dialog);
        QTest::mouseClick(dialog->choiceButtons()[static_cast<std::size_t>(button)], Qt::LeftButton);
        QTRY_COMPARE(stored(name), value.toStdString());
        const auto found = receiptsOf(name);
        QCOMPARE(found.size(), std::size_t(1));
        QCOMPARE(found[0].answer, value.toStdString());
        QCOMPARE(found[0].method, std::string("dialog"));
        QCOMPARE(found[0].choices, choices);
        // The hash of the bytes the person was shown: up to the first NUL.
        QCOMPARE(found[0].textSha256,
                 QCryptographicHash::hash(text.left(text.indexOf('\0')), QCryptographicHash::Sha256).toHex().toStdString());
    }

    void escapeAndClosingLeaveThePolicyUndecided_data()
    {
        QTest::addColumn<bool>("byEscape");
        QTest::newRow("Esc") << true;
        QTest::newRow("window closed") << false;
    }

    void escapeAndClosingLeaveThePolicyUndecided()
    {
        QFETCH(bool, byEscape);
        std::string name;
        ConsentDialog* dialog = ask("May we?\n", name);
        QVERIFY(dialog);
        if (byEscape) {
            QTest::keyClick(dialog, Qt::Key_Escape);
        } else {
            dialog->close();
        }
        QTRY_COMPARE(receiptsOf(name).size(), std::size_t(1));
        QCOMPARE(receiptsOf(name)[0].answer, std::string("Prompt"));
        QCOMPARE(stored(name), std::string("Prompt"));
        // Undecided, so the next request asks again.
        dialog = ask("May we?\n", name);
        QVERIFY(dialog);
        QTest::keyClick(dialog, Qt::Key_Escape);
        QTRY_VERIFY(userInterface->currentDialog() == nullptr);
    }

    void enterAloneDecidesNothingAndTabReachesEveryButton()
    {
        std::string name;
        ConsentDialog* dialog = ask("May we?\n", name);
        QVERIFY(dialog);
        QTest::keyClick(dialog, Qt::Key_Return);
        QTest::keyClick(dialog, Qt::Key_Enter);
        std::set<QWidget*> reached;
        for (int i = 0; i < 6; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            reached.insert(QApplication::focusWidget());
            // Enter on a focused button decides nothing either.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        }
        for (QPushButton* button : dialog->choiceButtons()) {
            QVERIFY(reached.count(button) == 1);
        }
        QTest::qWait(100);
        QCOMPARE(userInterface->currentDialog(), dialog);
        QVERIFY(receiptsOf(name).empty());
        // Space on the focused button is the keyboard's way to choose.
        while (QApplication::focusWidget() != dialog->choiceButtons()[1]) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        }
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        QTRY_COMPARE(stored(name), std::string("Deny"));
    }

    void twoRequestsAreShownOneAfterTheOther()
    {
        writeText("First", "The first.\n");
        writeText("Second", "The second.\n");
        Consentry::getInstance()->requestPolicyValue("First");
        Consentry::getInstance()->requestPolicyValue("Second");
        QTRY_VERIFY(userInterface->currentDialog() != nullptr);
        ConsentDialog* first = userInterface->currentDialog();
        QCOMPARE(first->textView()->toPlainText(), QString("The first.\n"));
        QTest::qWait(100);
        QCOMPARE(userInterface->currentDialog(), first);
        QTest::mouseClick(first->choiceButtons()[0], Qt::LeftButton);
        QTRY_VERIFY(userInterface->currentDialog() != nullptr && userInterface->currentDialog() != first);
        QCOMPARE(userInterface->currentDialog()->textView()->toPlainText(), QString("The second.\n"));
        QTest::mouseClick(userInterface->currentDialog()->choiceButtons()[1], Qt::LeftButton);
        QTRY_COMPARE(stored("Second"), std::string("Deny"));
        QCOMPARE(stored("First"), std::string("Allow"));
    }

    // The picture in the README: CONSENTRY_DIALOG_PICTURE=FILE.png.
    void picture()
    {
        QFile sample(QFINDTESTDATA("../examples/messages/locale/en/UsageStatistics.msg"));
        QVERIFY(sample.open(QIODevice::ReadOnly));
        ConsentLabels labels;
        labels.dialogTitle = "Consent: {policy}";
        ConsentDialog dialog("UsageStatistics", sample.readAll().toStdString(), choices, labels);
        dialog.resize(560, 330);
        dialog.show();
        const QPixmap picture = dialog.grab();
        QVERIFY(!picture.isNull());
        const QByteArray path = qgetenv("CONSENTRY_DIALOG_PICTURE");
        if (!path.isEmpty()) {
            QVERIFY(picture.save(QString::fromLocal8Bit(path)));
        }
    }
};

QTEST_MAIN(DialogTest)
#include "DialogTest.moc"
