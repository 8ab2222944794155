/*
 * Turns what a ConsentClient knows into three Qt tables: the decision of each policy, the
 * receipts, and the recorded uses. A refresh hands a static read function to a RowLoader, whose
 * callback then puts the finished rows into the model, tells the views and emits loaded(). From
 * then on data() answers from those rows alone, without going back to the store. The receipts' and
 * uses' tables share PolicyRows, which adds the choice of policy, and show the newest first up to
 * a limit. Only withdrawing a decision asks the client to change anything.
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

// One policy's decision as it was when read. The name is the policy's identity, used to match rows
// and to withdraw; shownName is for display only. A row keeps the Undecided source and a null time
// until a decision fills them.
struct DecisionRow {
    std::string name;
    QString shownName;  // the host's name for it, as a person sees it
    QString value;
    ConsentDecision::Source source = ConsentDecision::Source::Undecided;
    QDateTime decidedAt;
};

struct ENGINE_NO_EXPORT DecisionsModel::Private {
    explicit Private(DecisionsModel& owner) : loader(owner) {}

    // Static, and given only the client, so it cannot touch the model's rows while the loader runs
    // it.
    static std::vector<DecisionRow> read(ConsentClient& client);

    std::vector<DecisionRow> rows;
    // Declared after the rows, so it is destroyed before the rows its callback writes to.
    RowLoader<std::vector<DecisionRow>> loader;
};

std::vector<DecisionRow> DecisionsModel::Private::read(ConsentClient& client)
{
    // Two passes merge into one row per policy: first those with texts, as undecided, then the
    // decisions over them. With texts for a and b and decisions for b and c, the result is a
    // undecided, b and c decided. The map sorts by policy name, and refresh() needs that steady
    // order to see that the policies are the same.
    std::map<std::string, DecisionRow> byName;
    for (const QString& name : client.policiesWithTexts()) {
        DecisionRow row;
        row.name = name.toStdString();
        row.value = QString::fromLatin1(consentry::protocol::undecided);
        byName.emplace(row.name, row);
    }
    for (const ConsentDecision& decision : client.decisions()) {
        // A decision whose policy has no texts gets its row here, empty at first, which is why the
        // name is set again below.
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
    for (auto& entry : byName) {
        // Looked up once per read, so that painting a cell needs no lookup. The order stays that
        // of the policy names, not of the shown ones.
        entry.second.shownName = names.shown(entry.first);
        rows.push_back(std::move(entry.second));
    }
    return rows;
}

DecisionsModel::DecisionsModel(QObject* parent) : QAbstractTableModel(parent), d(std::make_unique<Private>(*this)) {}

DecisionsModel::DecisionsModel(ConsentClient& client, QObject* parent) : DecisionsModel(parent)
{
    // The constructor delegated to has already made d, which setClient() needs. Nobody can be
    // connected to clientChanged() yet, so its first emission goes unheard.
    setClient(&client);
}

DecisionsModel::~DecisionsModel() = default;

ConsentClient* DecisionsModel::client() const
{
    return d->loader.client();
}

void DecisionsModel::setClient(ConsentClient* client)
{
    // Setting the same client again does nothing. For another one, follow() takes refresh() as its
    // way to reload, and the first read is started here.
    if (d->loader.follow(this, client, [this] { refresh(); })) {
        emit clientChanged();
        refresh();
    }
}

int DecisionsModel::count() const
{
    return static_cast<int>(d->rows.size());
}

void DecisionsModel::refresh()
{
    d->loader.load(&Private::read, [this](std::vector<DecisionRow> rows) {
        // The sizes are compared first, so the loop can index both lists with i; it stops at the
        // first name that differs. A policy added, removed or renamed makes the names differ and
        // leads to a reset.
        bool sameNames = rows.size() == d->rows.size();
        for (std::size_t i = 0; sameNames && i < rows.size(); ++i) {
            sameNames = rows[i].name == d->rows[i].name;
        }
        // The same policies: the rows stay, and a view keeps its selection.
        if (sameNames) {
            d->rows = std::move(rows);
            // With no rows, count() - 1 would be -1 and give an invalid index, so nothing is
            // announced.
            if (!d->rows.empty()) {
                emit dataChanged(index(0, 0), index(count() - 1, ColumnCount - 1));
            }
        } else {
            // The rows must change between the two reset calls: views drop their indexes at the
            // first and ask for the new count after the second.
            beginResetModel();
            d->rows = std::move(rows);
            endResetModel();
        }
        // Emitted after either branch, so a listener hears the end of a load even when no row
        // changed.
        emit loaded();
    });
}

int DecisionsModel::rowCount(const QModelIndex& parent) const
{
    // A table has no children: under a valid parent, which is a cell, Qt expects a count of 0.
    return parent.isValid() ? 0 : count();
}

int DecisionsModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant DecisionsModel::data(const QModelIndex& index, int role) const
{
    // An index kept from before a reset may point past the end of a shorter list.
    if (!index.isValid() || index.row() >= count()) {
        return QVariant();
    }
    const DecisionRow& row = d->rows[static_cast<std::size_t>(index.row())];
    // Only the display role looks at the column. The others describe the whole row, so a delegate
    // may ask any cell of it for them.
    switch (role) {
        case Qt::DisplayRole:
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
            // The time itself, for sorting or the caller's own format; null for a policy without a
            // decision.
            return row.decidedAt;
        case WithdrawableRole:
            // The same condition as in withdraw(); change both together, or a view will offer what
            // withdraw() refuses.
            return row.source == ConsentDecision::Source::Person;
        case RawRole:
            // Bytes that have not passed through the display helpers, for callers that need the
            // name and value themselves.
            return QVariantMap{{"policyName", QByteArray::fromStdString(row.name)}, {"value", row.value.toUtf8()}};
        default:
            return QVariant();
    }
}

QVariant DecisionsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Row headers and other roles go to Qt's default, which numbers the rows from 1.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) {
        return QAbstractTableModel::headerData(section, orientation, role);
    }
    switch (section) {
        case PolicyColumn:
            return tr("Policy");
        case ValueColumn:
            return tr("Decision");
        case SourceColumn:
            return tr("Decided by");
        case DecidedColumn:
            return tr("When");
        default:
            return QVariant();
    }
}

QHash<int, QByteArray> DecisionsModel::roleNames() const
{
    // QML delegates find the roles by these names, so renaming one breaks them. The list replaces
    // Qt's default names; it does not add to them.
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
    // The range is checked before the cast, which would turn -1, a view's usual "no selection",
    // into a huge index. Such a row gives an empty name.
    return row >= 0 && row < count() ? QString::fromStdString(d->rows[static_cast<std::size_t>(row)].name) : QString();
}

bool DecisionsModel::withdraw(int row)
{
    // The range test comes first because the source test indexes the rows. Only a decision with
    // the Person source passes.
    if (row < 0 || row >= count() || client() == nullptr ||
        d->rows[static_cast<std::size_t>(row)].source != ConsentDecision::Source::Person) {
        return false;
    }
    client()->withdraw(policyNameAt(row));
    // True means that the client was asked, not that the withdrawal is recorded. The row keeps its
    // old value until a later refresh.
    return true;
}

// What the receipts' and the uses' models share: the rows of one policy, or
// of every policy, read through the client off the GUI thread, newest first.
template <typename Row>
class PolicyRows {
public:
    using Read = std::vector<Row> (*)(ConsentClient& client, const std::string& policyName);

    // The reader is a plain function pointer, so it cannot capture the model; what it needs comes
    // in as arguments.
    PolicyRows(QObject& owner, Read theRead) : read(theRead), loader(owner) {}

    ConsentClient* client() const { return loader.client(); }
    // True when it was another client; the model reads again then.
    bool follow(QObject* model, ConsentClient* client, const std::function<void()>& reload)
    {
        return loader.follow(model, client, reload);
    }
    const QString& policyName() const { return name; }
    // True when it was another name.
    bool setPolicyName(const QString& policyName)
    {
        // An unchanged name is no change, so the models neither signal nor read again.
        if (policyName == name) {
            return false;
        }
        name = policyName;
        return true;
    }
    int count() const { return static_cast<int>(rows.size()); }
    // Does not check the row; call holds() first, as both data() methods do.
    const Row& at(int row) const { return rows[static_cast<std::size_t>(row)]; }
    bool holds(const QModelIndex& index) const { return index.isValid() && index.row() < count(); }
    // Reads them again; `reset` wraps the change of rows in the model's
    // reset, on its thread.
    void load(const std::function<void(const std::function<void()>& change)>& reset)
    {
        // Copied here, on the caller's thread, so that a setPolicyName() during the load cannot
        // change the name under the reader.
        const std::string policy = name.toStdString();
        const Read reader = read;
        // The reading lambda holds copies only and not `this`. In the callback, `change` refers to
        // the loaded rows by reference, so `reset` must call it before returning and must not keep
        // it.
        loader.load([policy, reader](ConsentClient& client) { return reader(client, policy); },
                    [this, reset](std::vector<Row> loaded) { reset([this, &loaded] { rows = std::move(loaded); }); });
    }

private:
    const Read read;
    QString name;
    std::vector<Row> rows;
    RowLoader<std::vector<Row>> loader;
};

// A receipt with what a view needs worked out beforehand. The text is held in two forms: the
// escaped one is shown, and the exact bytes leave only through RawRole.
struct ReceiptRow {
    ConsentReceipt receipt;
    QString shownPolicy;  // the host's name for the policy, as a person sees it
    QDateTime time;
    QString text;          // escaped, as the dialog shows it
    QByteArray textBytes;  // exactly as kept
};

struct ENGINE_NO_EXPORT ReceiptsModel::Private {
    explicit Private(ReceiptsModel& owner) : rows(owner, &read) {}

    static std::vector<ReceiptRow> read(ConsentClient& client, const std::string& policyName);

    PolicyRows<ReceiptRow> rows;
};

std::vector<ReceiptRow> ReceiptsModel::Private::read(ConsentClient& client, const std::string& policyName)
{
    ConsentReceipts& receipts = client.store().receipts();
    // The newest ones only, read from the end: a page that lists a million
    // is read by nobody.
    std::vector<ConsentReceipt> history;
    std::vector<ReceiptRow> rows;
    const Status read = receipts.newest(policyName, ReceiptsModel::mostRows, history);
    // A failed read leaves the table empty; the status is not passed on to the model.
    if (!read.ok()) {
        return rows;
    }
    // Each text is read once, however many receipts show it.
    std::map<std::string, std::pair<QString, QByteArray>> texts;
    const PolicyNames names(client);
    rows.reserve(history.size());
    // The history has its oldest receipt first, so it is walked backwards: receipts 7, 8, 9 become
    // rows 9, 8, 7.
    for (auto receipt = history.rbegin(); receipt != history.rend(); ++receipt) {
        ReceiptRow row;
        row.time = receiptTime(receipt->time);
        row.shownPolicy = names.shown(receipt->policyName);
        // A receipt that names no text keeps both forms empty.
        if (!receipt->textSha256.empty()) {
            auto known = texts.find(receipt->textSha256);
            if (known == texts.end()) {
                std::string bytes;
                // A text that cannot be read is remembered as an empty pair, so the store is not
                // asked again for each further receipt that names it.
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
        // Moved last, because the lines above still read the receipt's fields.
        row.receipt = std::move(*receipt);
        rows.push_back(std::move(row));
    }
    return rows;
}

ReceiptsModel::ReceiptsModel(QObject* parent) : QAbstractTableModel(parent), d(std::make_unique<Private>(*this)) {}

ReceiptsModel::ReceiptsModel(ConsentClient& client, QObject* parent) : ReceiptsModel(parent)
{
    setClient(&client);
}

ReceiptsModel::~ReceiptsModel() = default;

ConsentClient* ReceiptsModel::client() const
{
    return d->rows.client();
}

void ReceiptsModel::setClient(ConsentClient* client)
{
    if (d->rows.follow(this, client, [this] { refresh(); })) {
        emit clientChanged();
        refresh();
    }
}

QString ReceiptsModel::policyName() const
{
    return d->rows.policyName();
}

void ReceiptsModel::setPolicyName(const QString& policyName)
{
    // The new name is announced at once, but the former policy's rows stay until the load's
    // callback replaces them.
    if (d->rows.setPolicyName(policyName)) {
        emit policyNameChanged();
        refresh();
    }
}

int ReceiptsModel::count() const
{
    return d->rows.count();
}

void ReceiptsModel::refresh()
{
    // Always a full reset, unlike the decisions' table: a new receipt enters at row 0 and shifts
    // all the others, so row positions do not carry over.
    d->rows.load([this](const std::function<void()>& change) {
        beginResetModel();
        change();
        endResetModel();
        emit loaded();
    });
}

int ReceiptsModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : count();
}

int ReceiptsModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant ReceiptsModel::data(const QModelIndex& index, int role) const
{
    if (!d->rows.holds(index)) {
        return QVariant();
    }
    const ReceiptRow& row = d->rows.at(index.row());
    const ConsentReceipt& receipt = row.receipt;
    // Each column case returns, the default too, so the switch below sees only the other roles.
    if (role == Qt::DisplayRole) {
        switch (index.column()) {
            case TimeColumn:
                return shownTime(row.time);
            case PolicyColumn:
                return row.shownPolicy;
            case EventColumn:
                // The lifetime follows in brackets only when the receipt has one, so there are no
                // empty brackets.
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
        // The tooltip shows the escaped text, the same as TextRole.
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
            // The receipt's strings as bytes, past the display helpers. "text" is exactly what was
            // kept, and empty when the receipt names no text or it could not be read.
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

QVariant ReceiptsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) {
        return QAbstractTableModel::headerData(section, orientation, role);
    }
    switch (section) {
        case TimeColumn:
            return tr("When");
        case PolicyColumn:
            return tr("Policy");
        case EventColumn:
            return tr("Event");
        case AnswerColumn:
            return tr("Answer");
        case MethodColumn:
            return tr("How");
        case LanguageColumn:
            return tr("Language");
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

struct ENGINE_NO_EXPORT UsesModel::Private {
    explicit Private(UsesModel& owner) : rows(owner, &read) {}

    static std::vector<UseRow> read(ConsentClient& client, const std::string& policyName)
    {
        // A sliding window over the walk, which meets the oldest use first. With a limit of 3,
        // uses 1 to 5 leave 3, 4, 5 here and come out as 5, 4, 3. It holds at most one use more
        // than the limit, however long the ledger is.
        std::deque<ConsentUse> newest;
        std::vector<UseRow> rows;
        const Status walked = client.store().receipts().ledger().walkUses(policyName, [&newest](const ConsentUse& use) {
            // Pruning entries are left out before counting, so they take no place from real uses.
            if (!use.isPruning()) {
                newest.push_back(use);
                if (newest.size() > UsesModel::mostRows) {
                    newest.pop_front();
                }
            }
            return true;
        });
        // Uses gathered before the walk failed are dropped too: the table is empty rather than
        // partly filled.
        if (!walked.ok()) {
            return rows;
        }
        const PolicyNames names(client);
        rows.reserve(newest.size());
        for (auto use = newest.rbegin(); use != newest.rend(); ++use) {
            UseRow row;
            row.time = receiptTime(use->time);
            row.shownPolicy = names.shown(use->policyName);
            // Moved last, after its time and policy name were read.
            row.use = std::move(*use);
            rows.push_back(std::move(row));
        }
        return rows;
    }

    PolicyRows<UseRow> rows;
};

UsesModel::UsesModel(QObject* parent) : QAbstractTableModel(parent), d(std::make_unique<Private>(*this)) {}

UsesModel::UsesModel(ConsentClient& client, QObject* parent) : UsesModel(parent)
{
    setClient(&client);
}

UsesModel::~UsesModel() = default;

ConsentClient* UsesModel::client() const
{
    return d->rows.client();
}

void UsesModel::setClient(ConsentClient* client)
{
    if (d->rows.follow(this, client, [this] { refresh(); })) {
        // The client may be null, which means none is followed. The connection is made only when
        // follow() reports another client, so setting the same one again adds no second refresh
        // per signal. With `this` as context it ends with the model.
        if (client != nullptr) {
            connect(client, &ConsentClient::usesWritten, this, [this] { refresh(); });
        }
        emit clientChanged();
        refresh();
    }
}

QString UsesModel::policyName() const
{
    return d->rows.policyName();
}

void UsesModel::setPolicyName(const QString& policyName)
{
    if (d->rows.setPolicyName(policyName)) {
        emit policyNameChanged();
        refresh();
    }
}

int UsesModel::count() const
{
    return d->rows.count();
}

void UsesModel::refresh()
{
    d->rows.load([this](const std::function<void()>& change) {
        // Swaps in the loaded rows, so it has to stand between the two reset calls.
        beginResetModel();
        change();
        endResetModel();
        emit loaded();
    });
}

int UsesModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : count();
}

int UsesModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant UsesModel::data(const QModelIndex& index, int role) const
{
    if (!d->rows.holds(index)) {
        return QVariant();
    }
    const UseRow& row = d->rows.at(index.row());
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
                // Grouped as the default locale writes numbers, such as 1,234,567 in American
                // English. BytesRole gives the plain number, which sorts correctly.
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
            // Holds the strings only; the byte count needs no raw form and comes from BytesRole.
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

QVariant UsesModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) {
        return QAbstractTableModel::headerData(section, orientation, role);
    }
    // The headings are a person's words, not the fields' names: the tag is headed "Feature" and
    // the basis "Allowed by". A column added to the enum needs a case here and in data(), or it
    // stays blank.
    switch (section) {
        case TimeColumn:
            return tr("When");
        case PolicyColumn:
            return tr("Policy");
        case TagColumn:
            return tr("Feature");
        case DestinationColumn:
            return tr("Sent to");
        case BytesColumn:
            return tr("Bytes");
        case BasisColumn:
            return tr("Allowed by");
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
            {PayloadSha256Role, "payloadSha256"}};
}

}  // namespace consentry::engine
