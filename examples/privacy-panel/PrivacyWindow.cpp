/*
 * Builds the window's widgets and ties them to the host's consent client. A click only starts a
 * question; the answer or the failure comes back later as a signal and replaces the status text.
 */
#include "PrivacyWindow.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "PanelHost.h"

PrivacyWindow::PrivacyWindow(PanelHost& host, QWidget* parent)
    : QMainWindow(parent),
      sendStatistics(new QPushButton(tr("Send usage statistics"))),
      status(new QLabel),
      settings(new consentry::widgets::PrivacySettings(host.client))
{
    setWindowTitle(tr("Privacy"));
    auto* central = new QWidget;
    auto* layout = new QVBoxLayout(central);
    layout->addWidget(sendStatistics, 0, Qt::AlignLeading);
    layout->addWidget(status);
    layout->addWidget(settings, 1);
    setCentralWidget(central);

    // The click handler keeps a reference to the host's own client, so the host must outlive this
    // window.
    consentry::engine::ConsentClient& client = host.client;
    // The feature asks first and acts on the answer; nothing here blocks.
    connect(sendStatistics, &QPushButton::clicked, this, [&client] { client.ask("UsageStatistics"); });
    // The two-argument arg() fills both places in one pass, so a policy name containing %2 is
    // shown unchanged.
    connect(&client, &consentry::engine::ConsentClient::answered, this,
            [this](const QString& policy, const QString& value) { status->setText(tr("%1: %2").arg(policy, value)); });
    connect(&client, &consentry::engine::ConsentClient::askFailed, this,
            [this](const QString&, const QString& message) { status->setText(message); });
}
