// Item models of a person's decisions, of their consent receipts and of what
// the application did under them, for a settings page in Qt Widgets (a
// QTableView shows the columns) or Qt Quick (a ListView reads the roles).
//
// All read through a ConsentClient, off the GUI thread: the rows come a
// moment after the client is set or refresh() is called (loaded() says
// when), and a store that another process holds locked delays the rows, not
// the window. All follow the client: a decision changed here or in another
// process (decisionChanged()), withdrawn or answered loads them again.
//
// Create and use them on the GUI thread; the client must outlive them (or be
// replaced first).
#ifndef CONSENTRY_ENGINE_CONSENTMODELS_H
#define CONSENTRY_ENGINE_CONSENTMODELS_H

#include <functional>
#include <memory>
#include <vector>

#include <QAbstractTableModel>
#include <QString>

#include "consentry/engine/ConsentClient.h"
#include "consentry/engine/EngineExport.h"

namespace consentry::engine {

// What the models share: the client they read through and follow (a
// decision changed here or in another process, withdrawn or answered reads
// them again), how many rows they hold, and reading them again. Only the
// models below are made of it. (They name their bases in full: the QML type
// registry reads a base as it is written.)
class CONSENTRY_ENGINE_EXPORT ClientTableModel : public QAbstractTableModel {
    Q_OBJECT
    Q_PROPERTY(consentry::engine::ConsentClient* client READ client WRITE setClient NOTIFY clientChanged)
    Q_PROPERTY(int count READ count NOTIFY loaded)

public:
    ~ClientTableModel() override;

    ConsentClient* client() const;
    void setClient(ConsentClient* client);
    int count() const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    // Each column's title, in the person's language.
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    Q_INVOKABLE void refresh();

signals:
    void clientChanged();
    // The rows were read (again).
    void loaded();

protected:
    // `columnTitles`: one for each column, in the model's translation
    // context (QT_TRANSLATE_NOOP with its class name).
    ClientTableModel(std::vector<const char*> columnTitles, QObject* parent);

    // A read of the rows through the client, made off the model's thread:
    // it returns what hands them to the model, called on the model's thread
    // unless the client was replaced meanwhile. Made anew for each read, on
    // the model's thread, so that it reads the model's filters as they are;
    // it may use the client, and nothing else of the model's, until it
    // returns.
    using RowRead = std::function<std::function<void()>(ConsentClient& client)>;
    virtual RowRead rowRead() = 0;
    virtual int rowsHeld() const = 0;
    // The model follows no client: it holds no rows.
    virtual void clearRows() = 0;
    // The model follows `client` from now on: for more of its signals.
    virtual void following(ConsentClient& client);
    // Runs `change` of the rows inside a reset of the model.
    void resetRows(const std::function<void()>& change);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

// A model of one policy's rows, or of every policy's.
class CONSENTRY_ENGINE_EXPORT PolicyTableModel : public consentry::engine::ClientTableModel {
    Q_OBJECT
    Q_PROPERTY(QString policyName READ policyName WRITE setPolicyName NOTIFY policyNameChanged)

public:
    ~PolicyTableModel() override;

    // Empty (the default): every policy's rows.
    QString policyName() const;
    void setPolicyName(const QString& policyName);

signals:
    void policyNameChanged();

protected:
    PolicyTableModel(std::vector<const char*> columnTitles, QObject* parent);

private:
    QString name;
};

// Every policy with a consent text and every decision in force, by name:
// its value ("Prompt" for none), where it comes from, when the person
// decided it (from the receipt that recorded it), and whether it can be
// withdrawn (a person's stored decision can; an administrator's value and an
// undecided policy cannot).
class CONSENTRY_ENGINE_EXPORT DecisionsModel : public consentry::engine::ClientTableModel {
    Q_OBJECT

public:
    enum Column { PolicyColumn, ValueColumn, SourceColumn, DecidedColumn, ColumnCount };
    Q_ENUM(Column)
    enum Role {
        PolicyNameRole = Qt::UserRole + 1,
        ValueRole,
        SourceRole,      // ConsentDecision::Source
        SourceTextRole,  // the source as a person reads it
        DecidedAtRole,   // QDateTime (UTC); invalid when not the person's
        WithdrawableRole,
        RawRole,  // QVariantMap: the stored bytes of policyName and value, exactly (QByteArray)
    };
    Q_ENUM(Role)

    explicit DecisionsModel(QObject* parent = nullptr);
    explicit DecisionsModel(ConsentClient& client, QObject* parent = nullptr);
    ~DecisionsModel() override;

    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The policy's name in `row`; empty for no such row.
    Q_INVOKABLE QString policyNameAt(int row) const;
    // Withdraws the decision in `row`, when it can be (see the client's
    // withdraw()); false when it cannot.
    Q_INVOKABLE bool withdraw(int row);

protected:
    RowRead rowRead() override;
    int rowsHeld() const override;
    void clearRows() override;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

// The consent receipts of one policy, or of every policy, newest first (the
// newest mostRows of them): when, which policy, the event (given, refused,
// dismissed, withdrawn, expired), the answer, how it was made, in which
// language, and the consent text the person was shown, exactly as kept.
class CONSENTRY_ENGINE_EXPORT ReceiptsModel : public consentry::engine::PolicyTableModel {
    Q_OBJECT

public:
    enum Column { TimeColumn, PolicyColumn, EventColumn, AnswerColumn, MethodColumn, LanguageColumn, ColumnCount };
    Q_ENUM(Column)
    enum Role {
        TimeRole = Qt::UserRole + 1,  // QDateTime (UTC)
        PolicyNameRole,
        EventRole,
        AnswerRole,
        MethodRole,
        LanguageRole,
        LifetimeRole,
        ReceiptIdRole,
        TextRole,  // the consent text shown; empty when none was (a withdrawal) or it is not kept
        RawRole,   // QVariantMap: the receipt's stored bytes of each text role above, exactly (QByteArray)
    };
    Q_ENUM(Role)

    // The most rows it holds; the whole history is `history` or an export's.
    static constexpr int mostRows = 10000;

    explicit ReceiptsModel(QObject* parent = nullptr);
    explicit ReceiptsModel(ConsentClient& client, QObject* parent = nullptr);
    ~ReceiptsModel() override;

    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

protected:
    RowRead rowRead() override;
    int rowsHeld() const override;
    void clearRows() override;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

// What the application did under each consent, through a client's store,
// newest first (the newest mostRows of them), of one policy or of every
// policy: when, the policy, the feature (tag), where it went, how many
// bytes, and what allowed it (ConsentUse.h). Reads again when the client
// says uses were written, or a decision changed.
class CONSENTRY_ENGINE_EXPORT UsesModel : public consentry::engine::PolicyTableModel {
    Q_OBJECT

public:
    enum Column { TimeColumn, PolicyColumn, TagColumn, DestinationColumn, BytesColumn, BasisColumn, ColumnCount };
    Q_ENUM(Column)
    enum Role {
        TimeRole = Qt::UserRole + 1,  // QDateTime (UTC)
        PolicyNameRole,
        TagRole,
        DestinationRole,
        BytesRole,  // qint64
        BasisRole,  // consent, this-time, administrator, lost-race
        ReceiptIdRole,
        PayloadSha256Role,  // empty when the application gave no payload
        RawRole,            // QVariantMap: the use's stored bytes of each text role above, exactly (QByteArray)
    };
    Q_ENUM(Role)

    static constexpr int mostRows = 10000;

    explicit UsesModel(QObject* parent = nullptr);
    explicit UsesModel(ConsentClient& client, QObject* parent = nullptr);
    ~UsesModel() override;

    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

protected:
    RowRead rowRead() override;
    int rowsHeld() const override;
    void clearRows() override;
    void following(ConsentClient& client) override;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

}  // namespace consentry::engine

#endif
