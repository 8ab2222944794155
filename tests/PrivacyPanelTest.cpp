// The privacy-panel example as a person uses it, on Qt's offscreen platform:
// its button asks through the dialog, the SDK's privacy page shows the
// decision, when it was made and its receipt with the text shown, a change
// made in another store object shows without a refresh, and withdrawing
// puts the policy back to undecided.
#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QTranslator>
#include <QtTest>
#include "OpenStore.h"

#include "PanelHost.h"
#include "PrivacyWindow.h"
#include "WidgetParts.h"
#include "consentry/engine/ConsentModels.h"
#include "consentry/widgets/ConsentDialog.h"

using consentry::engine::DecisionsModel;
using consentry::engine::ReceiptsModel;

namespace {

int rowOf(const DecisionsModel& model, const QString& policy)
{
    for (int row = 0; row < model.rowCount(); ++row) {
        if (model.policyNameAt(row) == policy) {
            return row;
        }
    }
    return -1;
}

QString shown(const QAbstractItemModel& model, int row, int column)
{
    return row < 0 ? QString("<not listed>") : model.index(row, column).data().toString();
}

// The example's window on a store of its own, with the example's texts in
// `language`, shown.
struct OpenPanel {
    explicit OpenPanel(const std::string& language)
        : host(testing_host::openStore(folder.filePath("panel.db").toStdString(),
                                       consentry::sqlitestore::SqliteConfigurationManager::Access::ReadWrite),
               QFINDTESTDATA("../examples/messages").toStdString(), language),
          window(host)
    {
        window.show();
    }
    consentry::widgets::PrivacySettings& page() { return *window.privacySettings(); }

    QTemporaryDir folder;
    PanelHost host;
    PrivacyWindow window;
};

}  // namespace

class PrivacyPanelTest : public QObject {
    Q_OBJECT

private slots:
    void asksWithdrawsAndShowsReceipts()
    {
        OpenPanel panel("en");
        QVERIFY(panel.folder.isValid());
        PanelHost& host = panel.host;
        PrivacyWindow& window = panel.window;
        QTemporaryDir& folder = panel.folder;
        consentry::widgets::PrivacySettings& page = panel.page();
        const DecisionsModel& decisions = page.decisions();
        QTRY_VERIFY(rowOf(decisions, "UsageStatistics") >= 0);
        const auto value = [&] {
            return shown(decisions, rowOf(decisions, "UsageStatistics"), DecisionsModel::ValueColumn);
        };
        QCOMPARE(value(), QString("Prompt"));
        QCOMPARE(page.receipts().rowCount(), 0);

        QTest::mouseClick(window.sendStatisticsButton(), Qt::LeftButton);
        QTRY_VERIFY(host.dialogs.currentDialog() != nullptr);
        const QString textShown = host.dialogs.currentDialog()->consentText();
        QTest::mouseClick(testing_host::choiceButtonsOf(*host.dialogs.currentDialog())[0], Qt::LeftButton);
        QTRY_COMPARE(value(), QString("Allow"));
        QTRY_COMPARE(window.statusLabel()->text(), QString("Usage statistics: Allow"));
        QCOMPARE(window.sendStatisticsButton()->text(), QString("Send usage statistics"));
        // Allowed, the feature sent, and recorded it first; sent again, no
        // question.
        QTRY_COMPARE(window.usesModel().count(), 1);
        QTest::mouseClick(window.sendStatisticsButton(), Qt::LeftButton);
        QTRY_COMPARE(window.usesModel().count(), 2);
        QVERIFY(host.dialogs.currentDialog() == nullptr);
        QCOMPARE(window.sentLabel()->text(), QString("Sent 2 time(s); 2 recorded under your consent"));
        const int row = rowOf(decisions, "UsageStatistics");
        QCOMPARE(shown(decisions, row, DecisionsModel::SourceColumn), DecisionsModel::tr("You"));
        QVERIFY(decisions.index(row, 0).data(DecisionsModel::DecidedAtRole).toDateTime().isValid());
        QTRY_COMPARE(page.receipts().rowCount(), 1);
        QCOMPARE(shown(page.receipts(), 0, ReceiptsModel::PolicyColumn), QString("UsageStatistics"));
        QCOMPARE(shown(page.receipts(), 0, ReceiptsModel::AnswerColumn), QString("Allow"));

        // Selecting the policy shows its receipts; selecting one shows the
        // text exactly as the dialog showed it.
        testing_host::partOf<QTableView>(page, "decisions")->selectRow(row);
        QVERIFY(testing_host::partOf<QPushButton>(page, "withdraw")->isEnabled());
        QTRY_COMPARE(page.receipts().policyName(), QString("UsageStatistics"));
        QTRY_COMPARE(page.receipts().rowCount(), 1);
        testing_host::partOf<QTableView>(page, "receipts")->selectRow(0);
        QCOMPARE(testing_host::partOf<QPlainTextEdit>(page, "textShown")->toPlainText(), textShown);

        // Another store object on the same file (another process, in effect)
        // withdraws: the page shows it, and keeps the selection.
        {
            const auto fileOpened =
                testing_host::openStore(folder.filePath("panel.db").toStdString(),
                                        consentry::sqlitestore::SqliteConfigurationManager::Access::ReadWrite);
            consentry::sqlitestore::SqliteConfigurationManager& file = *fileOpened;
            consentry::engine::ConsentReceipts elsewhere(file.ledger(), "elsewhere", "1");
            QVERIFY(elsewhere.withdraw("UsageStatistics", "settings").ok());
        }
        QTRY_COMPARE(value(), QString("Prompt"));
        QTRY_COMPARE(window.statusLabel()->text(), QString("Usage statistics: Prompt"));
        QCOMPARE(window.sendStatisticsButton()->text(), QString("Ask to send usage statistics"));
        QCOMPARE(testing_host::partOf<QTableView>(page, "decisions")->selectionModel()->selectedRows().value(0).row(),
                 rowOf(decisions, "UsageStatistics"));
        QVERIFY(!testing_host::partOf<QPushButton>(page, "withdraw")->isEnabled());
        QTRY_COMPARE(page.receipts().rowCount(), 2);
        QCOMPARE(page.receipts().index(0, 0).data(ReceiptsModel::EventRole).toString(), QString("withdrawn"));

        // Decided again, and withdrawn from the page.
        host.client.ask("UsageStatistics");
        QTRY_VERIFY(host.dialogs.currentDialog() != nullptr);
        QTest::mouseClick(testing_host::choiceButtonsOf(*host.dialogs.currentDialog())[1], Qt::LeftButton);
        QTRY_COMPARE(value(), QString("Deny"));
        QTRY_VERIFY(testing_host::partOf<QPushButton>(page, "withdraw")->isEnabled());
        QTest::mouseClick(testing_host::partOf<QPushButton>(page, "withdraw"), Qt::LeftButton);
        QTRY_COMPARE(value(), QString("Prompt"));
        QCOMPARE(host.client.value("UsageStatistics"), QString("Prompt"));
    }

    // A policy the host gave a name (policy.<NAME> in the language's labels)
    // shows by it in the page and in the dialog's title; its roles and what
    // is stored keep the policy's own name.
    void policiesShowByTheNamesTheHostGave()
    {
        OpenPanel panel("de");
        QVERIFY(panel.folder.isValid());
        PanelHost& host = panel.host;
        PrivacyWindow& window = panel.window;
        consentry::widgets::PrivacySettings& page = panel.page();
        const DecisionsModel& decisions = page.decisions();
        QTRY_VERIFY(rowOf(decisions, "UsageStatistics") >= 0);
        const int row = rowOf(decisions, "UsageStatistics");
        QCOMPARE(shown(decisions, row, DecisionsModel::PolicyColumn), QString("Nutzungsstatistik"));
        QCOMPARE(decisions.index(row, 0).data(DecisionsModel::PolicyNameRole).toString(), QString("UsageStatistics"));

        host.client.ask("UsageStatistics");
        QTRY_VERIFY(host.dialogs.currentDialog() != nullptr);
        QVERIFY2(host.dialogs.currentDialog()->windowTitle().contains("Nutzungsstatistik"),
                 qPrintable(host.dialogs.currentDialog()->windowTitle()));
        QTest::mouseClick(testing_host::choiceButtonsOf(*host.dialogs.currentDialog())[0], Qt::LeftButton);
        QTRY_COMPARE(host.client.value("UsageStatistics"), QString("Allow"));
        QTRY_COMPARE(page.receipts().rowCount(), 1);
        QCOMPARE(shown(page.receipts(), 0, ReceiptsModel::PolicyColumn), QString("Nutzungsstatistik"));
        QCOMPARE(page.receipts().index(0, 0).data(ReceiptsModel::PolicyNameRole).toString(),
                 QString("UsageStatistics"));
        QTRY_COMPARE(window.usesModel().count(), 1);
        QCOMPARE(window.usesModel().index(0, consentry::engine::UsesModel::PolicyColumn).data().toString(),
                 QString("Nutzungsstatistik"));
    }

    // From the keyboard: a mnemonic for each part, Tab in reading order, a
    // row selected as soon as the table has the focus; and in German, the
    // values and events in German too.
    void thePageWorksFromTheKeyboardAndInThePersonsLanguage()
    {
        OpenPanel panel("en");
        QVERIFY(panel.folder.isValid());
        PanelHost& host = panel.host;
        PrivacyWindow& window = panel.window;
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        consentry::widgets::PrivacySettings& page = panel.page();
        const DecisionsModel& decisions = page.decisions();
        QTRY_VERIFY(rowOf(decisions, "UsageStatistics") >= 0);
        host.client.ask("UsageStatistics");
        QTRY_VERIFY(host.dialogs.currentDialog() != nullptr);
        QTest::mouseClick(testing_host::choiceButtonsOf(*host.dialogs.currentDialog())[0], Qt::LeftButton);
        QTRY_COMPARE(shown(decisions, rowOf(decisions, "UsageStatistics"), DecisionsModel::ValueColumn),
                     QString("Allow"));
        QTRY_COMPARE(page.receipts().rowCount(), 1);

        QVERIFY(testing_host::partOf<QPushButton>(page, "withdraw")->text().contains('&'));
        QVERIFY(!testing_host::partOf<QTableView>(page, "decisions")->selectionModel()->hasSelection());
        // The dialog had the focus; the window has it back.
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        testing_host::partOf<QTableView>(page, "decisions")->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(testing_host::partOf<QTableView>(page, "decisions")->selectionModel()->hasSelection());
        const int row = rowOf(decisions, "UsageStatistics");
        testing_host::partOf<QTableView>(page, "decisions")->selectRow(row);
        QTRY_VERIFY(testing_host::partOf<QPushButton>(page, "withdraw")->isEnabled());
        QTest::keyClick(testing_host::partOf<QTableView>(page, "decisions"), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), testing_host::partOf<QPushButton>(page, "withdraw"));

        QTranslator german;
        QVERIFY(german.load("consentry_de", ":/consentry/translations"));
        QCoreApplication::installTranslator(&german);
        QCOMPARE(shown(decisions, row, DecisionsModel::ValueColumn), QString("Erlauben"));
        QTRY_COMPARE(page.receipts().rowCount(), 1);
        QCOMPARE(shown(page.receipts(), 0, ReceiptsModel::EventColumn), QString("erteilt"));
        QCOMPARE(shown(page.receipts(), 0, ReceiptsModel::AnswerColumn), QString("Erlauben"));
        // The roles keep the values themselves.
        QCOMPARE(decisions.index(row, 0).data(DecisionsModel::ValueRole).toString(), QString("Allow"));
        QCoreApplication::removeTranslator(&german);
    }
};

QTEST_MAIN(PrivacyPanelTest)
#include "PrivacyPanelTest.moc"
