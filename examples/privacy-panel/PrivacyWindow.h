// The application's window: a button that needs a decision, and the SDK's
// privacy page, which lists every policy with its decision, withdraws one,
// and shows the consent receipts.
#ifndef PRIVACY_PANEL_PRIVACYWINDOW_H
#define PRIVACY_PANEL_PRIVACYWINDOW_H

#include <QMainWindow>

#include <consentry/widgets/PrivacySettings.h>

class QLabel;
class QPushButton;

struct PanelHost;

class PrivacyWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit PrivacyWindow(PanelHost& host, QWidget* parent = nullptr);

    QPushButton* sendStatisticsButton() const { return sendStatistics; }
    QLabel* statusLabel() const { return status; }
    consentry::widgets::PrivacySettings* privacySettings() const { return settings; }

private:
    QPushButton* sendStatistics;
    QLabel* status;
    consentry::widgets::PrivacySettings* settings;
};

#endif
