// The schema and its migrations: bringing an older store up to this version, its values dated and its receipts chained.
#include "StoreState.h"

namespace sqlitestore {

void StoreCore::upgradeSchema()
{
    sqlite3* const database = d->connection->get();
    // Another process may be doing the same at this moment: the immediate
    // transaction makes one of them wait, and the second finds it done.
    std::string message;
    if (!execute(database, "BEGIN IMMEDIATE", message)) {
        fail(message);
    }
    long long version = 0;
    long long tables = 0;
    bool ok = queryInteger(database, "PRAGMA user_version", version, message) &&
              queryInteger(database, "SELECT count(*) FROM sqlite_schema", tables, message);
    const bool blank = ok && version == 0 && tables == 0;
    if (ok && version == 0 && !blank) {
        ok = false;
        message = "a database of another application, not a Consentry store";
    }
    for (long long step = version; ok && step < schemaVersion; ++step) {
        ok = execute(database, schemaSteps[step], message);
        if (ok && step + 1 == 3) {
            ok = chainOlderReceipts(message);
        }
        if (ok && step + 1 == 4) {
            ok = dateOlderValues(message);
        }
    }
    if (ok && version < schemaVersion) {
        const std::string stamp = "PRAGMA application_id = " + std::to_string(applicationId) +
                                  "; PRAGMA user_version = " + std::to_string(schemaVersion) + ";";
        ok = execute(database, stamp.c_str(), message);
    }
    if (!ok || !execute(database, "COMMIT", message)) {
        std::string ignored;
        execute(database, "ROLLBACK", ignored);
        fail(message);
    }
    d->created = blank;
}

bool StoreCore::dateOlderValues(std::string& message)
{
    sqlite3* const database = d->connection->get();
    // A decision is dated by the last receipt that answered it with its
    // value, and takes that receipt's text; anything else, by now.
    const std::string now = std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    const std::string sql =
        "UPDATE settings SET"
        " set_at = coalesce((SELECT CAST(round((julianday(r.time) - 2440587.5) * 86400000) AS INTEGER)"
        "   FROM receipts r WHERE 'Policies/' || CAST(r.policy AS TEXT) = CAST(settings.key AS TEXT)"
        "   AND r.answer = settings.value ORDER BY r.id DESC LIMIT 1), " +
        now +
        "),"
        " text_sha256 = coalesce((SELECT r.text_sha256 FROM receipts r"
        "   WHERE 'Policies/' || CAST(r.policy AS TEXT) = CAST(settings.key AS TEXT)"
        "   AND r.answer = settings.value ORDER BY r.id DESC LIMIT 1), '')";
    return execute(database, sql.c_str(), message);
}

bool StoreCore::chainOlderReceipts(std::string& message)
{
    sqlite3* const database = d->connection->get();
    std::vector<ConsentReceipt> older;
    std::vector<long long> ids;
    if (!readReceiptsLocked("", older, &ids)) {
        message = lastError();
        return false;
    }
    if (older.empty()) {
        return true;
    }
    // The rows are completed once, here: the trigger that keeps them from
    // changing is set aside for this transaction only.
    if (!execute(database, "DROP TRIGGER receipts_are_not_changed", message)) {
        return false;
    }
    const StatementHandle update =
        prepare(database,
                "UPDATE receipts SET receipt_id = ?1, schema_version = 2, event = ?2, actor = ?3,"
                " previous_hash = ?4, record_hash = ?5 WHERE id = ?6");
    if (!update) {
        message = sqlite3_errmsg(database);
        return false;
    }
    std::string previous = chainStart;
    for (std::size_t i = 0; i < older.size(); ++i) {
        ConsentReceipt& receipt = older[i];
        receipt.receiptId = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
        receipt.recordVersion = 2;
        // What a version-2 store kept says only the answer and the method:
        // the engine says what they stand for.
        receipt.event = consentry::engine::defaultEventFor(receipt.answer);
        receipt.actor = consentry::engine::actorFor(receipt.method);
        receipt.previousHash = previous;
        receipt.recordHash = consentry::engine::ConsentReceipt::sha256Hex(receipt.canonicalRecord());
        previous = receipt.recordHash;
        StatementUse use(update.get());
        const bool bound =
            bindBytes(update.get(), 1, receipt.receiptId) && bindBytes(update.get(), 2, receipt.event) &&
            bindBytes(update.get(), 3, receipt.actor) && bindBytes(update.get(), 4, receipt.previousHash) &&
            bindBytes(update.get(), 5, receipt.recordHash) && sqlite3_bind_int64(update.get(), 6, ids[i]) == SQLITE_OK;
        if (!bound || sqlite3_step(update.get()) != SQLITE_DONE) {
            message = sqlite3_errmsg(database);
            return false;
        }
    }
    return execute(database,
                   "CREATE TRIGGER receipts_are_not_changed BEFORE UPDATE ON receipts"
                   "  BEGIN SELECT RAISE(ABORT, 'consent receipts are never changed'); END;",
                   message);
}

}  // namespace sqlitestore
