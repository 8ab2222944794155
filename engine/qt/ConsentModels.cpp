/*
 * Table models that show a consent client's decisions, receipts and uses without reading the store
 * on the view's thread. refresh() takes a read from the concrete model, runs it on a one-thread
 * pool, then posts back a closure that puts the new rows in place, and loaded() follows. The
 * reading half uses the client and leaves the model's rows alone; rows change only on the model's
 * own thread, so they carry no lock. A new client, a new policy filter and the client's signals
 * each lead back to refresh().
 */
#include "consentry/engine/ConsentModels.h"

#include <deque>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include <QCoreApplication>
#include <QDateTime>
#include <QLocale>
#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>

#include "ConsentProtocol.h"
#include "ModelSupport.h"
#include "consentry/engine/ConsentReceipts.h"
#include "consentry/engine/ConsentStore.h"
#include "consentry/engine/ConsentUse.h"
#include "consentry/engine/ReceiptLedger.h"
#include "consentry/engine/TerminalText.h"

namespace consentry::engine {

using namespace consentry::models;

// A read asked for while one runs is made once after it, so that a burst of
// changes costs two reads, not one each; it is made anew then, so that a
// filter changed meanwhile is read with its new value.
struct CONSENTRY_ENGINE_NO_EXPORT ClientTableModel::Private {
    // One thread is enough: `running` already keeps a second read from starting before the first
    // one's rows have been handed over.
    explicit Private(std::vector<const char*> titles) : columnTitles(std::move(titles)) { pool.setMaxThreadCount(1); }

    // In the model's own translation context.
    const std::vector<const char*> columnTitles;
    // Turns null by itself when the client is destroyed; the next refresh() then clears the rows
    // instead of reading.
    QPointer<ConsentClient> current;
    // Which client a read was made for: rows read from one replaced since
    // are not shown.
    unsigned generation = 0;
    // True from the start of a read until its posted closure runs on the model's thread, not
    // merely until the pool's job ends.
    bool running = false;
    // A flag and not a count: five changes during one read set it five times and still cost one
    // more read.
    bool again = false;
    QThreadPool pool;
};

ClientTableModel::ClientTableModel(std::vector<const char*> columnTitles, QObject* parent)
    : QAbstractTableModel(parent), d(std::make_unique<Private>(std::move(columnTitles)))
{}

// The read under way ends first: it uses the client.
ClientTableModel::~ClientTableModel()
{
    // The job holds a plain pointer to this object and to the client. The closure it posts is
    // addressed to this object, so Qt discards it if it has not run by the time the object is
    // gone.
    d->pool.waitForDone();
}

ConsentClient* ClientTableModel::client() const
{
    return d->current;
}

// Replaces the client, null included. The order matters: the old client's signals are cut, the
// read that still uses it is waited for, and only then do the pointer and the generation change.
void ClientTableModel::setClient(ConsentClient* client)
{
    if (client == d->current) {
        return;
    }
    if (d->current) {
        // Drops each connection from the old client to this model, so those a subclass made in
        // following() go too.
        d->current->disconnect(this);
    }
    // Blocks the caller until the read ends. Its closure may still be queued afterwards, with
    // `running` still true, so the refresh() below may only set `again`; the closure then sees the
    // newer generation, drops its rows and starts the read for the new client.
    d->pool.waitForDone();
    d->current = client;
    ++d->generation;
    if (client != nullptr) {
        connect(client, &ConsentClient::decisionChanged, this, &ClientTableModel::refresh);
        connect(client, &ConsentClient::withdrawn, this, &ClientTableModel::refresh);
        connect(client, &ConsentClient::answered, this, &ClientTableModel::refresh);
        following(*client);
    }
    emit clientChanged();
    refresh();
}

// A hook for subclasses that need more of the client's signals than the three setClient()
// connects. Nothing has to be undone by the subclass, since setClient() disconnects them together.
void ClientTableModel::following(ConsentClient&) {}

// Runs `change` between the two reset calls, so that views drop their indexes before the rows move
// and ask for the new ones afterwards. `change` is called at once, so it may capture locals by
// reference.
void ClientTableModel::resetRows(const std::function<void()>& change)
{
    beginResetModel();
    change();
    endResetModel();
}

int ClientTableModel::count() const
{
    return rowsHeld();
}

int ClientTableModel::rowCount(const QModelIndex& parent) const
{
    // A flat table: Qt asks for the children of a cell with a valid parent, and a cell has none.
    return parent.isValid() ? 0 : rowsHeld();
}

int ClientTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(d->columnTitles.size());
}

QVariant ClientTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Sections beyond the titles, row headers and roles other than the display one go to Qt's
    // default.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
        section >= static_cast<int>(d->columnTitles.size())) {
        return QAbstractTableModel::headerData(section, orientation, role);
    }
    // The context is the class name of the concrete model at run time, which must equal the
    // context given to QT_TRANSLATE_NOOP in its constructor. Translating here, not when the titles
    // are stored, lets a translator installed later take effect.
    return QCoreApplication::translate(metaObject()->className(), d->columnTitles[static_cast<std::size_t>(section)]);
}

// Starts a read, or notes that one is wanted. It returns before new rows are there, except without
// a client, when the rows are cleared and loaded() is emitted before it returns.
void ClientTableModel::refresh()
{
    ConsentClient* const client = d->current;
    if (client == nullptr) {
        clearRows();
        emit loaded();
        return;
    }
    if (d->running) {
        d->again = true;
        return;
    }
    d->running = true;
    const unsigned startedIn = d->generation;
    // rowRead() is evaluated here, on the caller's thread, so the filter is copied before the job
    // starts. The job itself runs only `read`, which gives back the closure that will change the
    // rows.
    d->pool.start([this, client, startedIn, read = rowRead()] {
        std::function<void()> take = read(*client);
        // Back to the model's thread: row changes and their signals have to happen where the views
        // live.
        QMetaObject::invokeMethod(
            this,
            [this, startedIn, take = std::move(take)] {
                d->running = false;
                if (startedIn == d->generation) {
                    // Called at most once per read, because the closure moves its rows out into
                    // the model.
                    take();
                    emit loaded();
                }
                // The exchange stands first so that the flag is cleared even when the generation
                // differs. In the other order a changed client would leave `again` set, and the
                // next read would be followed by a needless one.
                if (std::exchange(d->again, false) || startedIn != d->generation) {
                    refresh();
                }
            },
            Qt::QueuedConnection);
    });
}

PolicyTableModel::PolicyTableModel(std::vector<const char*> columnTitles, QObject* parent)
    : ClientTableModel(std::move(columnTitles), parent)
{}

PolicyTableModel::~PolicyTableModel() = default;

QString PolicyTableModel::policyName() const
{
    return name;
}

// An equal name does nothing, so a binding that writes the same value back causes no read. The
// signal goes out before the read, while the rows still belong to the old filter.
void PolicyTableModel::setPolicyName(const QString& policyName)
{
    if (policyName != name) {
        name = policyName;
        emit policyNameChanged();
        refresh();
    }
}

// One policy as the decisions table shows it. `name` is the key that rows are merged and compared
// by; `source` stays Undecided for a policy that has a text but no stored decision.
struct DecisionRow {
    std::string name;
    QString shownName;  // the host's name for it, as a person sees it
    QString value;
    ConsentDecision::Source source = ConsentDecision::Source::Undecided;
    QDateTime decidedAt;
};

struct CONSENTRY_ENGINE_NO_EXPORT DecisionsModel::Private {
    static std::vector<DecisionRow> read(ConsentClient& client);

    std::vector<DecisionRow> rows;
};

// Merges two lists by policy name: policies with texts start as undecided, then stored decisions
// overwrite them. With texts for a and b and decisions for b and c, the rows are a (undecided), b
// and c (both decided).
std::vector<DecisionRow> DecisionsModel::Private::read(ConsentClient& client)
{
    std::map<std::string, DecisionRow> byName;
    for (const QString& name : client.policiesWithTexts()) {
        DecisionRow row;
        row.name = name.toStdString();
        row.value = QString::fromLatin1(consentry::protocol::undecided);
        byName.emplace(row.name, row);
    }
    for (const ConsentDecision& decision : client.decisions()) {
        // Creates the row when the policy has a decision but no text, so such a decision is listed
        // as well.
        DecisionRow& row = byName[decision.policyName.toStdString()];
        row.name = decision.policyName.toStdString();
        row.value = decision.value;
        row.source = decision.source;
        // When it was stored, as the store keeps it beside the value: no
        // history is read for it.
        row.decidedAt = decision.decidedAt;
    }
    const PolicyNames names(client);
    std::vector<DecisionRow> rows;
    rows.reserve(byName.size());
    // The map yields names in byte order, whatever order the client listed them in. Two reads of
    // the same policies thus give the same sequence, which the row by row comparison in rowRead()
    // relies on.
    for (auto& entry : byName) {
        entry.second.shownName = names.shown(entry.first);
        rows.push_back(std::move(entry.second));
    }
    return rows;
}

DecisionsModel::DecisionsModel(QObject* parent)
    : ClientTableModel({QT_TRANSLATE_NOOP("consentry::engine::DecisionsModel", "Policy"),
                        QT_TRANSLATE_NOOP("consentry::engine::DecisionsModel", "Decision"),
                        QT_TRANSLATE_NOOP("consentry::engine::DecisionsModel", "Decided by"),
                        QT_TRANSLATE_NOOP("consentry::engine::DecisionsModel", "When")},
                       parent),
      d(std::make_unique<Private>())
{
    static_assert(ColumnCount == 4, "a title for each column");
}

DecisionsModel::DecisionsModel(ConsentClient& client, QObject* parent) : DecisionsModel(parent)
{
    // The delegated constructor has finished, so `d` exists when setClient() reaches rowRead()
    // through refresh().
    setClient(&client);
}

// The rows are freed here, before the base destructor waits for a running read. That works only
// while the reading half keeps away from `d`; a read that looked at the rows would find them gone.
DecisionsModel::~DecisionsModel() = default;

int DecisionsModel::rowsHeld() const
{
    return static_cast<int>(d->rows.size());
}

void DecisionsModel::clearRows()
{
    resetRows([this] { d->rows.clear(); });
}

// Two stages: the outer closure reads on the pool's thread, the inner one runs on the model's
// thread. The comparison with the present rows belongs to the inner one, since `d->rows` may
// change until then.
ClientTableModel::RowRead DecisionsModel::rowRead()
{
    return [this](ConsentClient& client) -> std::function<void()> {
        return [this, rows = Private::read(client)]() mutable {
            bool sameNames = rows.size() == d->rows.size();
            // Names alone decide: a, b, c read again with new values updates in place, while a, b,
            // c, d differs in size and leads to a reset.
            for (std::size_t i = 0; sameNames && i < rows.size(); ++i) {
                sameNames = rows[i].name == d->rows[i].name;
            }
            // The same policies: the rows stay, and a view keeps its selection.
            if (sameNames) {
                d->rows = std::move(rows);
                // With no rows, index(count() - 1, ...) would ask for row -1, and there is no cell
                // to announce.
                if (!d->rows.empty()) {
                    emit dataChanged(index(0, 0), index(count() - 1, ColumnCount - 1));
                }
            } else {
                resetRows([this, &rows] { d->rows = std::move(rows); });
            }
        };
    };
}

// The display role gives text by column; the other roles ignore the column and answer for the
// whole row.
QVariant DecisionsModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= count()) {
        return QVariant();
    }
    const DecisionRow& row = d->rows[static_cast<std::size_t>(index.row())];
    switch (role) {
        case Qt::DisplayRole:
            // Each branch returns, the default too, so control does not run on into the next role.
            switch (index.column()) {
                case PolicyColumn:
                    return row.shownName;
                case ValueColumn:
                    return shownWord(row.value.toStdString());
                case SourceColumn:
                    return sourceText(row.source);
                case DecidedColumn:
                    return shownTime(row.decidedAt);
                default:
                    return QVariant();
            }
        case PolicyNameRole:
            return field(row.name);
        case ValueRole:
            return field(row.value.toStdString());
        case SourceRole:
            return QVariant::fromValue(row.source);
        case SourceTextRole:
            return sourceText(row.source);
        case DecidedAtRole:
            return row.decidedAt;
        case WithdrawableRole:
            // The same condition as in withdraw(), so a view can enable its button by this role
            // and the call will agree.
            return row.source == ConsentDecision::Source::Person;
        case RawRole:
            // The stored name and the value as bytes, without the helpers used for the shown
            // forms.
            return QVariantMap{{"policyName", QByteArray::fromStdString(row.name)}, {"value", row.value.toUtf8()}};
        default:
            return QVariant();
    }
}

QHash<int, QByteArray> DecisionsModel::roleNames() const
{
    // This table replaces Qt's default one, so "display" has to be listed again for QML delegates
    // to find it.
    return {{Qt::DisplayRole, "display"},
            {PolicyNameRole, "policyName"},
            {ValueRole, "value"},
            {SourceRole, "source"},
            {SourceTextRole, "sourceText"},
            {DecidedAtRole, "decidedAt"},
            {WithdrawableRole, "withdrawable"},
            {RawRole, "raw"}};
}

QString DecisionsModel::policyNameAt(int row) const
{
    return row >= 0 && row < count() ? QString::fromStdString(d->rows[static_cast<std::size_t>(row)].name) : QString();
}

// True means the client was asked, not that the withdrawal is stored. The row is left as it is; a
// later signal of the client brings the new state through refresh(). An unknown row, a missing
// client or a decision not made by the person gives false.
bool DecisionsModel::withdraw(int row)
{
    if (row < 0 || row >= count() || client() == nullptr ||
        d->rows[static_cast<std::size_t>(row)].source != ConsentDecision::Source::Person) {
        return false;
    }
    client()->withdraw(policyNameAt(row));
    return true;
}

// The rows of the receipts' and the uses' models, newest first.
template <typename Row>
struct HeldRows {
    using Read = std::vector<Row> (*)(ConsentClient& client, const std::string& policyName);

    // Filled and cleared on the model's thread only. The closures below keep a pointer to this
    // struct, so it must stay at one address, as it does inside a model's Private.
    std::vector<Row> rows;

    // A read of the rows of `policyName` (all when empty) with `read`, whose
    // rows replace these inside `reset` (the model's).
    template <typename Reset>
    std::function<std::function<void()>(ConsentClient&)> readOf(Read read, const QString& policyName, Reset reset)
    {
        // The policy name is copied into the closure as bytes, so a later change of the filter
        // cannot reach a read under way. `read` is a plain function pointer and so carries no
        // model state to the other thread.
        return [this, read, reset, policy = policyName.toStdString()](ConsentClient& client) -> std::function<void()> {
            return [this, reset, fresh = read(client, policy)]() mutable {
                reset([this, &fresh] { rows = std::move(fresh); });
            };
        };
    }
    int count() const { return static_cast<int>(rows.size()); }
    // The row of `index`, or none.
    const Row* at(const QModelIndex& index) const
    {
        // The pointer leads into the vector and holds only until the next reset; data() uses it
        // within one call.
        return index.isValid() && index.row() < count() ? &rows[static_cast<std::size_t>(index.row())] : nullptr;
    }
};

// A receipt with its display forms, worked out once during the read so that data() does not repeat
// the work for each painted cell.
struct ReceiptRow {
    ConsentReceipt receipt;
    QString shownPolicy;  // the host's name for the policy, as a person sees it
    QDateTime time;
    QString text;          // escaped, as the dialog shows it
    QByteArray textBytes;  // exactly as kept
};

struct CONSENTRY_ENGINE_NO_EXPORT ReceiptsModel::Private {
    static std::vector<ReceiptRow> read(ConsentClient& client, const std::string& policyName);

    HeldRows<ReceiptRow> held;
};

// Runs on the pool's thread. Builds newest-first rows out of at most mostRows receipts, joining to
// each the text it names by hash.
std::vector<ReceiptRow> ReceiptsModel::Private::read(ConsentClient& client, const std::string& policyName)
{
    ConsentReceipts& receipts = client.store().receipts();
    // The newest ones only, read from the end: a page that lists a million
    // is read by nobody.
    std::vector<ConsentReceipt> history;
    std::vector<ReceiptRow> rows;
    const Status read = receipts.newest(policyName, ReceiptsModel::mostRows, history);
    if (!read.ok()) {
        // A failed read gives an empty table; loaded() is emitted all the same.
        return rows;
    }
    // Each text is read once, however many receipts show it.
    std::map<std::string, std::pair<QString, QByteArray>> texts;
    const PolicyNames names(client);
    rows.reserve(history.size());
    // Walked from the back because the rows are held newest first: a history of r1, r2, r3 gives
    // the rows r3, r2, r1.
    for (auto receipt = history.rbegin(); receipt != history.rend(); ++receipt) {
        ReceiptRow row;
        row.time = receiptTime(receipt->time);
        row.shownPolicy = names.shown(receipt->policyName);
        // A receipt without a hash names no text, and its row keeps both text fields empty.
        if (!receipt->textSha256.empty()) {
            auto known = texts.find(receipt->textSha256);
            if (known == texts.end()) {
                std::string bytes;
                // A text that cannot be read is remembered as an empty pair, so it is not tried
                // again: 500 receipts that name two hashes cost two reads, even if one of them
                // fails.
                const bool kept = receipts.text(receipt->textSha256, bytes).ok();
                known = texts
                            .emplace(receipt->textSha256, kept ? std::make_pair(QString::fromStdString(terminalSafe(
                                                                                    bytes, TerminalText::ConsentText)),
                                                                                QByteArray::fromStdString(bytes))
                                                               : std::make_pair(QString(), QByteArray()))
                            .first;
            }
            row.text = known->second.first;
            row.textBytes = known->second.second;
        }
        // Moved last: the lines above still need the receipt's time, policy name and hash.
        row.receipt = std::move(*receipt);
        rows.push_back(std::move(row));
    }
    return rows;
}

ReceiptsModel::ReceiptsModel(QObject* parent)
    : PolicyTableModel({QT_TRANSLATE_NOOP("consentry::engine::ReceiptsModel", "When"),
                        QT_TRANSLATE_NOOP("consentry::engine::ReceiptsModel", "Policy"),
                        QT_TRANSLATE_NOOP("consentry::engine::ReceiptsModel", "Event"),
                        QT_TRANSLATE_NOOP("consentry::engine::ReceiptsModel", "Answer"),
                        QT_TRANSLATE_NOOP("consentry::engine::ReceiptsModel", "How"),
                        QT_TRANSLATE_NOOP("consentry::engine::ReceiptsModel", "Language")},
                       parent),
      d(std::make_unique<Private>())
{
    static_assert(ColumnCount == 6, "a title for each column");
}

ReceiptsModel::ReceiptsModel(ConsentClient& client, QObject* parent) : ReceiptsModel(parent)
{
    setClient(&client);
}

ReceiptsModel::~ReceiptsModel() = default;

int ReceiptsModel::rowsHeld() const
{
    return d->held.count();
}

void ReceiptsModel::clearRows()
{
    resetRows([this] { d->held.rows.clear(); });
}

// The reset is handed over as a closure because resetRows() belongs to the model, while HeldRows
// knows nothing of models.
ClientTableModel::RowRead ReceiptsModel::rowRead()
{
    return d->held.readOf(&Private::read, policyName(),
                          [this](const std::function<void()>& change) { resetRows(change); });
}

QVariant ReceiptsModel::data(const QModelIndex& index, int role) const
{
    const ReceiptRow* const held = d->held.at(index);
    if (held == nullptr) {
        return QVariant();
    }
    const ReceiptRow& row = *held;
    const ConsentReceipt& receipt = row.receipt;
    if (role == Qt::DisplayRole) {
        switch (index.column()) {
            case TimeColumn:
                return shownTime(row.time);
            case PolicyColumn:
                return row.shownPolicy;
            case EventColumn:
                // An event with a lifetime shows both, as "event (lifetime)"; without one, the
                // event alone.
                return receipt.lifetime.empty() ? shownWord(receipt.event)
                                                : shownWord(receipt.event) + " (" + shownWord(receipt.lifetime) + ")";
            case AnswerColumn:
                return shownWord(receipt.answer);
            case MethodColumn:
                return field(receipt.method);
            case LanguageColumn:
                return field(receipt.language);
            default:
                return QVariant();
        }
    }
    switch (role) {
        // The tooltip ignores the column, so hovering over any cell of the row shows the text.
        case Qt::ToolTipRole:
        case TextRole:
            return row.text;
        case TimeRole:
            return row.time;
        case PolicyNameRole:
            return field(receipt.policyName);
        case EventRole:
            return field(receipt.event);
        case AnswerRole:
            return field(receipt.answer);
        case MethodRole:
            return field(receipt.method);
        case LanguageRole:
            return field(receipt.language);
        case LifetimeRole:
            return field(receipt.lifetime);
        case ReceiptIdRole:
            return field(receipt.receiptId);
        case RawRole:
            // The stored bytes of each field, with the text as `textBytes` and not the escaped
            // form the text role gives.
            return QVariantMap{{"policyName", QByteArray::fromStdString(receipt.policyName)},
                               {"event", QByteArray::fromStdString(receipt.event)},
                               {"answer", QByteArray::fromStdString(receipt.answer)},
                               {"method", QByteArray::fromStdString(receipt.method)},
                               {"language", QByteArray::fromStdString(receipt.language)},
                               {"lifetime", QByteArray::fromStdString(receipt.lifetime)},
                               {"receiptId", QByteArray::fromStdString(receipt.receiptId)},
                               {"text", row.textBytes}};
        default:
            return QVariant();
    }
}

QHash<int, QByteArray> ReceiptsModel::roleNames() const
{
    return {{Qt::DisplayRole, "display"},
            {TimeRole, "time"},
            {PolicyNameRole, "policyName"},
            {EventRole, "event"},
            {AnswerRole, "answer"},
            {MethodRole, "method"},
            {LanguageRole, "language"},
            {LifetimeRole, "lifetime"},
            {ReceiptIdRole, "receiptId"},
            {TextRole, "text"},
            {RawRole, "raw"}};
}

struct UseRow {
    ConsentUse use;
    QString shownPolicy;  // the host's name for the policy, as a person sees it
    QDateTime time;
};

struct CONSENTRY_ENGINE_NO_EXPORT UsesModel::Private {
    // Runs on the pool's thread. The ledger hands over its uses one by one, so a window of the
    // last mostRows is kept instead of the whole walk.
    static std::vector<UseRow> read(ConsentClient& client, const std::string& policyName)
    {
        std::deque<ConsentUse> newest;
        std::vector<UseRow> rows;
        const Status walked = client.store().receipts().ledger().walkUses(policyName, [&newest](const ConsentUse& use) {
            // Pruning records are left out before counting, so they take no place among the rows.
            if (!use.isPruning()) {
                newest.push_back(use);
                // The oldest leaves as soon as there is one too many. With mostRows at 3, uses 1
                // to 5 leave 3, 4, 5 in the window, and the loop below turns them into 5, 4, 3.
                if (newest.size() > UsesModel::mostRows) {
                    newest.pop_front();
                }
            }
            return true;
        });
        if (!walked.ok()) {
            // A walk that fails midway shows nothing, not the part already gathered.
            return rows;
        }
        const PolicyNames names(client);
        rows.reserve(newest.size());
        for (auto use = newest.rbegin(); use != newest.rend(); ++use) {
            UseRow row;
            row.time = receiptTime(use->time);
            row.shownPolicy = names.shown(use->policyName);
            // After the time and the name were taken, since the move may empty the fields they
            // come from.
            row.use = std::move(*use);
            rows.push_back(std::move(row));
        }
        return rows;
    }

    HeldRows<UseRow> held;
};

UsesModel::UsesModel(QObject* parent)
    : PolicyTableModel({QT_TRANSLATE_NOOP("consentry::engine::UsesModel", "When"),
                        QT_TRANSLATE_NOOP("consentry::engine::UsesModel", "Policy"),
                        QT_TRANSLATE_NOOP("consentry::engine::UsesModel", "Feature"),
                        QT_TRANSLATE_NOOP("consentry::engine::UsesModel", "Sent to"),
                        QT_TRANSLATE_NOOP("consentry::engine::UsesModel", "Bytes"),
                        QT_TRANSLATE_NOOP("consentry::engine::UsesModel", "Allowed by")},
                       parent),
      d(std::make_unique<Private>())
{
    static_assert(ColumnCount == 6, "a title for each column");
}

UsesModel::UsesModel(ConsentClient& client, QObject* parent) : UsesModel(parent)
{
    setClient(&client);
}

UsesModel::~UsesModel() = default;

int UsesModel::rowsHeld() const
{
    return d->held.count();
}

void UsesModel::clearRows()
{
    resetRows([this] { d->held.rows.clear(); });
}

ClientTableModel::RowRead UsesModel::rowRead()
{
    return d->held.readOf(&Private::read, policyName(),
                          [this](const std::function<void()>& change) { resetRows(change); });
}

// A use changes no decision, so the signals connected in setClient() would not tell this model of
// it.
void UsesModel::following(ConsentClient& client)
{
    connect(&client, &ConsentClient::usesWritten, this, &UsesModel::refresh);
}

QVariant UsesModel::data(const QModelIndex& index, int role) const
{
    const UseRow* const held = d->held.at(index);
    if (held == nullptr) {
        return QVariant();
    }
    const UseRow& row = *held;
    const ConsentUse& use = row.use;
    if (role == Qt::DisplayRole) {
        switch (index.column()) {
            case TimeColumn:
                return shownTime(row.time);
            case PolicyColumn:
                return row.shownPolicy;
            case TagColumn:
                return field(use.tag);
            case DestinationColumn:
                return field(use.destination);
            case BytesColumn:
                // Grouped for the default locale, as 1,234,567 in US English; BytesRole gives the
                // plain number for sorting and sums.
                return QLocale().toString(static_cast<qulonglong>(use.bytes));
            case BasisColumn:
                return field(use.basis);
            default:
                return QVariant();
        }
    }
    switch (role) {
        case TimeRole:
            return row.time;
        case PolicyNameRole:
            return field(use.policyName);
        case TagRole:
            return field(use.tag);
        case DestinationRole:
            return field(use.destination);
        case BytesRole:
            return static_cast<qint64>(use.bytes);
        case BasisRole:
            return field(use.basis);
        case ReceiptIdRole:
            return field(use.receiptId);
        case PayloadSha256Role:
            return field(use.payloadSha256);
        case RawRole:
            return QVariantMap{{"policyName", QByteArray::fromStdString(use.policyName)},
                               {"tag", QByteArray::fromStdString(use.tag)},
                               {"destination", QByteArray::fromStdString(use.destination)},
                               {"basis", QByteArray::fromStdString(use.basis)},
                               {"receiptId", QByteArray::fromStdString(use.receiptId)},
                               {"payloadSha256", QByteArray::fromStdString(use.payloadSha256)}};
        default:
            return QVariant();
    }
}

QHash<int, QByteArray> UsesModel::roleNames() const
{
    return {{Qt::DisplayRole, "display"},
            {TimeRole, "time"},
            {PolicyNameRole, "policyName"},
            {TagRole, "tag"},
            {DestinationRole, "destination"},
            {BytesRole, "bytes"},
            {BasisRole, "basis"},
            {ReceiptIdRole, "receiptId"},
            {PayloadSha256Role, "payloadSha256"},
            {RawRole, "raw"}};
}

}  // namespace consentry::engine
