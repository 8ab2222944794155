// The schema and its migrations: bringing an older store up to this version, its values dated and its receipts chained.
#include "StoreLedger.h"
#include "StoreState.h"

namespace consentry::sqlitestore {

namespace {

// How many older receipts one write transaction of an upgrade chains (a
// tenth of a second here), and the pause after each: longer than the
// store's busy wait sleeps between tries (see BusyWait), so that another
// process waiting for the store gets its turn at the next gap.
constexpr long long receiptsPerSlice = 8192;
constexpr std::chrono::milliseconds pauseAfterSlice(15);

bool receiptsChainColumnsExist(sqlite3* database, bool& exist, std::string& message)
{
    long long found = 0;
    if (!queryInteger(database, "SELECT count(*) FROM pragma_table_info('receipts') WHERE name = 'record_hash'", found,
                      message)) {
        return false;
    }
    exist = found != 0;
    return true;
}

// Where an upgrade that was stopped (or runs in another process) left the
// chain: receipts are chained in the order of their ids, so the chained
// ones come first, and the newest of them is found from the end.
bool chainedPrefix(sqlite3* database, StoreLedger::ChainPosition& position, std::string& message)
{
    const StatementHandle last =
        prepare(database, "SELECT id, record_hash FROM receipts WHERE record_hash <> '' ORDER BY id DESC LIMIT 1");
    if (!last) {
        message = sqlite3_errmsg(database);
        return false;
    }
    const int result = sqlite3_step(last.get());
    if (result == SQLITE_ROW) {
        position.lastId = sqlite3_column_int64(last.get(), 0);
        position.previousHash = columnBytes(last.get(), 1);
    } else if (result != SQLITE_DONE) {
        message = sqlite3_errmsg(database);
        return false;
    }
    return true;
}

}  // namespace

void StoreCore::upgradeSchema()
{
    sqlite3* const database = d->connection->get();
    std::string message;
    StoreLedger& ledger = *records;
    ledger.turnHeld();
    // The receipts of a store of the second schema are chained first, a
    // slice at a time, each slice a write transaction of its own: the other
    // programs using the store read and write between slices, instead of
    // waiting (past their busy limit, at a million receipts) for one long
    // transaction. The version is stamped only at the end, so a store left
    // between slices (a killed upgrade) is taken up again by its next writer.
    StoreLedger::ChainPosition chained;
    bool positioned = false;
    bool said = false;
    for (long long slice = receiptsPerSlice; slice == receiptsPerSlice;) {
        if (!execute(database, "BEGIN IMMEDIATE", message)) {
            fail(message);
        }
        long long version = 0;
        bool columns = false;
        StoreLedger::ChainPosition next = chained;
        bool ok = queryInteger(database, "PRAGMA user_version", version, message);
        if (ok && version != 2) {
            execute(database, "ROLLBACK", message);
            break;  // nothing to chain, or another process finished it
        }
        ok = ok && receiptsChainColumnsExist(database, columns, message) &&
             (columns || execute(database, schemaSteps[2], message)) &&
             (!columns || positioned || chainedPrefix(database, next, message)) &&
             ledger.chainOlderReceipts(message, next, receiptsPerSlice, slice) && execute(database, "COMMIT", message);
        positioned = true;
        if (ok && !said && slice == receiptsPerSlice) {
            said = true;
            Logger::getDefaultInstance()->logInfo(
                "consentry: bringing " + shownPath() + " up to date: chaining its older receipts, " +
                std::to_string(receiptsPerSlice) +
                " at a time; other programs read and write it between them, and a writer opening it meanwhile"
                " helps");
        }
        if (!ok) {
            std::string ignored;
            execute(database, "ROLLBACK", ignored);
            fail(message);
        }
        chained = next;
        if (slice == receiptsPerSlice) {
            std::this_thread::sleep_for(pauseAfterSlice);
        }
    }

    // A store that keeps uses gets its tree the same way: its records are
    // given their leaves a slice at a time, in the chain's order, before
    // the version is stamped (records another process appends meanwhile
    // come after, and are given theirs by a later slice or at the end).
    said = false;
    // (A slice reads a page of receipts and one of uses: it may give more
    // than a slice's number, never fewer until the end.)
    for (long long leafed = receiptsPerSlice; leafed >= receiptsPerSlice;) {
        if (!execute(database, "BEGIN IMMEDIATE", message)) {
            fail(message);
        }
        long long version = 0;
        bool ok = queryInteger(database, "PRAGMA user_version", version, message);
        if (ok && version != usesKept) {
            execute(database, "ROLLBACK", message);
            break;
        }
        ok = ok && ledger.treeColumnsLocked(message) &&
             ledger.leafOlderRecordsLocked(receiptsPerSlice, leafed, message) && execute(database, "COMMIT", message);
        if (!ok) {
            std::string ignored;
            execute(database, "ROLLBACK", ignored);
            fail(message);
        }
        if (!said && leafed >= receiptsPerSlice) {
            said = true;
            Logger::getDefaultInstance()->logInfo(
                "consentry: bringing " + shownPath() + " up to date: giving its records their leaves in the tree, " +
                std::to_string(receiptsPerSlice) + " at a time; other programs read and write it between them");
        }
        if (leafed >= receiptsPerSlice) {
            std::this_thread::sleep_for(pauseAfterSlice);
        }
    }

    // The rest in one transaction. Another process may be doing the same at
    // this moment: the immediate transaction makes one of them wait, and
    // the second finds it done.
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
        bool columns = false;
        if (step + 1 == 3) {
            // Its columns may have come with the slices above.
            ok = receiptsChainColumnsExist(database, columns, message);
        }
        if (step + 1 == treeKept) {
            // Its tables may have come with the slices above; the records
            // without a leaf get theirs now.
            long long leafed = 0;
            ok = ok && ledger.treeColumnsLocked(message) && ledger.leafOlderRecordsLocked(-1, leafed, message);
            continue;
        }
        ok = ok && (columns || execute(database, schemaSteps[step], message));
        if (ok && step + 1 == 3) {
            long long chainedNow = 0;
            ok = ledger.chainOlderReceipts(message, chained, -1, chainedNow);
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
    // The decision's own receipts through the policy's index, not a scan of
    // every receipt for every value.
    const std::string ownReceipts =
        "substr(settings.key, 1, 9) = CAST('Policies/' AS BLOB) AND r.policy = substr(settings.key, 10)"
        " AND r.answer = settings.value";
    const std::string sql =
        "UPDATE settings SET"
        " set_at = coalesce((SELECT CAST(round((julianday(r.time) - 2440587.5) * 86400000) AS INTEGER)"
        "   FROM receipts r WHERE " +
        ownReceipts + " ORDER BY r.id DESC LIMIT 1), " + now +
        "),"
        " text_sha256 = coalesce((SELECT r.text_sha256 FROM receipts r WHERE " +
        ownReceipts + " ORDER BY r.id DESC LIMIT 1), '')";
    return execute(database, sql.c_str(), message);
}

bool StoreLedger::chainOlderReceipts(std::string& message, ChainPosition& position, long long most, long long& read)
{
    // What the parts it calls note is said in `message`.
    FailureNote note;
    sqlite3* const database = core.d->connection->get();
    read = 0;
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
    // Read with the columns the older schema has now gained: a row not yet
    // chained reads as the older schema kept it; one chained (by an earlier
    // slice, or another process) gives the chain its hash and is left alone.
    const long long kept = core.d->storedVersion;
    core.d->storedVersion = 3;
    ReceiptRange range;
    range.after = position.lastId;
    range.most = most;
    std::vector<std::pair<ConsentReceipt, long long>> rows;
    const bool walked = visitReceiptsLocked(
        "",
        [&](ConsentReceipt& receipt, long long id) {
            rows.emplace_back(std::move(receipt), id);
            return true;
        },
        false, range);
    core.d->storedVersion = kept;
    if (!walked) {
        message = note.why();
        return false;
    }
    read = static_cast<long long>(rows.size());
    for (auto& [receipt, id] : rows) {
        position.lastId = id;
        if (!receipt.recordHash.empty()) {
            position.previousHash = receipt.recordHash;
            continue;
        }
        receipt.receiptId = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
        receipt.recordVersion = 2;
        // What a version-2 store kept says only the answer and the method:
        // the engine says what they stand for.
        receipt.event = consentry::engine::defaultEventFor(receipt.answer);
        receipt.actor = consentry::engine::actorFor(receipt.method);
        receipt.previousHash = position.previousHash;
        receipt.recordHash = consentry::engine::ConsentReceipt::sha256Hex(receipt.canonicalRecord());
        position.previousHash = receipt.recordHash;
        StatementUse use(update.get());
        const bool bound =
            bindBytes(update.get(), 1, receipt.receiptId) && bindBytes(update.get(), 2, receipt.event) &&
            bindBytes(update.get(), 3, receipt.actor) && bindBytes(update.get(), 4, receipt.previousHash) &&
            bindBytes(update.get(), 5, receipt.recordHash) && sqlite3_bind_int64(update.get(), 6, id) == SQLITE_OK;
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

}  // namespace consentry::sqlitestore
