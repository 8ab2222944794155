// The settings application's window: every application that keeps
// decisions on this account (the per-user registry), the decisions of the
// one selected with their source, date and the text the person saw, a
// withdrawal per decision and per application, and the history of its
// receipts; live, as other programs change the stores.
#ifndef CONSENTRY_SETTINGS_SETTINGSWINDOW_H
#define CONSENTRY_SETTINGS_SETTINGSWINDOW_H

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QFileSystemWatcher>
#include <QMainWindow>

#include <consentry/engine/ApplicationRegistry.h>
#include <consentry/engine/ConsentReceipts.h>
#include <consentry/sqlitestore/SqliteConfigurationManager.h>

class QCheckBox;
class QLabel;
class QListWidget;
class QPushButton;
class QTableWidget;
class QTextEdit;

class SettingsWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit SettingsWindow(QWidget* parent = nullptr);
    ~SettingsWindow() override;

private:
    // The applications listed now; the selection kept where it can be.
    void reloadApplications();
    // Opens the selected application's store and watches it.
    void openSelected();
    void closeStore();
    // Its decisions and receipts, read again.
    void reload();
    void showSelectedText();
    void withdrawSelected();
    void resetApplication();
    void say(const QString& text);
    // The standing preferences' boxes, as the file says now.
    void reloadStanding();
    // Writes the boxes to the file, whole, renamed over the old one.
    void writeStanding();

    consentry::engine::ApplicationRegistry registry;
    consentry::engine::RegisteredApplication current;
    std::unique_ptr<sqlitestore::SqliteConfigurationManager> store;
    std::unique_ptr<consentry::engine::ConsentReceipts> receipts;
    std::uint64_t watcher = 0;
    QFileSystemWatcher registryWatch;

    QListWidget* applications = nullptr;
    QTableWidget* decisions = nullptr;
    QTextEdit* shownText = nullptr;
    QTableWidget* history = nullptr;
    QPushButton* withdraw = nullptr;
    QPushButton* reset = nullptr;
    QLabel* status = nullptr;
    std::vector<std::pair<std::string, QCheckBox*>> standing;  // category, its box
};

#endif
