// The privacy-panel example as a person uses it, on Qt's offscreen platform:
// its button asks through the dialog, the panel shows the decision and its
// receipt, and withdrawing puts the policy back to undecided.
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>

#include "PanelHost.h"
#include "PrivacyWindow.h"
#include "consentry/widgets/ConsentDialog.h"

namespace {

QString valueShown(const QTableWidget* table, const QString& policy)
{
    for (int row = 0; row < table->rowCount(); ++row) {
        if (table->item(row, 0)->text() == policy) {
            return table->item(row, 1)->text();
        }
    }
    return "<not listed>";
}

}  // namespace

class PrivacyPanelTest : public QObject {
    Q_OBJECT

private slots:
    void asksWithdrawsAndShowsReceipts()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString texts = QFINDTESTDATA("../examples/messages");
        QVERIFY(!texts.isEmpty());
        PanelHost host(folder.filePath("panel.db").toStdString(), texts.toStdString(), "en");
        PrivacyWindow window(host);
        window.show();
        QCOMPARE(valueShown(window.policyTable(), "UsageStatistics"), QString("Prompt"));
        QCOMPARE(window.receiptList()->topLevelItemCount(), 0);

        QTest::mouseClick(window.sendStatisticsButton(), Qt::LeftButton);
        QTRY_VERIFY(host.dialogs.currentDialog() != nullptr);
        QTest::mouseClick(host.dialogs.currentDialog()->choiceButtons()[0], Qt::LeftButton);
        QTRY_COMPARE(valueShown(window.policyTable(), "UsageStatistics"), QString("Allow"));
        QCOMPARE(window.statusLabel()->text(), QString("UsageStatistics: Allow"));
        QCOMPARE(window.receiptList()->topLevelItemCount(), 1);
        QCOMPARE(window.receiptList()->topLevelItem(0)->text(1), QString("UsageStatistics"));
        QCOMPARE(window.receiptList()->topLevelItem(0)->text(2), QString("Allow"));

        for (int row = 0; row < window.policyTable()->rowCount(); ++row) {
            if (window.policyTable()->item(row, 0)->text() == "UsageStatistics") {
                window.policyTable()->selectRow(row);
            }
        }
        QTest::mouseClick(window.withdrawButton(), Qt::LeftButton);
        QTRY_COMPARE(valueShown(window.policyTable(), "UsageStatistics"), QString("Prompt"));
        QCOMPARE(host.client.value("UsageStatistics"), QString("Prompt"));
    }
};

QTEST_MAIN(PrivacyPanelTest)
#include "PrivacyPanelTest.moc"
