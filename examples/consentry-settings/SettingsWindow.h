// The settings application's window: every application that keeps
// decisions on this account (the per-user registry), the decisions of the
// one selected with their source, date and the text the person saw, a
// withdrawal per decision and per application, and the history of its
// receipts, and what the application sent under the selected decision
// (when last, a 30-day timeline, the last payload); live, as other programs
// change the stores.
#ifndef CONSENTRY_SETTINGS_SETTINGSWINDOW_H
#define CONSENTRY_SETTINGS_SETTINGSWINDOW_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <QFileSystemWatcher>
#include <QMainWindow>
#include <QStringList>
#include <QTimer>

#include <consentry/engine/ApplicationRegistry.h>
#include <consentry/engine/ConsentReceipts.h>
#include <consentry/sqlitestore/SqliteConfigurationManager.h>

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class UseTimeline;
class QListWidget;
class QPushButton;
class QTableWidget;
class QTextEdit;

// A row of the decisions table as shown: the stored bytes it acts on, and
// its cells' texts.
struct ShownDecision {
    std::string policy;
    std::string value;
    QStringList cells;
    bool operator==(const ShownDecision& other) const
    {
        return policy == other.policy && value == other.value && cells == other.cells;
    }
    bool operator!=(const ShownDecision& other) const { return !(*this == other); }
};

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
    // Its decisions and receipts, read again; what changed redrawn.
    void reload();
    void reloadHistory();
    void showSelectedText();
    // What the application sent under the selected decision's policy.
    void showSelectedUses();
    void withdrawSelected();
    void resetApplication();
    void say(const QString& text);
    // The standing preferences' boxes, as the file says now.
    void reloadStanding();
    // Writes the boxes to the file, whole, renamed over the old one.
    void writeStanding();

    consentry::engine::ApplicationRegistry registry;
    consentry::engine::RegisteredApplication current;
    std::unique_ptr<consentry::sqlitestore::SqliteConfigurationManager> store;
    std::unique_ptr<consentry::engine::ConsentReceipts> receipts;
    std::uint64_t watcher = 0;
    QFileSystemWatcher registryWatch;
    // Uses are no decisions, and no watcher tells of them: the chain's
    // numbering (a point read: every record, receipt or use, moves it) is
    // looked at now and then, and the uses read again when it moved.
    QTimer usesLook;
    std::int64_t numberSeen = -1;
    // A store another process holds is not waited for on this thread: the
    // window keeps what it last read, says so, and looks again.
    QTimer lookAgain;
    bool busyShown = false;
    // The decisions are listed a page at a time: a store of a million is
    // neither read whole nor held.
    int page = 0;
    // What the tables show now, so that a reload redraws only what changed.
    std::vector<ShownDecision> shownPage;
    std::string newestShownReceipt;  // its recordHash
    int historyReceiptRows = 0;
    std::vector<std::pair<std::string, std::string>> shownSuppressed;
    std::size_t usesShown = 0;
    // A reset withdraws in slices on a thread of its own (it may take
    // minutes at a million decisions); the window's end stops it between
    // slices.
    std::thread resetter;
    std::atomic<bool> stopReset{false};

    QListWidget* applications = nullptr;
    QTableWidget* decisions = nullptr;
    QTextEdit* shownText = nullptr;
    QTableWidget* history = nullptr;
    QLabel* lastSent = nullptr;
    UseTimeline* timeline = nullptr;
    QLabel* timelineCaption = nullptr;
    QPlainTextEdit* lastPayload = nullptr;
    QPushButton* withdraw = nullptr;
    QPushButton* reset = nullptr;
    QPushButton* previousPage = nullptr;
    QPushButton* nextPage = nullptr;
    QLabel* pageLabel = nullptr;
    QLabel* status = nullptr;
    std::vector<std::pair<std::string, QCheckBox*>> standing;  // category, its box
};

#endif
