#include "SettingsWindow.h"

#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QSplitter>
#include <QTableWidget>
#include <QTextEdit>
#include <QVBoxLayout>

#include <ConsentProtocol.h>
#include <consentry/engine/ConsentStore.h>
#include <consentry/engine/ConsentUses.h>
#include <consentry/engine/PolicyRules.h>
#include <consentry/engine/TerminalText.h>

namespace {

// The method name handed to the receipts object and to each withdrawal made in this window.
constexpr const char* method = "consentry-settings";

// How long a read or write of a store waits for another process's lock,
// on the GUI thread, before it gives up and the window says the store is
// busy (the applications' own wait is seconds).
constexpr std::chrono::milliseconds storePatience(100);
constexpr std::chrono::milliseconds lookAgainAfter(1000);
constexpr std::size_t decisionsPerPage = 100;

// A table of read-only text cells, one row selected at a time.
QTableWidget* makeTable(const QStringList& headers, const QString& name)
{
    auto* table = new QTableWidget(0, static_cast<int>(headers.size()));
    table->setHorizontalHeaderLabels(headers);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    // Fitted to the contents once a redraw is done (fitColumns()), not at
    // each cell: that would measure every row again for every cell set.
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    table->horizontalHeader()->setStretchLastSection(true);
    table->verticalHeader()->hide();
    table->setAccessibleName(name);
    return table;
}

// A row's cells, the items there reused: a redrawn page changes their
// texts rather than making new ones.
void setRow(QTableWidget* table, int row, const QStringList& cells)
{
    for (int column = 0; column < cells.size(); ++column) {
        if (QTableWidgetItem* item = table->item(row, column)) {
            item->setText(cells[column]);
        } else {
            table->setItem(row, column, new QTableWidgetItem(cells[column]));
        }
    }
}

// Sets the cells `fill` sets as one change: the view, and a screen reader
// through it, hear of the rows once, not of each cell.
template <typename Fill>
void redrawRows(QTableWidget* table, int rows, Fill&& fill)
{
    table->setRowCount(rows);
    QAbstractItemModel* model = table->model();
    {
        const QSignalBlocker quiet(model);
        fill();
    }
    if (rows > 0) {
        emit model->dataChanged(model->index(0, 0), model->index(rows - 1, table->columnCount() - 1));
    }
}

void fitColumns(QTableWidget* table)
{
    table->resizeColumnsToContents();
    table->horizontalHeader()->setStretchLastSection(true);
}

// Stored bytes as a cell shows them: in the one form every view of stored
// text takes (the dialog's), so that an override or an invisible control
// cannot make a name or a value read as another.
QString shown(const std::string& bytes)
{
    return QString::fromStdString(consentry::engine::terminalSafe(bytes, consentry::engine::TerminalText::Field));
}

// The bytes a cell stands for, kept beside what it shows: a name that is not
// UTF-8, or that an escape changed, is acted on as it is stored.
constexpr int bytesRole = Qt::UserRole + 1;

std::string bytesOf(const QTableWidgetItem* item)
{
    return item == nullptr ? std::string() : item->data(bytesRole).toByteArray().toStdString();
}

void keepBytes(QTableWidget* table, int row, int column, const std::string& bytes)
{
    table->item(row, column)->setData(bytesRole, QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
}

// Shared by the widget and by the query in showSelectedUses, so that the bars, the captions and
// the days read agree.
constexpr int timelineDays = 30;

}  // namespace

// The uses of each of the last days, a bar a day, today on the right; what
// it shows is said in its accessible description as well.
class UseTimeline : public QWidget {
public:
    UseTimeline()
    {
        // The class has no Q_OBJECT, so its own tr would look in QWidget's context; the window's
        // tr keeps these strings with the others.
        setAccessibleName(SettingsWindow::tr("Uses in the last %1 days").arg(timelineDays));
        setMinimumHeight(48);
        // Zeros give the widget a description and a tooltip before a policy is chosen.
        setCounts(std::vector<int>(timelineDays, 0));
    }
    void setCounts(std::vector<int> perDay)
    {
        // Oldest day first: the last element is taken as today, both in the description and at the
        // right edge of the drawing.
        counts = std::move(perDay);
        int total = 0;
        for (const int count : counts) {
            total += count;
        }
        setAccessibleDescription(SettingsWindow::tr("%1 use(s) in the last %2 days, %3 today")
                                     .arg(total)
                                     .arg(counts.size())
                                     .arg(counts.empty() ? 0 : counts.back()));
        setToolTip(accessibleDescription());
        update();
    }
    QSize sizeHint() const override { return QSize(timelineDays * 10, 48); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        // The tallest day sets the scale. When it is 0 the loop below draws nothing and only the
        // base line remains, which also avoids a division by zero.
        const int most = counts.empty() ? 0 : *std::max_element(counts.begin(), counts.end());
        // A width of 300 with 30 days gives slots of 10; each bar then starts 1 pixel in and is 8
        // wide, leaving a gap between neighbours.
        const double slot = counts.empty() ? 0 : static_cast<double>(width()) / static_cast<double>(counts.size());
        painter.setPen(palette().color(QPalette::Mid));
        painter.drawLine(0, height() - 1, width(), height() - 1);
        for (std::size_t day = 0; day < counts.size() && most > 0; ++day) {
            // At height 48 the tallest bar gets 46 pixels. With a peak of 40, a day with one use
            // comes to 46 / 40 = 1 and is raised to 2, so that it still differs from a day with
            // none.
            const int bar = counts[day] == 0 ? 0 : std::max(2, counts[day] * (height() - 2) / most);
            painter.fillRect(
                QRectF(static_cast<double>(day) * slot + 1, height() - 1 - bar, std::max(1.0, slot - 2), bar),
                palette().color(QPalette::Highlight));
        }
    }

private:
    std::vector<int> counts;
};

SettingsWindow::SettingsWindow(QWidget* parent) : QMainWindow(parent)
{
    setWindowTitle(tr("Privacy: your decisions"));
    applications = new QListWidget;
    applications->setAccessibleName(tr("Applications"));
    decisions = makeTable({tr("Policy"), tr("Value"), tr("Source"), tr("Decided"), tr("Last sent")}, tr("Decisions"));
    shownText = new QTextEdit;
    shownText->setReadOnly(true);
    shownText->setAccessibleName(tr("Text you were shown"));
    history = makeTable({tr("Time (UTC)"), tr("Policy"), tr("Event"), tr("Answer"), tr("How")}, tr("History"));
    lastSent = new QLabel;
    lastSent->setWordWrap(true);
    lastSent->setTextFormat(Qt::PlainText);
    timeline = new UseTimeline;
    lastPayload = new QPlainTextEdit;
    lastPayload->setReadOnly(true);
    lastPayload->setAccessibleName(tr("Last payload sent"));
    lastPayload->setMaximumHeight(lastPayload->fontMetrics().lineSpacing() * 6);
    withdraw = new QPushButton(tr("&Withdraw decision"));
    reset = new QPushButton(tr("&Reset application"));
    previousPage = new QPushButton(tr("&Previous decisions"));
    nextPage = new QPushButton(tr("&Next decisions"));
    pageLabel = new QLabel;
    pageLabel->setTextFormat(Qt::PlainText);
    status = new QLabel;
    status->setAccessibleName(tr("Status"));
    status->setWordWrap(true);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(withdraw);
    buttons->addWidget(reset);
    buttons->addStretch();
    buttons->addWidget(pageLabel);
    buttons->addWidget(previousPage);
    buttons->addWidget(nextPage);
    auto* right = new QVBoxLayout;
    auto* decisionsLabel = new QLabel(tr("&Decisions"));
    decisionsLabel->setBuddy(decisions);
    right->addWidget(decisionsLabel);
    right->addWidget(decisions, 2);
    right->addLayout(buttons);
    auto* textLabel = new QLabel(tr("&Text you were shown"));
    textLabel->setBuddy(shownText);
    right->addWidget(textLabel);
    right->addWidget(shownText, 1);
    // What went under the selected decision: when last, how often, what.
    auto* usesBox = new QGroupBox(tr("What was sent under it"));
    usesBox->setAccessibleName(tr("What was sent under it"));
    auto* usesLayout = new QVBoxLayout;
    usesLayout->addWidget(lastSent);
    usesLayout->addWidget(timeline);
    timelineCaption = new QLabel;
    usesLayout->addWidget(timelineCaption);
    auto* payloadLabel = new QLabel(tr("&Last payload, exactly as sent"));
    payloadLabel->setBuddy(lastPayload);
    usesLayout->addWidget(payloadLabel);
    usesLayout->addWidget(lastPayload);
    usesBox->setLayout(usesLayout);
    right->addWidget(usesBox, 1);
    auto* historyLabel = new QLabel(tr("&History"));
    historyLabel->setBuddy(history);
    right->addWidget(historyLabel);
    right->addWidget(history, 2);
    right->addWidget(status);
    auto* rightSide = new QWidget;
    rightSide->setLayout(right);
    auto* left = new QVBoxLayout;
    auto* applicationsLabel = new QLabel(tr("&Applications"));
    applicationsLabel->setBuddy(applications);
    left->addWidget(applicationsLabel);
    left->addWidget(applications);
    // Refusals that answer for every application at once; never a grant.
    auto* standingBox = new QGroupBox(tr("Refuse for every application"));
    standingBox->setAccessibleName(tr("Standing preferences"));
    auto* standingLayout = new QVBoxLayout;
    for (const std::string& category : consentry::engine::ConsentAsking::policyCategories()) {
        auto* box = new QCheckBox(QString::fromStdString(category));
        box->setAccessibleName(tr("Refuse %1").arg(QString::fromStdString(category)));
        standingLayout->addWidget(box);
        standing.emplace_back(category, box);
        connect(box, &QCheckBox::toggled, this, [this] { writeStanding(); });
    }
    standingBox->setLayout(standingLayout);
    left->addWidget(standingBox);
    auto* leftSide = new QWidget;
    leftSide->setLayout(left);
    auto* split = new QSplitter;
    split->addWidget(leftSide);
    split->addWidget(rightSide);
    split->setStretchFactor(1, 3);
    split->setSizes({200, 700});
    setCentralWidget(split);
    resize(900, 760);

    // Chosen by the keyboard, the mouse or an assistive technology.
    connect(applications, &QListWidget::itemSelectionChanged, this, [this] { openSelected(); });
    connect(decisions, &QTableWidget::itemSelectionChanged, this, [this] { showSelectedText(); });
    connect(withdraw, &QPushButton::clicked, this, [this] { withdrawSelected(); });
    connect(reset, &QPushButton::clicked, this, [this] { resetApplication(); });
    connect(previousPage, &QPushButton::clicked, this, [this] {
        page = std::max(page - 1, 0);
        reload();
    });
    connect(nextPage, &QPushButton::clicked, this, [this] {
        ++page;
        reload();
    });
    // A host that starts, or a store that goes, changes the list.
    const QString list = QString::fromStdString(registry.path());
    registryWatch.addPath(QFileInfo(list).absolutePath());
    connect(&registryWatch, &QFileSystemWatcher::directoryChanged, this, [this] {
        reloadApplications();
        reloadStanding();
    });
    connect(&usesLook, &QTimer::timeout, this, [this] {
        std::int64_t issued = 0;
        std::int64_t newest = 0;
        if (store && store->ledger().readNumbering(issued, newest).ok() && issued != numberSeen) {
            reload();
        }
    });
    usesLook.start(2000);
    lookAgain.setSingleShot(true);
    lookAgain.setInterval(lookAgainAfter);
    connect(&lookAgain, &QTimer::timeout, this, [this] {
        if (store) {
            reload();
        } else {
            openSelected();
        }
    });
    reloadApplications();
    reloadStanding();
}

SettingsWindow::~SettingsWindow()
{
    stopReset = true;
    if (resetter.joinable()) {
        resetter.join();
    }
    closeStore();
}

void SettingsWindow::say(const QString& line)
{
    status->setText(line);
    // What a screen reader reads of the line, under its name "Status".
    status->setAccessibleDescription(line);
}

void SettingsWindow::reloadApplications()
{
    std::vector<consentry::engine::RegisteredApplication> listed;
    if (const auto read = registry.read(listed); !read.ok()) {
        say(shown(read.message()));
    }
    const QList<QListWidgetItem*> chosen = applications->selectedItems();
    const QString selected = chosen.isEmpty() ? QString() : chosen.front()->text();
    QStringList names;
    for (const auto& application : listed) {
        names << QString::fromStdString(application.id());
    }
    QStringList shown;
    for (int row = 0; row < applications->count(); ++row) {
        shown << applications->item(row)->text();
    }
    if (names == shown) {
        return;
    }
    const QSignalBlocker quiet(applications);
    applications->clear();
    applications->addItems(names);
    const int row = static_cast<int>(names.indexOf(selected));
    applications->setCurrentRow(row >= 0 ? row : 0);
    openSelected();
}

void SettingsWindow::closeStore()
{
    if (store && watcher != 0) {
        // The order matters: the watcher goes while the store is alive, then the receipts, which
        // were built on a reference to the store, then the store itself.
        store->removeWatcher(watcher);
    }
    watcher = 0;
    receipts.reset();
    store.reset();
}

void SettingsWindow::openSelected()
{
    closeStore();
    page = 0;
    shownPage.clear();
    newestShownReceipt.clear();
    historyReceiptRows = 0;
    shownSuppressed.clear();
    decisions->setRowCount(0);
    history->setRowCount(0);
    shownText->clear();
    const QList<QListWidgetItem*> chosen = applications->selectedItems();
    const QListWidgetItem* item = chosen.isEmpty() ? applications->currentItem() : chosen.front();
    if (item == nullptr) {
        say(tr("No application keeps decisions on this account yet."));
        return;
    }
    if (const auto found = registry.find(item->text().toStdString(), current); !found.ok()) {
        say(shown(found.message()));
        return;
    }
    consentry::engine::Status opened;
    store = consentry::sqlitestore::SqliteConfigurationManager::open(
        current.store(), consentry::sqlitestore::SqliteConfigurationManager::Access::ReadWrite, opened, storePatience);
    if (!store) {
        // Busy, or not to be used: said, and tried again in a while.
        say(tr("%1 cannot be opened now: %2. Trying again…").arg(shown(current.id()), shown(opened.message())));
        busyShown = true;
        lookAgain.start();
        return;
    }
    receipts = std::make_unique<consentry::engine::ConsentReceipts>(store->ledger(), current.id(), method);
    // Told on the store's thread; read again on this one.
    watcher = store->addWatcher(consentry::protocol::policyKeyPrefix,
                                [this](const std::string&, const std::optional<std::string>&) {
                                    QMetaObject::invokeMethod(
                                        this, [this] { reload(); }, Qt::QueuedConnection);
                                });
    say(QString());
    busyShown = false;
    reload();
}

void SettingsWindow::reload()
{
    if (!store) {
        return;
    }
    const std::string selectedPolicy =
        decisions->currentRow() >= 0 ? bytesOf(decisions->item(decisions->currentRow(), 0)) : std::string();
    const std::string prefix = consentry::protocol::policyKeyPrefix;
    std::vector<std::pair<std::string, consentry::engine::StoredValue>> stored;
    const std::size_t skip = static_cast<std::size_t>(page) * decisionsPerPage;
    std::size_t passed = 0;
    bool more = false;
    const auto read =
        store->walkPrefix(prefix, [&](const std::string& key, const consentry::engine::StoredValue& value) {
            if (value.value == consentry::protocol::undecided || passed++ < skip) {
                return true;
            }
            if (stored.size() == decisionsPerPage) {
                more = true;
                return false;
            }
            stored.emplace_back(*consentry::protocol::policyOfKey(key), value);
            return true;
        });
    if (!read.ok()) {
        // What was last read stays; it is not "no decisions".
        say(tr("%1 cannot be read now (%2); shown as last read. Reading again…")
                .arg(shown(current.id()), shown(read.message())));
        busyShown = true;
        lookAgain.start();
        return;
    }
    if (busyShown) {
        busyShown = false;
        say(QString());
    }
    if (stored.empty() && page > 0) {
        // The page's decisions went meanwhile: the last page that has some.
        page = static_cast<int>((passed == 0 ? 0 : passed - 1) / decisionsPerPage);
        reload();
        return;
    }
    pageLabel->setText(stored.empty() ? QString()
                                      : tr("Decisions %1 to %2%3")
                                            .arg(skip + 1)
                                            .arg(skip + stored.size())
                                            .arg(more ? tr(", more on the next page") : QString()));
    previousPage->setEnabled(page > 0);
    nextPage->setEnabled(more);
    // What this read covers: a record after it reads all again.
    std::int64_t newestRecord = 0;
    store->ledger().readNumbering(numberSeen, newestRecord);
    // When each policy's last use went, read once through.
    std::map<std::string, std::string> sentAt;
    std::size_t uses = 0;
    store->ledger().walkUses(std::string(), [&](const consentry::engine::ConsentUse& use) {
        if (!use.isPruning()) {
            sentAt[use.policyName] = use.time;
            ++uses;
        }
        return true;
    });
    // Each decision as its application reads it, by the settings it keeps
    // with them (its texts are not read here), and who made it: its
    // policy's newest receipt, a point read.
    consentry::engine::KeptPolicySettings kept;
    const bool known = consentry::engine::KeptPolicySettings::readFrom(*store, kept);
    const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
    std::vector<ShownDecision> rows;
    for (const auto& [policy, value] : stored) {
        const char* expired = consentry::engine::expiryOf(value.value, value.setAtMilliseconds, value.textSha256,
                                                          kept.of(policy), now, std::string());
        std::vector<consentry::engine::ConsentReceipt> latest;
        receipts->newest(policy, 1, latest);
        const bool standingMade = !latest.empty() && latest.back().actor == consentry::engine::standingPreference &&
                                  latest.back().answer == value.value;
        const QString source = expired != nullptr ? tr("expired (%1): it asks again").arg(expired)
                               : standingMade     ? tr("your standing preference")
                               : known            ? tr("yours")
                                                  : tr("yours, as stored");
        const QString decided =
            value.setAtMilliseconds > 0
                ? QDateTime::fromMSecsSinceEpoch(value.setAtMilliseconds, Qt::UTC).toString("yyyy-MM-dd hh:mm")
                : QString();
        const auto sent = sentAt.find(policy);
        rows.push_back({policy,
                        value.value,
                        {shown(policy), shown(value.value), source, decided,
                         sent == sentAt.end() ? tr("never") : shown(sent->second).left(16).replace('T', ' ')}});
    }
    // Only what changed is redrawn: a window that rebuilt its tables at
    // every record would keep a screen reader, and the person, waiting.
    const bool pageChanged = rows != shownPage;
    if (pageChanged) {
        const QSignalBlocker quiet(decisions);
        int selectedRow = -1;
        redrawRows(decisions, static_cast<int>(rows.size()), [&] {
            for (int row = 0; row < static_cast<int>(rows.size()); ++row) {
                const ShownDecision& line = rows[static_cast<std::size_t>(row)];
                setRow(decisions, row, line.cells);
                keepBytes(decisions, row, 0, line.policy);
                keepBytes(decisions, row, 1, line.value);
                selectedRow = line.policy == selectedPolicy ? row : selectedRow;
            }
        });
        decisions->setCurrentCell(selectedRow >= 0 ? selectedRow : (rows.empty() ? -1 : 0), 0);
        fitColumns(decisions);
        shownPage = std::move(rows);
    }
    reloadHistory();
    withdraw->setEnabled(!stored.empty());
    reset->setEnabled(!stored.empty() && !resetter.joinable());
    if (pageChanged) {
        showSelectedText();
    } else if (uses != usesShown) {
        showSelectedUses();
    }
    usesShown = uses;
}

void SettingsWindow::reloadHistory()
{
    // The newest receipts, read from the end of the ledger (a long history
    // is neither read nor held); those shown already stay, the new ones are
    // added below them and the oldest beyond the limit go.
    constexpr int newestShown = 1000;
    std::vector<consentry::engine::ConsentReceipt> newest;
    receipts->newest(std::string(), newestShown, newest);
    std::size_t from = 0;
    const auto known =
        std::find_if(newest.rbegin(), newest.rend(), [&](const consentry::engine::ConsentReceipt& receipt) {
            return !newestShownReceipt.empty() && receipt.recordHash == newestShownReceipt;
        });
    const bool redrawn = known == newest.rend();
    if (!redrawn) {
        from = static_cast<std::size_t>(newest.rend() - known);
    } else {
        history->setRowCount(0);
        historyReceiptRows = 0;
        shownSuppressed.clear();
    }
    for (std::size_t next = from; next < newest.size(); ++next) {
        const consentry::engine::ConsentReceipt& receipt = newest[next];
        history->insertRow(historyReceiptRows);
        setRow(history, historyReceiptRows,
               {shown(receipt.time).left(19).replace('T', ' '), shown(receipt.policyName), shown(receipt.event),
                shown(receipt.answer), shown(receipt.method)});
        ++historyReceiptRows;
    }
    for (; historyReceiptRows > newestShown; --historyReceiptRows) {
        history->removeRow(0);
    }
    newestShownReceipt = newest.empty() ? std::string() : newest.back().recordHash;
    if (redrawn) {
        fitColumns(history);  // new rows below, once it is filled, keep the widths
    }
    // Below them, the requests not asked after repeated dismissals: a count
    // each.
    const std::string prefix = consentry::engine::ConsentAsking::suppressedRequestsKey(std::string());
    std::vector<std::pair<std::string, std::string>> suppressed;
    store->walkPrefix(prefix, [&](const std::string& key, const consentry::engine::StoredValue& count) {
        suppressed.emplace_back(key.substr(prefix.size()), count.value);
        return true;
    });
    if (suppressed == shownSuppressed) {
        return;
    }
    history->setRowCount(historyReceiptRows);
    for (const auto& [policy, count] : suppressed) {
        const int at = history->rowCount();
        history->insertRow(at);
        setRow(history, at,
               {QString(), shown(policy), tr("not asked"), tr("%1 request(s)").arg(shown(count)),
                tr("dismissed too often")});
    }
    shownSuppressed = std::move(suppressed);
}

void SettingsWindow::showSelectedText()
{
    shownText->clear();
    const int row = decisions->currentRow();
    if (!receipts || row < 0 || decisions->item(row, 0) == nullptr) {
        return;
    }
    const std::string policy = bytesOf(decisions->item(row, 0));
    const std::string value = bytesOf(decisions->item(row, 1));
    // The text of the latest receipt that answered the value kept (since
    // the last withdrawal), looked for among the policy's newest receipts,
    // where it is unless the host asked many times since.
    std::string sha256;
    std::vector<consentry::engine::ConsentReceipt> latest;
    receipts->newest(policy, 64, latest);
    for (auto receipt = latest.rbegin(); receipt != latest.rend() && sha256.empty(); ++receipt) {
        if (receipt->event == consentry::engine::events::withdrawn) {
            break;
        }
        if (receipt->answer == value && !receipt->textSha256.empty()) {
            sha256 = receipt->textSha256;
        }
    }
    std::string bytes;
    if (!sha256.empty() && receipts->text(sha256, bytes).ok()) {
        // Shown as text, never as markup, and as the dialog showed it: what
        // would move or hide text is escaped.
        shownText->setPlainText(QString::fromStdString(
            consentry::engine::terminalSafe(bytes, consentry::engine::TerminalText::ConsentText)));
    }
    showSelectedUses();
}

void SettingsWindow::showSelectedUses()
{
    lastSent->clear();
    lastPayload->clear();
    timeline->setCounts(std::vector<int>(timelineDays, 0));
    timelineCaption->clear();
    const int row = decisions->currentRow();
    if (!store || !receipts || row < 0 || decisions->item(row, 0) == nullptr) {
        return;
    }
    const std::string policy = bytesOf(decisions->item(row, 0));
    consentry::engine::UseSummary summary;
    if (const auto read = consentry::engine::UseSummary::read(store->ledger(), policy, timelineDays, summary);
        !read.ok()) {
        lastSent->setText(QString::fromStdString(read.message()));
        return;
    }
    timeline->setCounts(summary.perDay());
    timelineCaption->setText(tr("%1, a bar a day (today on the right)").arg(timeline->accessibleDescription()));
    if (!summary.lastUse()) {
        lastSent->setText(tr("Nothing was sent under it."));
        return;
    }
    const consentry::engine::ConsentUse& last = *summary.lastUse();
    lastSent->setText(tr("Last sent %1: %2 byte(s) to %3%4, allowed by %5.")
                          .arg(QString::fromStdString(last.time).left(19).replace('T', ' '))
                          .arg(last.bytes)
                          .arg(shown(last.destination))
                          .arg(last.tag.empty() ? QString() : " (" + shown(last.tag) + ")")
                          .arg(last.basis == consentry::engine::useBases::consent    ? tr("your consent")
                               : last.basis == consentry::engine::useBases::thisTime ? tr("your consent for this time")
                               : last.basis == consentry::engine::useBases::administrator
                                   ? tr("your administrator")
                                   : tr("nothing: you had withdrawn it just before")));
    if (summary.lastPayload()) {
        // The bytes as text, escaped where they would not read as text.
        lastPayload->setPlainText(QString::fromStdString(
            consentry::engine::terminalSafe(*summary.lastPayload(), consentry::engine::TerminalText::ConsentText)));
    } else if (summary.lastWithPayload()) {
        lastPayload->setPlainText(
            tr("Only its SHA-256 is kept: %1").arg(QString::fromStdString(summary.lastWithPayload()->payloadSha256)));
    }
}

void SettingsWindow::withdrawSelected()
{
    const int row = decisions->currentRow();
    if (!receipts || row < 0 || decisions->item(row, 0) == nullptr) {
        return;
    }
    const std::string policy = bytesOf(decisions->item(row, 0));
    if (const auto withdrawn = receipts->withdrawAll({policy}, method); !withdrawn.ok()) {
        say(tr("Nothing was withdrawn: %1").arg(shown(withdrawn.message())));
        return;
    }
    say(tr("%1: your decision on %2 is withdrawn; it will ask again.").arg(shown(current.id()), shown(policy)));
}

void SettingsWindow::resetApplication()
{
    if (!store || resetter.joinable()) {
        return;
    }
    // Every decision of the person's, not only this page's, withdrawn a
    // slice at a time on a thread of its own, through a connection of its
    // own that waits for the store as the applications do.
    reset->setEnabled(false);
    say(tr("%1: withdrawing every decision of yours…").arg(shown(current.id())));
    resetter = std::thread([this, path = current.store(), id = current.id()] {
        consentry::engine::Status result;
        std::size_t done = 0;
        std::size_t total = 0;
        const auto own = consentry::sqlitestore::SqliteConfigurationManager::open(
            path, consentry::sqlitestore::SqliteConfigurationManager::Access::ReadWrite, result);
        if (own && result.ok()) {
            std::vector<std::string> policies;
            const std::string prefix = consentry::protocol::policyKeyPrefix;
            result = own->walkPrefix(prefix, [&](const std::string& key, const consentry::engine::StoredValue& value) {
                if (value.value != consentry::protocol::undecided) {
                    policies.push_back(*consentry::protocol::policyOfKey(key));
                }
                return true;
            });
            total = policies.size();
            consentry::engine::ConsentReceipts withdrawing(own->ledger(), id, method);
            if (result.ok()) {
                result = consentry::engine::withdrawInSlices(withdrawing, policies, method,
                                                             [&](const std::vector<std::string>& slice) {
                                                                 done += slice.size();
                                                                 return !stopReset;
                                                             });
            }
        }
        QMetaObject::invokeMethod(
            this,
            [this, result, done, total, id] {
                resetter.join();
                reset->setEnabled(true);
                say(result.ok() ? tr("%1: every decision of yours is withdrawn.").arg(QString::fromStdString(id))
                                : tr("%1: %2 of %3 decision(s) withdrawn; the rest were not: %4")
                                      .arg(shown(id))
                                      .arg(done)
                                      .arg(total)
                                      .arg(shown(result.message())));
            },
            Qt::QueuedConnection);
    });
}

void SettingsWindow::reloadStanding()
{
    // What the applications apply, read as they read it: a file they do not
    // use ticks nothing, and the window says why.
    const std::string file = consentry::engine::ConsentAsking::defaultStandingPreferencesFile();
    std::vector<std::string> refused;
    const consentry::engine::Status read = consentry::engine::ConsentAsking::standingRefusals(file, refused);
    for (const auto& [category, box] : standing) {
        const QSignalBlocker quiet(box);
        box->setChecked(std::find(refused.begin(), refused.end(), category) != refused.end());
    }
    if (!read.ok()) {
        say(tr("Your standing preferences in %1 are not used by any application: %2")
                .arg(QString::fromStdString(file), QString::fromStdString(read.message())));
    }
}

void SettingsWindow::writeStanding()
{
    const QString path = QString::fromStdString(consentry::engine::ConsentAsking::defaultStandingPreferencesFile());
    if (path.isEmpty()) {
        say(tr("Your standing preferences cannot be kept: HOME is not an absolute path."));
        return;
    }
    QJsonObject preferences;
    for (const auto& [category, box] : standing) {
        if (box->isChecked()) {
            preferences.insert(QString::fromStdString(category), "Deny");
        }
    }
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    const QByteArray bytes = QJsonDocument(preferences).toJson();
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() ||
        !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) || !file.commit()) {
        say(tr("Your standing preferences could not be written: %1").arg(file.errorString()));
        return;
    }
    say(tr("Your standing preferences are saved: every application reads them when it would ask."));
}
