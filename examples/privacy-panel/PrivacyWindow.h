// The application's window: a button that needs a decision, and a privacy
// panel that lists every policy with its decision, withdraws one, and shows
// the consent receipts.
#ifndef PRIVACY_PANEL_PRIVACYWINDOW_H
#define PRIVACY_PANEL_PRIVACYWINDOW_H

#include <QMainWindow>

class QLabel;
class QPushButton;
class QTableWidget;
class QTreeWidget;

struct PanelHost;

class PrivacyWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit PrivacyWindow(PanelHost& host, QWidget* parent = nullptr);

    QPushButton* sendStatisticsButton() const { return sendStatistics; }
    QPushButton* withdrawButton() const { return withdraw; }
    QTableWidget* policyTable() const { return policies; }
    QTreeWidget* receiptList() const { return receipts; }
    QLabel* statusLabel() const { return status; }

public slots:
    void refresh();

private:
    PanelHost& host;
    QPushButton* sendStatistics;
    QPushButton* withdraw;
    QTableWidget* policies;
    QTreeWidget* receipts;
    QLabel* status;
};

#endif
