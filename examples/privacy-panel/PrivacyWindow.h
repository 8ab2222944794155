// The application's window: a feature that needs a decision and records
// what it sends under it, and the SDK's privacy page, which lists every
// policy with its decision, withdraws one, and shows the consent receipts
// with the text the person saw.
#ifndef PRIVACY_PANEL_PRIVACYWINDOW_H
#define PRIVACY_PANEL_PRIVACYWINDOW_H

#include <QMainWindow>

#include <consentry/engine/ConsentModels.h>
#include <consentry/widgets/PrivacySettings.h>

class QLabel;
class QPushButton;
class QTableView;

struct PanelHost;

class PrivacyWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit PrivacyWindow(PanelHost& host, QWidget* parent = nullptr);

    QPushButton* sendStatisticsButton() const { return sendStatistics; }
    // "Usage statistics: <value>", following the decision wherever it is made.
    QLabel* statusLabel() const { return status; }
    QLabel* sentLabel() const { return sent; }
    consentry::widgets::PrivacySettings* privacySettings() const { return settings; }
    consentry::engine::UsesModel& usesModel() { return uses; }

private:
    void showDecision(const QString& value);
    void showSent();
    // Sends when the person allowed it, recording the use first; asks first
    // when not.
    void sendOrAsk();

    PanelHost& host;
    QPushButton* sendStatistics;
    QLabel* status;
    QLabel* sent;
    consentry::engine::UsesModel uses;
    QTableView* usesView;
    consentry::widgets::PrivacySettings* settings;
    int sends = 0;
};

#endif
