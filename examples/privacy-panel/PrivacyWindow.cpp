#include "PrivacyWindow.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "PanelHost.h"

namespace {

QString text(const std::string& bytes)
{
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

}  // namespace

PrivacyWindow::PrivacyWindow(PanelHost& theHost, QWidget* parent)
    : QMainWindow(parent),
      host(theHost),
      sendStatistics(new QPushButton(tr("Send usage statistics"))),
      withdraw(new QPushButton(tr("Withdraw the selected decision"))),
      policies(new QTableWidget(0, 2)),
      receipts(new QTreeWidget),
      status(new QLabel)
{
    setWindowTitle(tr("Privacy"));
    policies->setHorizontalHeaderLabels({tr("Policy"), tr("Decision")});
    policies->horizontalHeader()->setStretchLastSection(true);
    policies->setSelectionBehavior(QAbstractItemView::SelectRows);
    policies->setSelectionMode(QAbstractItemView::SingleSelection);
    policies->setEditTriggers(QAbstractItemView::NoEditTriggers);
    receipts->setHeaderLabels({tr("Time (UTC)"), tr("Policy"), tr("Answer"), tr("How"), tr("Language")});
    receipts->setRootIsDecorated(false);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(sendStatistics);
    buttons->addWidget(withdraw);
    buttons->addStretch();
    auto* central = new QWidget;
    auto* layout = new QVBoxLayout(central);
    layout->addLayout(buttons);
    layout->addWidget(status);
    layout->addWidget(new QLabel(tr("Your decisions")));
    layout->addWidget(policies, 1);
    layout->addWidget(new QLabel(tr("Consent receipts")));
    layout->addWidget(receipts, 1);
    setCentralWidget(central);

    consentry::engine::ConsentClient& client = host.client;
    // The feature asks first and acts on the answer; nothing here blocks.
    connect(sendStatistics, &QPushButton::clicked, this, [&client] { client.ask("UsageStatistics"); });
    connect(&client, &consentry::engine::ConsentClient::answered, this,
            [this](const QString& policy, const QString& value) { status->setText(tr("%1: %2").arg(policy, value)); });
    connect(withdraw, &QPushButton::clicked, this, [this, &client] {
        const int row = policies->currentRow();
        if (row >= 0) {
            client.withdraw(policies->item(row, 0)->text());
        }
    });
    // What could not be done is said where the person looks.
    const auto failed = [this](const QString&, const QString& message) {
        status->setText(message);
    };
    connect(&client, &consentry::engine::ConsentClient::askFailed, this, failed);
    connect(&client, &consentry::engine::ConsentClient::withdrawFailed, this, failed);
    connect(&client, &consentry::engine::ConsentClient::decisionChanged, this, &PrivacyWindow::refresh);
    refresh();
}

void PrivacyWindow::refresh()
{
    consentry::engine::ConsentClient& client = host.client;
    const QStringList names = client.policiesWithTexts();
    policies->setRowCount(static_cast<int>(names.size()));
    for (int row = 0; row < names.size(); ++row) {
        policies->setItem(row, 0, new QTableWidgetItem(names[row]));
        // A person sees what their administrator set, and what holds for
        // this time only.
        using Source = consentry::engine::ConsentClient::Source;
        const Source source = client.source(names[row]);
        const QString note = source == Source::Administrator ? tr(" (set by your administrator)")
                             : source == Source::ThisTime    ? tr(" (this time)")
                                                             : QString();
        policies->setItem(row, 1, new QTableWidgetItem(client.value(names[row]) + note));
    }
    receipts->clear();
    std::vector<consentry::engine::ConsentReceipt> history;
    host.receipts.history("", history);
    for (const consentry::engine::ConsentReceipt& receipt : history) {
        receipts->addTopLevelItem(
            new QTreeWidgetItem({text(receipt.time), text(receipt.policyName), text(receipt.answer),
                                 text(receipt.method), text(receipt.language)}));
    }
}
