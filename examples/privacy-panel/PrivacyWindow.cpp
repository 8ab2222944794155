/*
 * Builds a window around one button whose click either records a use or puts the question. The
 * record is tried first and its result decides: success counts a send, failure asks, and an answer
 * of Allow comes back through the client's signal into the same method. The labels are refreshed
 * from the client's and the uses model's signals too, so they also follow changes that no click
 * here caused.
 */
#include "PrivacyWindow.h"

#include <QHeaderView>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

#include "PanelHost.h"

namespace {

const QString statistics = "UsageStatistics";
const QString destination = "https://telemetry.example.org/v1";

}  // namespace

PrivacyWindow::PrivacyWindow(PanelHost& host, QWidget* parent)
    : QMainWindow(parent),
      host(host),
      sendStatistics(new QPushButton),
      status(new QLabel),
      sent(new QLabel),
      uses(host.client),
      usesView(new QTableView),
      settings(new consentry::widgets::PrivacySettings(host.client))
{
    setWindowTitle(tr("Privacy"));
    auto* central = new QWidget;
    auto* layout = new QVBoxLayout(central);
    layout->addWidget(sendStatistics, 0, Qt::AlignLeading);
    layout->addWidget(status);
    layout->addWidget(sent);
    uses.setPolicyName(statistics);
    usesView->setModel(&uses);
    usesView->setAccessibleName(tr("What was sent under your consent"));
    usesView->horizontalHeader()->setStretchLastSection(true);
    layout->addWidget(usesView);
    layout->addWidget(settings, 1);
    // The widgets were made without a parent; the layout gave them to central, and this call gives
    // central to the window, which then deletes them all.
    setCentralWidget(central);

    consentry::engine::ConsentClient& client = host.client;
    connect(sendStatistics, &QPushButton::clicked, this, &PrivacyWindow::sendOrAsk);
    // Allowed once asked: the feature goes on to send.
    connect(&client, &consentry::engine::ConsentClient::answered, this,
            [this](const QString& policy, const QString& value) {
                // The client signals answers for other policies too, such as CrashReports asked at
                // start; without the name test, allowing that one would send statistics.
                if (policy == statistics && value == "Allow") {
                    sendOrAsk();
                }
            });
    connect(&client, &consentry::engine::ConsentClient::askFailed, this,
            [this](const QString&, const QString& message) { status->setText(message); });
    // Wherever the decision is made: here, in another process, by the
    // administrator, or through consentry.
    connect(&client, &consentry::engine::ConsentClient::decisionChanged, this,
            [this](const QString& policy, const QString& value) {
                if (policy == statistics) {
                    showDecision(value);
                }
            });
    connect(&uses, &consentry::engine::UsesModel::loaded, this, &PrivacyWindow::showSent);
    // The signals tell only of later changes, so the first texts are set by hand; the button has
    // none until now.
    showDecision(client.value(statistics));
    showSent();
}

void PrivacyWindow::showDecision(const QString& value)
{
    status->setText(tr("Usage statistics: %1").arg(value));
    sendStatistics->setText(value == "Allow" ? tr("Send usage statistics") : tr("Ask to send usage statistics"));
}

void PrivacyWindow::showSent()
{
    sent->setText(tr("Sent %1 time(s); %2 recorded under your consent").arg(sends).arg(uses.count()));
}

void PrivacyWindow::sendOrAsk()
{
    // The counter rises only after a successful record, hence the + 1: with sends at 0 the first
    // report says opened 1.
    const QJsonObject report{{"application", "privacy-panel"}, {"opened", sends + 1}};
    // Recorded before it goes, so that the person can see it (here it is
    // only counted, not uploaded).
    if (host.client
            .recordUse(statistics, "weekly-usage", destination, QJsonDocument(report).toJson(QJsonDocument::Compact))
            .ok()) {
        ++sends;
        showSent();
    } else {
        // Any status but ok lands here, and nothing is counted.
        host.client.ask(statistics);
    }
}
