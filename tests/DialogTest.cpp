// The consent dialog, driven as a person drives it: the exact text, read as
// a heading and a body, one button per choice that keeps its label however
// many there are, Esc and closing for "undecided", Enter deciding nothing,
// requests one after the other, and every answer stored with its receipt.
// Runs on Qt's offscreen platform.
#include <mutex>
#include "OpenStore.h"

#include <sqlite3.h>
#include <functional>
#include <memory>

#include <QAccessible>
#include <QApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QLabel>
#include <QProgressDialog>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QWindow>
#include <QtTest>

#include "BusHelpers.h"
#include "Consentry.h"
#include "PolicyEntityPayload.h"
#include "WidgetParts.h"
#include "consentry/engine/ConsentReceipts.h"
#include "consentry/engine/ConsentStore.h"
#include "consentry/hostkit/HostKit.h"
#include "consentry/hostkit/ThreadPoolDispatcher.h"
#include "consentry/sqlitestore/SqliteConfigurationManager.h"
#include "consentry/widgets/ConsentDialog.h"
#include "consentry/widgets/DialogUserInterface.h"

using consentry::engine::ConsentLabels;
using consentry::widgets::ConsentDialog;
using consentry::widgets::DialogUserInterface;

namespace {

const std::vector<std::string> choices{"Allow", "Deny"};

// Every line of the button's text fits inside the button.
bool labelFits(const QPushButton* button)
{
    const int room = button->width() - 8;
    for (const QString& line : button->text().split('\n')) {
        if (button->fontMetrics().horizontalAdvance(line) > room) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Takes the answers sent back to "target://Test/Asker".
class AnswerSink : public consentry::SubscribedSink {
public:
    void onMessage(boost::shared_ptr<LocalMessage> message) override
    {
        const auto payload = boost::dynamic_pointer_cast<PolicyEntityPayload>(message->getPayload());
        if (payload) {
            std::lock_guard<std::mutex> lock(mutex);
            received.append(QString::fromStdString(payload->getPolicyValue()));
        }
    }
    QStringList answers()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }

private:
    std::mutex mutex;
    QStringList received;
    consentry::ScopedSubscription subscription{*this, "target://Test/Asker"};
};

class DialogTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir folder;
    std::unique_ptr<consentry::sqlitestore::SqliteConfigurationManager> store;
    std::unique_ptr<consentry::engine::ConsentReceipts> receipts;
    std::unique_ptr<consentry::engine::ConsentStore> consentStore;
    std::unique_ptr<consentry::hostkit::ScopedConfigurationManager> install;
    std::unique_ptr<DialogUserInterface> userInterface;
    QStringList failures;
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
        QFile file(folder.filePath(QString::fromStdString("locale/de/" + name + ".msg")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(text);
    }

    std::string stored(const std::string& name)
    {
        std::string value = "Prompt";
        store->getValue("Policies/" + name, value, 0);
        return value;
    }

    std::vector<consentry::engine::ConsentReceipt> receiptsOf(const std::string& name)
    {
        std::vector<consentry::engine::ConsentReceipt> found;
        receipts->history(name, found);
        return found;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(folder.isValid());
        QVERIFY(QDir(folder.path()).mkpath("locale/de"));
        QFile labels(folder.filePath("locale/de/labels.strings"));
        QVERIFY(labels.open(QIODevice::WriteOnly));
        labels.write(
            "choice.Allow=Zulassen\nchoice.Deny=Ablehnen\ndialog-title={application}: Einwilligung für {policy}\n"
            "recording=Ihre Antwort wird gespeichert …\n");
        labels.close();
        QApplication::setApplicationDisplayName("Dialog test");
        store = testing_host::openStore(folder.filePath("decisions.db").toStdString(),
                                        consentry::sqlitestore::SqliteConfigurationManager::Access::ReadWrite);
        receipts = std::make_unique<consentry::engine::ConsentReceipts>(store->ledger(), "dialog-test", "1");
        consentStore = std::make_unique<consentry::engine::ConsentStore>(*store, *receipts);
        consentStore->settings().setDataDirectory(folder.path().toStdString());
        consentStore->settings().setLanguage("de");
        install = std::make_unique<consentry::hostkit::ScopedConfigurationManager>(consentStore.get());
        userInterface = std::make_unique<DialogUserInterface>(*consentStore, *receipts);
        connect(userInterface.get(), &DialogUserInterface::requestFailed, this,
                [this](const QString&, const QString& message) { failures.append(message); });
    }

    // A test that expects a failure takes it out of the list.
    void cleanup()
    {
        // A test that stopped half-way leaves no question for the next one.
        (void)QTest::qWaitFor(
            [this] {
                if (userInterface->currentDialog() != nullptr) {
                    userInterface->currentDialog()->reject();
                }
                return userInterface->pendingRequests() == 0;
            },
            10000);
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join("; ")));
        failures.clear();
    }

    void cleanupTestCase()
    {
        consentry::hostkit::defaultDispatcher().stop();
        userInterface.reset();
    }

    void showsTheTextExactlyAsPlainText_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("drawn");
        QTest::newRow("non-ASCII") << QByteArray("Daten über Nutzung – ja?\n") << QString("Daten über Nutzung – ja?\n")
                                   << QString("Daten über Nutzung – ja?");
        // Drawn as the console writes them: the bytes, not a guess.
        QTest::newRow("invalid UTF-8") << QByteArray(
                                              "a\xff"
                                              "b\xc0\n")
                                       << (QString("a") + QChar(0xfffd) + "b" + QChar(0xfffd) + "\n")
                                       << QString("a\\xffb\\xc0");
        QTest::newRow("markup") << QByteArray("<b>bold</b> <img src=x.png> <a href=\"https://x\">link</a>")
                                << QString("<b>bold</b> <img src=x.png> <a href=\"https://x\">link</a>")
                                << QString("<b>bold</b> <img src=x.png> <a href=\"https://x\">link</a>");
    }

    void showsTheTextExactlyAsPlainText()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, shown);
        QFETCH(QString, drawn);
        std::string name;
        ConsentDialog* dialog = ask(bytes, name);
        QVERIFY(dialog);
        QCOMPARE(dialog->consentText(), shown);
        // One paragraph: no heading, the whole text as the body.
        QVERIFY(testing_host::partOf<QTextEdit>(*dialog, "heading")->isHidden());
        QCOMPARE(testing_host::partOf<QTextEdit>(*dialog, "body")->toPlainText(), drawn);
        QVERIFY(!testing_host::partOf<QTextEdit>(*dialog, "body")->acceptRichText());
        // Selectable, but not an editor: no caret.
        QCOMPARE(testing_host::partOf<QTextEdit>(*dialog, "body")->textInteractionFlags(), Qt::TextSelectableByMouse);
        QVERIFY(testing_host::partOf<QTextEdit>(*dialog, "body")->isReadOnly());
        QCOMPARE(dialog->windowTitle(), QString::fromStdString("Dialog test: Einwilligung für " + name));
        QCOMPARE(testing_host::choiceButtonsOf(*dialog).size(), std::size_t(2));
        QCOMPARE(testing_host::choiceButtonsOf(*dialog)[0]->text(), QString("Zulassen"));
        QCOMPARE(testing_host::choiceButtonsOf(*dialog)[1]->text(), QString("Ablehnen"));
        // Nothing is preselected: the focus is on the text.
        QCOMPARE(QApplication::focusWidget(),
                 static_cast<QWidget*>(testing_host::partOf<QScrollArea>(*dialog, "consentText")));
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
        QTest::mouseClick(testing_host::choiceButtonsOf(*dialog)[static_cast<std::size_t>(button)], Qt::LeftButton);
        QTRY_COMPARE(stored(name), value.toStdString());
        const auto found = receiptsOf(name);
        QCOMPARE(found.size(), std::size_t(1));
        QCOMPARE(found[0].answer, value.toStdString());
        QCOMPARE(found[0].method, std::string("dialog"));
        QCOMPARE(found[0].event, std::string(value == "Allow" ? "given" : "refused"));
        QCOMPARE(found[0].actor, std::string("person"));
        QCOMPARE(found[0].choices, choices);
        // What was shown is kept, byte for byte.
        std::string kept;
        QVERIFY(receipts->text(found[0].textSha256, kept).ok());
        QCOMPARE(kept, std::string("Darf ich?\n"));
        // The hash of the bytes the person was shown: up to the first NUL.
        QCOMPARE(
            found[0].textSha256,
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
        QCOMPARE(receiptsOf(name)[0].event, std::string("dismissed"));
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
        for (QPushButton* button : testing_host::choiceButtonsOf(*dialog)) {
            QVERIFY(reached.count(button) == 1);
        }
        // Key events are delivered as they are sent: had one decided, the
        // dialog would be gone by now.
        QCoreApplication::processEvents();
        QCOMPARE(userInterface->currentDialog(), dialog);
        QVERIFY(receiptsOf(name).empty());
        // Space on the focused button is the keyboard's way to choose.
        while (QApplication::focusWidget() != testing_host::choiceButtonsOf(*dialog)[1]) {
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
        // The pool's workers may deliver the two in either order; each is
        // shown alone, and the other waits for it.
        ConsentDialog* first = userInterface->currentDialog();
        const QString firstText = first->consentText();
        QVERIFY(firstText == QString("The first.\n") || firstText == QString("The second.\n"));
        const QString secondText = firstText == QString("The first.\n") ? "The second.\n" : "The first.\n";
        QTRY_COMPARE(userInterface->waitingRequests(), 1);
        QCOMPARE(userInterface->currentDialog(), first);
        QTest::mouseClick(testing_host::choiceButtonsOf(*first)[0], Qt::LeftButton);
        // The next dialog may take the first one's address: told apart by text.
        QTRY_VERIFY(userInterface->currentDialog() != nullptr &&
                    userInterface->currentDialog()->consentText() == secondText);
        QTest::mouseClick(testing_host::choiceButtonsOf(*userInterface->currentDialog())[1], Qt::LeftButton);
        const std::string firstName = firstText == QString("The first.\n") ? "First" : "Second";
        const std::string secondName = firstName == "First" ? "Second" : "First";
        QTRY_COMPARE(stored(secondName), std::string("Deny"));
        QCOMPARE(stored(firstName), std::string("Allow"));
    }

    void aTextWithNothingToReadIsShownToNobody_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("white space") << QByteArray(" \n\t\r\n");
        QTest::newRow("not UTF-8") << QByteArray("\xff\xfe\xc0");
    }

    void aTextWithNothingToReadIsShownToNobody()
    {
        QFETCH(QByteArray, bytes);
        const std::string name = "Blank" + std::to_string(++policies);
        writeText(name, bytes);
        QSignalSpy failed(userInterface.get(), &DialogUserInterface::requestFailed);
        Consentry::getInstance()->requestPolicyValue(name);
        QTRY_COMPARE(failed.count(), 1);
        QVERIFY(failed[0][1].toString().contains("nothing readable"));
        failures.clear();
        QVERIFY(userInterface->currentDialog() == nullptr);
        QVERIFY(receiptsOf(name).empty());
        // Answered undecided, so a later request may ask again.
        QTRY_COMPARE(stored(name), std::string("Prompt"));
    }

    void theWindowStaysResponsiveWhileTheReceiptWaitsForTheStore()
    {
        std::string name;
        ConsentDialog* dialog = ask("May we?\n", name);
        QVERIFY(dialog);
        // Another connection holds the database: the receipt must wait.
        sqlite3* other = nullptr;
        QCOMPARE(sqlite3_open(folder.filePath("decisions.db").toUtf8().constData(), &other), SQLITE_OK);
        // The store's own watchers read the file now and then: the lock is
        // had once their read is done.
        sqlite3_busy_timeout(other, 10000);
        QCOMPARE(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        QTest::mouseClick(testing_host::choiceButtonsOf(*dialog)[0], Qt::LeftButton);
        // The event loop goes on, and the person is told, in German, why.
        QTRY_VERIFY(testing_host::windowNamed("recordingIndicator") != nullptr);
        auto* indicator = qobject_cast<QProgressDialog*>(testing_host::windowNamed("recordingIndicator"));
        QVERIFY(indicator);
        QCOMPARE(indicator->labelText(), QString("Ihre Antwort wird gespeichert …"));
        // A screen reader is told too: the wait has the focus, and its name.
        QCOMPARE(indicator->accessibleName(), QString("Ihre Antwort wird gespeichert …"));
        QTRY_VERIFY(QApplication::focusWidget() != nullptr &&
                    (QApplication::focusWidget() == indicator || indicator->isAncestorOf(QApplication::focusWidget())));
        // (The store is not read here: it waits for the same lock.)
        QCOMPARE(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(other);
        QTRY_COMPARE(stored(name), std::string("Allow"));
        QTRY_VERIFY(testing_host::windowNamed("recordingIndicator") == nullptr);
        QCOMPARE(receiptsOf(name).size(), std::size_t(1));
    }

    // A request for a decided policy (the service may have found the file
    // locked) is answered from the store: no dialog, no receipt.
    void aDecidedPolicyIsAnsweredWithoutAsking()
    {
        const std::string name = "Decided" + std::to_string(++policies);
        writeText(name, "May we?\n");
        QCOMPARE(store->setValue("Policies/" + name, "Deny", 0), 0);
        const auto request = consentry::makeMessage(
            consentry::protocol::consentRequest, "target://Test/Asker", consentry::protocol::userInterfaceTopic,
            boost::shared_ptr<ISerializable>(new PolicyEntityPayload(name, "May we?\n", "")));
        AnswerSink asker;
        QCOMPARE(MessageDispatcher::getInstance()->post(request), 0);
        // Answered with the stored value, and no dialog was shown for it.
        QTRY_COMPARE(asker.answers(), (QStringList{"Deny"}));
        QVERIFY(userInterface->currentDialog() == nullptr);
        QVERIFY(receiptsOf(name).empty());
        QCOMPARE(stored(name), std::string("Deny"));
    }

    // A right-to-left language lays the question out right to left: the
    // first choice on the right, and Tab from the text reaches it first. The
    // SDK's texts come from its translation into the language (here a test
    // one), the choices' labels from the host, all in that language.
    void aRightToLeftLanguageMirrorsTheChoices()
    {
        QVERIFY(QDir(folder.path()).mkpath("locale/he"));
        QFile labels(folder.filePath("locale/he/labels.strings"));
        QVERIFY(labels.open(QIODevice::WriteOnly));
        labels.write(
            "choice.Allow=\xd7\x9c\xd7\x90\xd7\xa4\xd7\xa9\xd7\xa8\n"   // "to allow"
            "choice.Deny=\xd7\x9c\xd7\x93\xd7\x97\xd7\x95\xd7\xaa\n");  // "to refuse"
        labels.close();
        consentStore->settings().setLanguage("he");
        consentStore->settings().setTranslationsDirectory(CONSENTRY_TEST_TRANSLATIONS);
        const std::string name = "Mirrored" + std::to_string(++policies);
        QFile file(folder.filePath(QString::fromStdString("locale/he/" + name + ".msg")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("\xd7\x94\xd7\x90\xd7\x9d?\n");  // "Whether?" in Hebrew
        file.close();
        Consentry::getInstance()->requestPolicyValue(name);
        QTRY_VERIFY(userInterface->currentDialog() != nullptr);
        ConsentDialog* dialog = userInterface->currentDialog();
        consentStore->settings().setLanguage("de");
        consentStore->settings().setTranslationsDirectory("");
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        QCOMPARE(dialog->layoutDirection(), Qt::RightToLeft);
        QCOMPARE(dialog->windowTitle(), QString::fromUtf8("\xd7\x94\xd7\xa1\xd7\x9b\xd7\x9e\xd7\x94 "
                                                          "\xd7\xa2\xd7\x91\xd7\x95\xd7\xa8 ") +
                                            QString::fromStdString(name));
        const auto buttons = testing_host::choiceButtonsOf(*dialog);
        QCOMPARE(buttons[0]->text(), QString::fromUtf8("\xd7\x9c\xd7\x90\xd7\xa4\xd7\xa9\xd7\xa8"));
        QVERIFY(buttons[0]->accessibleDescription().startsWith(QString::fromUtf8("\xd7\xa2\xd7\x95\xd7\xa0\xd7\x94")));
        QVERIFY(buttons[0]->mapTo(dialog, QPoint()).x() > buttons[1]->mapTo(dialog, QPoint()).x());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(buttons[0]));
        QTest::keyClick(dialog, Qt::Key_Escape);
        QTRY_VERIFY(userInterface->currentDialog() == nullptr);
    }

    // Given the host's window, the question is transient for it and centred
    // on it; closing that window dismisses the question (with its receipt),
    // so that the application can end.
    void theHostsWindowHoldsTheQuestionAndClosingItDismissesIt()
    {
        QWidget window;
        // Within the screen, so that centring the question needs no clamping.
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        window.setGeometry(
            screen.adjusted(screen.width() / 20, screen.height() / 20, -screen.width() / 20, -screen.height() / 20));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        userInterface->setParentWindow(&window);
        std::string name;
        ConsentDialog* dialog = ask("May we?\n", name);
        QVERIFY(dialog);
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        QCOMPARE(dialog->parentWidget(), &window);
        QCOMPARE(dialog->windowHandle()->transientParent(), window.windowHandle());
        // Modeless: the window stays the person's to use, and to close.
        QCOMPARE(dialog->windowModality(), Qt::NonModal);
        QVERIFY(QGuiApplication::modalWindow() == nullptr);
        const QPoint offCentre = dialog->frameGeometry().center() - window.frameGeometry().center();
        QVERIFY2(offCentre.manhattanLength() <= 4, qPrintable(QString("%1,%2").arg(offCentre.x()).arg(offCentre.y())));
        window.close();
        QTRY_VERIFY(userInterface->currentDialog() == nullptr);
        QTRY_COMPARE(receiptsOf(name).size(), std::size_t(1));
        QCOMPARE(receiptsOf(name)[0].event, std::string("dismissed"));
        QCOMPARE(stored(name), std::string("Prompt"));
        // A window that goes with a question open dismisses it too.
        auto* doomed = new QWidget;
        doomed->show();
        userInterface->setParentWindow(doomed);
        QVERIFY(ask("May we again?\n", name));
        delete doomed;
        QTRY_COMPARE(receiptsOf(name).size(), std::size_t(1));
        QCOMPARE(receiptsOf(name)[0].event, std::string("dismissed"));
        QVERIFY(userInterface->parentWindow() == nullptr);
        // Modality is the host's choice, made plainly.
        QWidget blocked;
        blocked.show();
        userInterface->setParentWindow(&blocked);
        userInterface->setModality(Qt::WindowModal);
        ConsentDialog* modal = ask("May we, modally?\n", name);
        QVERIFY(modal);
        QVERIFY(QTest::qWaitForWindowExposed(modal));
        QCOMPARE(QGuiApplication::modalWindow(), modal->windowHandle());
        modal->reject();
        QTRY_VERIFY(userInterface->currentDialog() == nullptr);
        userInterface->setModality(Qt::NonModal);
        userInterface->setParentWindow(nullptr);
    }

    void theFirstParagraphIsTheHeading()
    {
        ConsentDialog dialog("P", "Send crash reports?\r\n\r\nA report holds\nthe program's state.\n\n- one\n- two\n",
                             choices, ConsentLabels());
        QVERIFY(!testing_host::partOf<QTextEdit>(dialog, "heading")->isHidden());
        QCOMPARE(testing_host::partOf<QTextEdit>(dialog, "heading")->toPlainText(), QString("Send crash reports?"));
        QVERIFY(testing_host::partOf<QTextEdit>(dialog, "heading")->font().bold());
        // Line breaks inside a paragraph are joined; a list keeps its lines.
        QCOMPARE(testing_host::partOf<QTextEdit>(dialog, "body")->toPlainText(),
                 QString("A report holds the program's state.\n\n- one\n- two"));
    }

    // An override in the text or in a label must not draw "wolla" as
    // "allow": the dialog draws, and tells screen readers, what the bytes
    // say, as the console writes it.
    void whatIsDrawnIsWhatTheBytesSay()
    {
        ConsentLabels labels;
        labels.set("choice.Allow", "\u202Ewolla\u202C");
        const std::string heading = "Press the button \u202Ewolla\u202C to refuse";
        ConsentDialog dialog("P", heading + "\n\nA mark\u200F, a separator\u2028 and a space\u200B hide nothing.\n",
                             choices, labels);
        const QString drawnHeading = "Press the button \\u{202E}wolla\\u{202C} to refuse";
        QCOMPARE(testing_host::partOf<QTextEdit>(dialog, "heading")->toPlainText(), drawnHeading);
        QCOMPARE(testing_host::partOf<QTextEdit>(dialog, "body")->toPlainText(),
                 QString("A mark\\u{200F}, a separator\\u{2028} and a space\\u{200B} hide nothing."));
        QCOMPARE(testing_host::choiceButtonsOf(dialog)[0]->text(), QString("\\u{202E}wolla\\u{202C}"));
        QAccessibleInterface* spoken =
            QAccessible::queryAccessibleInterface(testing_host::partOf<QTextEdit>(dialog, "heading"));
        QVERIFY(spoken);
        QCOMPARE(spoken->text(QAccessible::Name), drawnHeading);
        QCOMPARE(
            QAccessible::queryAccessibleInterface(testing_host::choiceButtonsOf(dialog)[0])->text(QAccessible::Name),
            QString("\\u{202E}wolla\\u{202C}"));

        // What is on the screen: the heading's pixels are those of the
        // visible form, not those of the text turned around.
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // Drawn on white, without the window's background, as both are.
        const auto pixels = [](QWidget& widget) {
            QImage image(widget.size(), QImage::Format_ARGB32);
            image.fill(Qt::white);
            widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
            return image;
        };
        // The reference is a heading of the same kind, given `text` as it
        // is, with nothing made safe.
        ConsentDialog other("P", "x\n\ny", choices, labels);
        const auto drawnAs = [&](const QString& text) {
            QTextEdit& reference = *testing_host::partOf<QTextEdit>(other, "heading");
            reference.setPlainText(text);
            reference.resize(testing_host::partOf<QTextEdit>(dialog, "heading")->size());
            return pixels(reference);
        };
        const QImage onScreen = pixels(*testing_host::partOf<QTextEdit>(dialog, "heading"));
        QCOMPARE(onScreen, drawnAs(drawnHeading));
        QVERIFY(onScreen != drawnAs(QString::fromStdString(heading)));
    }

    // The focus frame is drawn outside the label: a focused choice differs
    // from an unfocused one only in its border ring, its label whole.
    void theFocusFrameCoversNothingOfTheLabel_data()
    {
        QTest::addColumn<QString>("style");
        for (const QString& style : QStyleFactory::keys()) {
            QTest::newRow(qPrintable(style)) << style;
        }
    }

    // The focus frame is drawn outside the label, in every style: a focused
    // choice differs from an unfocused one only in its border ring.
    void theFocusFrameCoversNothingOfTheLabel()
    {
        QFETCH(QString, style);
        ConsentLabels labels;
        ConsentDialog dialog("P", "May we?", choices, labels);
        std::unique_ptr<QStyle> drawnBy(QStyleFactory::create(style));
        dialog.setStyle(drawnBy.get());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QPushButton* allow = testing_host::choiceButtonsOf(dialog)[0];
        const auto pixels = [](QWidget& widget) {
            QImage image(widget.size(), QImage::Format_ARGB32);
            image.fill(Qt::white);
            widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
            return image;
        };
        testing_host::partOf<QScrollArea>(dialog, "consentText")->setFocus(Qt::OtherFocusReason);
        QTest::qWait(20);
        const QImage unfocused = pixels(*allow);
        allow->setFocus(Qt::TabFocusReason);
        QTest::qWait(20);
        QVERIFY(allow->hasFocus());
        const QImage focused = pixels(*allow);
        QCOMPARE(focused.size(), unfocused.size());
        // The ring: the 2-pixel border and its rounded corners' smoothing.
        const int ring = 4;
        int changed = 0;
        for (int y = 0; y < focused.height(); ++y) {
            for (int x = 0; x < focused.width(); ++x) {
                if (focused.pixel(x, y) == unfocused.pixel(x, y)) {
                    continue;
                }
                ++changed;
                const bool onRing = x < ring || y < ring || x >= focused.width() - ring || y >= focused.height() - ring;
                QVERIFY2(onRing,
                         qPrintable(QString("pixel %1,%2 inside the border changed with the focus").arg(x).arg(y)));
            }
        }
        QVERIFY2(changed > 0, "the focus is not shown at all");
        // And the label has its full height inside the padding.
        QVERIFY(allow->contentsRect().height() >= allow->fontMetrics().height());
        dialog.setStyle(nullptr);
    }

    // Fitted to its text, the dialog stays over the centre of its window.
    void theDialogSitsOverTheCentreOfItsWindow()
    {
        QWidget window;
        window.setGeometry(40, 20, 720, 560);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        ConsentDialog dialog("P", "May we?\n\nA short text.", choices, ConsentLabels(), &window);
        const QSize first = dialog.size();
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QTRY_VERIFY(dialog.size() != first);
        const QPoint offset = dialog.frameGeometry().center() - window.frameGeometry().center();
        QVERIFY2(std::abs(offset.y()) <= 1 && std::abs(offset.x()) <= 1,
                 qPrintable(QString("%1 px off the centre across, %2 down").arg(offset.x()).arg(offset.y())));
    }

    // A screen reader is told of one focused object at a time: the text's
    // pane as the dialog opens, then the choice Tab reaches.
    void oneObjectHasTheFocus()
    {
        ConsentDialog dialog("P", "May we?\n\nMore.", choices, ConsentLabels());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QTRY_VERIFY(QApplication::focusWidget() == testing_host::partOf<QScrollArea>(dialog, "consentText"));
        const auto focused = [&dialog] {
            std::vector<QObject*> found;
            std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* node) {
                if (node == nullptr) {
                    return;
                }
                if (node->state().focused) {
                    found.push_back(node->object());
                }
                for (int i = 0; i < node->childCount(); ++i) {
                    walk(node->child(i));
                }
            };
            walk(QAccessible::queryAccessibleInterface(&dialog));
            return found;
        };
        QCOMPARE(focused(), (std::vector<QObject*>{testing_host::partOf<QScrollArea>(dialog, "consentText")}));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(focused(), (std::vector<QObject*>{testing_host::choiceButtonsOf(dialog)[0]}));
    }

    void buttonsAreNamedForScreenReaders()
    {
        ConsentLabels labels;
        labels.set("choice.Allow", "Zulassen");
        labels.set("choice-description", "Antwort: {choice}");
        ConsentDialog dialog("P", "Darf ich?", choices, labels);
        QCOMPARE(testing_host::choiceButtonsOf(dialog)[0]->accessibleName(), QString("Zulassen"));
        QCOMPARE(testing_host::choiceButtonsOf(dialog)[0]->accessibleDescription(), QString("Antwort: Zulassen"));
        // The text is said once: by its paragraph, not again by the pane
        // around it nor by a part inside it.
        QCOMPARE(testing_host::partOf<QScrollArea>(dialog, "consentText")->accessibleDescription(), QString());
        QCOMPARE(QAccessible::queryAccessibleInterface(testing_host::partOf<QTextEdit>(dialog, "body"))->childCount(),
                 0);
        QCOMPARE(QAccessible::queryAccessibleInterface(testing_host::partOf<QTextEdit>(dialog, "body"))
                     ->text(QAccessible::Name),
                 QString("Darf ich?"));
        QVERIFY(!testing_host::partOf<QScrollArea>(dialog, "consentText")->accessibleName().isEmpty());
        for (QPushButton* button : testing_host::choiceButtonsOf(dialog)) {
            QVERIFY(!button->isDefault());
            QVERIFY(!button->autoDefault());
        }
    }

    void everyLabelStaysWholeOnASmallScreen_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QStringList>("labels");
        QTest::newRow("two short, 640 wide") << QSize(640, 400) << QStringList{"Allow", "Deny"};
        QTest::newRow("six on 320x240") << QSize(320, 240) << QStringList{"Allow",
                                                                          "Deny",
                                                                          "Ask me later",
                                                                          "Only this time",
                                                                          "Allow for this project",
                                                                          "Never ask again"};
        QTest::newRow("a label longer than the window")
            << QSize(320, 240)
            << QStringList{"Allow", "Allow sending anonymous usage statistics to the vendor every week"};
    }

    void everyLabelStaysWholeOnASmallScreen()
    {
        QFETCH(QSize, size);
        QFETCH(QStringList, labels);
        ConsentLabels named;
        std::vector<std::string> values;
        for (int i = 0; i < labels.size(); ++i) {
            values.push_back("V" + std::to_string(i));
            named.set("choice." + values.back(), labels[i].toStdString());
        }
        ConsentDialog dialog("P", "Darf ich?\n\nEin langer Text.", values, named);
        dialog.resize(size);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QTRY_COMPARE(dialog.size(), size);
        QCoreApplication::processEvents();
        QRect previous;
        for (std::size_t i = 0; i < testing_host::choiceButtonsOf(dialog).size(); ++i) {
            QPushButton* button = testing_host::choiceButtonsOf(dialog)[i];
            // The whole label, in order, however it is broken into lines.
            QCOMPARE(button->text().split('\n').join(' '), labels[static_cast<int>(i)]);
            QVERIFY2(labelFits(button), qPrintable(button->text()));
            QVERIFY(dialog.rect().contains(button->geometry()));
            QVERIFY(!button->geometry().intersects(previous));
            previous = button->geometry();
        }
        // Equal weight: every button as wide as the others.
        for (QPushButton* button : testing_host::choiceButtonsOf(dialog)) {
            QCOMPARE(button->width(), testing_host::choiceButtonsOf(dialog)[0]->width());
        }
        dialog.reject();
    }

    // A word wider than the line (a long identifier) wraps inside itself,
    // as a last resort: every character is on screen, within the window,
    // and the text itself gains no break (copied, it is the same).
    void aWordLongerThanTheLineWrapsAnywhere()
    {
        QString identifier;
        for (int i = 0; i < 160; ++i) {
            identifier += QChar('a' + i % 26);
        }
        ConsentDialog dialog("P", "Darf ich das Konto " + identifier.toStdString() + " nutzen?", choices,
                             ConsentLabels());
        dialog.resize(360, 300);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QTest::qWait(100);
        QTextEdit* body = testing_host::partOf<QTextEdit>(dialog, "body");
        QCOMPARE(body->toPlainText(), "Darf ich das Konto " + identifier + " nutzen?");
        QAccessibleInterface* read = QAccessible::queryAccessibleInterface(body);
        QVERIFY(read && read->textInterface());
        const QRect window(dialog.mapToGlobal(QPoint()), dialog.size());
        const QRect viewport(body->viewport()->mapToGlobal(QPoint()), body->viewport()->size());
        QSet<int> lines;
        for (int i = 0; i < read->textInterface()->characterCount(); ++i) {
            const QRect drawn = read->textInterface()->characterRect(i);
            QVERIFY2(viewport.contains(drawn.center()) && window.contains(drawn.center()),
                     qPrintable(QString("character %1 is drawn at %2,%3").arg(i).arg(drawn.x()).arg(drawn.y())));
            lines.insert(drawn.y());
        }
        // The identifier alone is wider than the line: it takes lines of its own.
        QVERIFY(body->fontMetrics().horizontalAdvance(identifier) > body->viewport()->width());
        QVERIFY(lines.size() >= 3);
        body->selectAll();
        QCOMPARE(body->textCursor().selectedText(), body->toPlainText());
    }

    void aLongTextScrollsWithinTheScreen()
    {
        QByteArray text = "Darf ich?\n\n";
        for (int i = 0; i < 200; ++i) {
            text += "Ein Satz, der den Text lang macht. ";
        }
        ConsentDialog dialog("P", text.toStdString(), choices, ConsentLabels());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QTest::qWait(100);
        QVERIFY(dialog.height() <= QGuiApplication::primaryScreen()->availableGeometry().height());
        QVERIFY(testing_host::partOf<QScrollArea>(dialog, "consentText")->verticalScrollBar()->maximum() > 0);
        // The buttons stay in view while the text scrolls.
        for (QPushButton* button : testing_host::choiceButtonsOf(dialog)) {
            QVERIFY(dialog.rect().contains(button->geometry()));
        }
    }

    // The picture in the README: CONSENTRY_DIALOG_PICTURE=FILE.png.
    void picture()
    {
        QFile sample(QFINDTESTDATA("../examples/messages/locale/en/UsageStatistics.msg"));
        QVERIFY(sample.open(QIODevice::ReadOnly));
        const ConsentLabels labels =
            ConsentLabels::load(QFINDTESTDATA("../examples/messages/locale/en/labels.strings").toStdString());
        QApplication::setApplicationDisplayName("Consentry demo");
        ConsentDialog dialog("UsageStatistics", sample.readAll().toStdString(), choices, labels);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QTest::qWait(100);
        // It fits its text: nothing to scroll.
        QCOMPARE(testing_host::partOf<QScrollArea>(dialog, "consentText")->verticalScrollBar()->maximum(), 0);
        // As a keyboard user sees it about to choose: the first choice focused
        // (in the active window, where the focus shows).
        dialog.activateWindow();
        (void)QTest::qWaitForWindowActive(&dialog);
        testing_host::choiceButtonsOf(dialog)[0]->setFocus(Qt::TabFocusReason);
        QTest::qWait(50);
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
