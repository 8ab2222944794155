/*
 * Shows the stored decisions, the receipts of the selected one and the consent text of the
 * selected receipt, and lets a decision be withdrawn. Each selection drives the next part: the
 * decision's policy name filters the receipts model, whose reset empties the text until a receipt
 * is chosen. Withdrawing goes through the decisions model, and a failure comes back from the
 * client into the status line. The selected policy is remembered by name, so that a reload can
 * find its row again.
 */
#include "consentry/widgets/PrivacySettings.h"

#include <QEvent>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTableView>
#include <QVBoxLayout>

#include "consentry/engine/ConsentClient.h"
#include "consentry/engine/ConsentModels.h"

namespace consentry::widgets {

using consentry::engine::ConsentClient;
using consentry::engine::DecisionsModel;
using consentry::engine::ReceiptsModel;

namespace {

QTableView* tableFor(QAbstractItemModel* model, const QString& name, QWidget* parent)
{
    auto* view = new QTableView(parent);
    // Done before anyone connects to the selection: setModel() gives the view a new selection
    // model. The view does not own the model, which must be kept elsewhere.
    view->setModel(model);
    view->setAccessibleName(name);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Tab then leaves the table for the next widget instead of going from cell to cell; the arrow
    // keys still move inside it.
    view->setTabKeyNavigation(false);
    view->verticalHeader()->hide();
    view->horizontalHeader()->setStretchLastSection(true);
    view->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    return view;
}

// Selects the table's current row (the first when there is none) when it
// gets the focus with nothing selected.
class FocusSelects : public QObject {
public:
    // A child of the view it watches, so it needs no other owner.
    explicit FocusSelects(QTableView* theView) : QObject(theView), view(theView) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == view && event->type() == QEvent::FocusIn && !view->selectionModel()->hasSelection() &&
            view->model()->rowCount() > 0) {
            // With the current cell in row 2 and nothing selected, row 2 is selected; with no
            // current cell, row 0. The event is then passed on, so the view still takes the focus
            // as usual.
            const QModelIndex current = view->currentIndex();
            view->selectRow(current.isValid() ? current.row() : 0);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QTableView* view;
};

}  // namespace

struct CONSENTRY_WIDGETS_NO_EXPORT PrivacySettings::Private {
    explicit Private(ConsentClient& client) : decisions(client), receipts(client) {}

    // The selected decision's row, or -1.
    int selectedRow() const
    {
        // The table selects whole rows, one at a time, so the list holds one entry at most.
        const QModelIndexList rows = decisionsView->selectionModel()->selectedRows();
        return rows.isEmpty() ? -1 : rows.front().row();
    }

    DecisionsModel decisions;
    ReceiptsModel receipts;
    // The widgets are owned by the page or the splitter as their Qt parent; these are plain
    // pointers to them.
    QTableView* decisionsView = nullptr;
    QTableView* receiptsView = nullptr;
    QPushButton* withdraw = nullptr;
    QPlainTextEdit* text = nullptr;
    QLabel* status = nullptr;
    // The policy whose row is selected, kept across reloads.
    QString selectedPolicy;
};

PrivacySettings::PrivacySettings(ConsentClient& client, QWidget* parent)
    : QWidget(parent), d(std::make_unique<Private>(client))
{
    d->decisionsView = tableFor(&d->decisions, tr("Your decisions"), this);
    d->receiptsView = tableFor(&d->receipts, tr("Consent receipts"), this);
    d->withdraw = new QPushButton(tr("&Withdraw the selected decision"), this);
    d->withdraw->setEnabled(false);
    d->decisionsView->setObjectName(QStringLiteral("decisions"));
    d->receiptsView->setObjectName(QStringLiteral("receipts"));
    d->withdraw->setObjectName(QStringLiteral("withdraw"));
    d->text = new QPlainTextEdit(this);
    d->text->setReadOnly(true);
    d->text->setAccessibleName(tr("The consent text shown"));
    d->text->setObjectName(QStringLiteral("textShown"));
    d->status = new QLabel(this);
    d->status->setWordWrap(true);
    d->status->setObjectName(QStringLiteral("status"));

    auto* decisionsLabel = new QLabel(tr("&Your decisions"), this);
    decisionsLabel->setBuddy(d->decisionsView);
    auto* receiptsLabel = new QLabel(tr("Consent &receipts"), this);
    receiptsLabel->setBuddy(d->receiptsView);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(decisionsLabel);
    // The stretch factors, 2 here and 3 for the splitter below, share the height: of 500 pixels
    // for both, about 200 and 300, as far as their minimum sizes allow.
    layout->addWidget(d->decisionsView, 2);
    layout->addWidget(d->withdraw, 0, Qt::AlignLeading);
    layout->addWidget(d->status);
    layout->addWidget(receiptsLabel);
    auto* split = new QSplitter(Qt::Vertical, this);
    split->addWidget(d->receiptsView);
    split->addWidget(d->text);
    layout->addWidget(split, 3);
    // Tab goes as the page reads: a decision, what to do with it, its
    // receipts, the text of one.
    setTabOrder(d->decisionsView, d->withdraw);
    setTabOrder(d->withdraw, d->receiptsView);
    setTabOrder(d->receiptsView, d->text);
    // Reached from the keyboard, a table has its current row selected at
    // once: no Space first to make Withdraw act on it.
    d->decisionsView->installEventFilter(new FocusSelects(d->decisionsView));

    // Brings the remembered policy, the button and the receipts in line with the selected row.
    // With nothing selected the row is -1: the test of it comes first, so the model is not asked
    // about that row and the button is off.
    const auto selectionChanged = [this] {
        const int row = d->selectedRow();
        d->selectedPolicy = d->decisions.policyNameAt(row);
        d->withdraw->setEnabled(row >= 0 && d->decisions.index(row, 0).data(DecisionsModel::WithdrawableRole).toBool());
        d->receipts.setPolicyName(d->selectedPolicy);
    };
    connect(d->decisionsView->selectionModel(), &QItemSelectionModel::selectionChanged, this, selectionChanged);
    // A reload that lists other policies resets the rows: the selection
    // follows the policy, not the row.
    connect(&d->decisions, &DecisionsModel::loaded, this, [this, selectionChanged] {
        // Resetting a model clears the view's selection without emitting selectionChanged, so the
        // remembered name survives until here. If its policy moved from row 0 to row 2, row 2 is
        // selected; if it is no longer listed, no row matches.
        for (int row = 0; row < d->decisions.count(); ++row) {
            if (!d->selectedPolicy.isEmpty() && d->decisions.policyNameAt(row) == d->selectedPolicy) {
                d->decisionsView->selectRow(row);
            }
        }
        // The table had the focus before it had rows.
        if (d->decisionsView->hasFocus() && !d->decisionsView->selectionModel()->hasSelection() &&
            d->decisions.count() > 0) {
            d->decisionsView->selectRow(0);
        }
        // Called directly because the selection signal may not have come: the same row can stay
        // selected while its decision has changed, or the selection can have been lost in a reset.
        selectionChanged();
    });
    connect(d->receiptsView->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        const QModelIndexList rows = d->receiptsView->selectionModel()->selectedRows();
        d->text->setPlainText(rows.isEmpty() ? QString() : rows.front().data(ReceiptsModel::TextRole).toString());
    });
    // A reset drops the selected receipt without a selection signal, so the handler above does not
    // run; without this the text of a receipt no longer selected would stay.
    connect(&d->receipts, &ReceiptsModel::modelReset, d->text, &QPlainTextEdit::clear);
    connect(d->withdraw, &QPushButton::clicked, this, [this] {
        // Cleared first, so that an earlier failure does not stand beside the new attempt and a
        // message arriving during withdraw() is kept.
        d->status->clear();
        d->decisions.withdraw(d->selectedRow());
    });
    // Follows the client, not the button: a failed withdrawal that the client reports is shown
    // here whoever started it.
    connect(&client, &ConsentClient::withdrawFailed, this,
            [this](const QString&, const QString& message) { d->status->setText(message); });
}

// Defined here, where Private is a complete type, as its unique_ptr requires. The models go with
// `d`, before the base class deletes the child widgets.
PrivacySettings::~PrivacySettings() = default;

DecisionsModel& PrivacySettings::decisions() const
{
    return d->decisions;
}

ReceiptsModel& PrivacySettings::receipts() const
{
    return d->receipts;
}

}  // namespace consentry::widgets
