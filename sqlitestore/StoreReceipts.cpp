// The receipt ledger: appended to and chained in the write transaction, a decision removed with its receipt, read back
// with its texts.
#include "StoreLedger.h"
#include "StoreState.h"

namespace consentry::sqlitestore {

// The condition on set_at sits in the DELETE itself, inside the write transaction, so no other
// writer can change the value between the comparison and the removal. A row written at 1000 with
// 900 passed in matches nothing: no row goes, no receipt is appended, and the result is 3. When
// the row matches, removal and receipt are committed together.
Status StoreLedger::removeValueSetAtWithReceipt(const std::string& key, std::int64_t setAtMilliseconds,
                                                ConsentReceipt& receipt)
{
    return core.noted(Code::WriteFailed, [&]() -> int {
        TurnHeld lock(core.d->mutex);
        if (!core.writableLocked()) {
            return 1;
        }
        bool stillHeld = false;
        bool failed = false;
        const bool done = core.inTransactionLocked(
            "BEGIN IMMEDIATE",
            [&]() CONSENTRY_REQUIRES(core.d->mutex) {
                // Prepared for this call, unlike the connection's kept deleteValue, because it
                // needs the second condition. The key is bound without a copy, so it has to
                // outlive the step.
                const StatementHandle remove =
                    prepare(core.d->connection->get(), "DELETE FROM settings WHERE key = ?1 AND set_at = ?2");
                if (!remove || !bindBytes(remove.get(), 1, key) ||
                    sqlite3_bind_int64(remove.get(), 2, setAtMilliseconds) != SQLITE_OK ||
                    sqlite3_step(remove.get()) != SQLITE_DONE) {
                    // Both ways of returning false below roll the transaction back, so `failed` is
                    // what marks an error as distinct from a row that did not match.
                    core.noteError("cannot write");
                    failed = true;
                    return false;
                }
                // sqlite3_changes() reports on the latest INSERT, UPDATE or DELETE of this
                // connection, so it has to be read here, before the receipt's own inserts replace
                // the figure.
                stillHeld = sqlite3_changes(core.d->connection->get()) == 1;
                if (!stillHeld) {
                    return false;  // nothing to do: rolled back, and told as 3
                }
                core.rememberLocked(key, nullptr);
                // Appended only once the row is known to have matched. If this fails, the callback
                // returns false and the removal is undone with it, so a decision never disappears
                // without its receipt.
                failed = !appendReceiptLocked(receipt, nullptr, nullptr);
                return !failed;
            },
            "cannot write");
        if (!done) {
            return failed || stillHeld ? 1 : 3;
        }
        // Reached only after the commit, with the turn still held. The methods that only append
        // receipts make no such call: they touch no row of settings.
        core.committedLocked();
        return 0;
    });
}

// Needs a write transaction already open, since the head read at the start must still be the head
// when the row goes in. The steps depend on each other: head, canonical record, its hash, texts,
// row, leaf. On false the receipt may already carry new hashes and some rows may be written, so
// the caller has to roll back and not take those hashes as stored.
bool StoreLedger::appendReceiptLocked(ConsentReceipt& receipt, const std::string* text, const std::string* labels)
{
    sqlite3* const database = core.d->connection->get();
    long long headNumber = 0;
    // The head may be a use as well as a receipt, as both share one chain; for an empty chain it
    // is the chain's start. Only the hash matters here, and the number is read because the call
    // gives both.
    if (!chainHeadLocked(receipt.previousHash, headNumber)) {
        return false;
    }
    // Has to follow the setting of previousHash and come before recordHash is set. The same string
    // is hashed here and handed to the tree at the end, so the record's hash and its leaf are made
    // from identical bytes.
    const std::string canonical = receipt.canonicalRecord();
    receipt.recordHash = consentry::engine::ConsentReceipt::sha256Hex(canonical);
    // The consent text and the labels it was shown with, each once.
    const std::pair<const std::string*, const std::string*> kept[] = {{text, &receipt.textSha256},
                                                                      {labels, &receipt.labelsSha256}};
    for (const auto& [bytes, sha256] : kept) {
        // A null pointer means nothing to keep, not an error: the receipt can still name a text by
        // its hash, for instance one kept by an earlier receipt.
        if (bytes == nullptr) {
            continue;
        }
        // The key is the hash the receipt already carries; it is not computed from the bytes here,
        // so the caller has to pass the text that hash belongs to. When the hash is there already,
        // the first row stays as it is and the step still ends in SQLITE_DONE.
        const StatementHandle keep =
            prepare(database, "INSERT INTO texts (sha256, bytes) VALUES (?1, ?2) ON CONFLICT (sha256) DO NOTHING");
        if (!keep || !bindBytes(keep.get(), 1, *sha256) || !bindBytes(keep.get(), 2, *bytes) ||
            sqlite3_step(keep.get()) != SQLITE_DONE) {
            core.noteError("cannot write a consent text to");
            return false;
        }
    }
    // The row's id is left out of the columns so that SQLite numbers it. The column order here
    // must match the order of `fields` below, as the values are bound by position alone; a new
    // column goes at the end of both.
    const StatementHandle insert = prepare(
        database,
        "INSERT INTO receipts (receipt_id, schema_version, time, policy, language, text_sha256, choices, answer,"
        " event, actor, method, application, application_version, controller, controller_contact, jurisdiction,"
        " purpose, previous_hash, record_hash, lifetime, labels_sha256)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21)");
    if (!insert) {
        core.noteError("cannot write a receipt to");
        return false;
    }
    // Needs a name of its own: `fields` holds pointers, and a pointer to a temporary would dangle
    // by the time the values are bound and the insert is stepped.
    const std::string choices = ConsentReceipt::joinedChoices(receipt.choices);
    // ?1 the identifier, ?2 the record's version, then the rest in order.
    const std::string* const fields[] = {&receipt.time,
                                         &receipt.policyName,
                                         &receipt.language,
                                         &receipt.textSha256,
                                         &choices,
                                         &receipt.answer,
                                         &receipt.event,
                                         &receipt.actor,
                                         &receipt.method,
                                         &receipt.application,
                                         &receipt.applicationVersion,
                                         &receipt.controller,
                                         &receipt.controllerContact,
                                         &receipt.jurisdiction,
                                         &receipt.purpose,
                                         &receipt.previousHash,
                                         &receipt.recordHash,
                                         &receipt.lifetime,
                                         &receipt.labelsSha256};
    // Parameters 1 and 2 are bound by hand, as the version is an integer. The loop raises `index`
    // before each use, so time goes to ?3 and the nineteenth and last field, labelsSha256, to ?21.
    bool bound = bindBytes(insert.get(), 1, receipt.receiptId) &&
                 sqlite3_bind_int(insert.get(), 2, receipt.recordVersion) == SQLITE_OK;
    int index = 2;
    for (const std::string* field : fields) {
        // Once one bind fails, the short circuit skips the rest, and the check below turns that
        // into a failed write instead of a row with empty columns.
        bound = bound && bindBytes(insert.get(), ++index, *field);
    }
    if (!bound || sqlite3_step(insert.get()) != SQLITE_DONE) {
        core.noteError("cannot write a receipt to");
        return false;
    }
    // The row id is taken as the argument is evaluated, before appendLeafLocked() runs: a later
    // insert on this connection could change what SQLite returns. A leaf that cannot be written
    // fails the whole append, so no receipt is committed without its place in the tree.
    return appendLeafLocked(sqlite3_last_insert_rowid(database), canonical);
}

// BEGIN IMMEDIATE takes SQLite's write lock before the chain's head is read. With a plain BEGIN,
// two processes could both read the same head and only then compete to write after it.
Status StoreLedger::appendReceipt(ConsentReceipt& receipt, const std::string* text, const std::string* labels)
{
    return core.noted(Code::WriteFailed, [&]() -> int {
        TurnHeld lock(core.d->mutex);
        if (!core.writableLocked()) {
            return 1;
        }
        return core.inTransactionLocked(
                   "BEGIN IMMEDIATE",
                   [&]() CONSENTRY_REQUIRES(core.d->mutex) { return appendReceiptLocked(receipt, text, labels); },
                   "cannot write a receipt to")
                   ? 0
                   : 1;
    });
}

// Receipts are chained in the vector's order: each append reads the head again and finds the row
// just inserted in this same transaction, so the second follows the first. If one fails, none is
// stored, though the earlier ones in the vector have had their hashes set. No labels are kept on
// this path.
Status StoreLedger::appendReceipts(std::vector<ConsentReceipt>& receipts, const std::string* text)
{
    return core.noted(Code::WriteFailed, [&]() -> int {
        TurnHeld lock(core.d->mutex);
        if (!core.writableLocked()) {
            return 1;
        }
        // Computed once, before the transaction begins, so that hashing a long text does not
        // lengthen the time other writers are held off.
        const std::string textSha256 = text != nullptr ? ConsentReceipt::sha256Hex(*text) : std::string();
        return core.inTransactionLocked(
                   "BEGIN IMMEDIATE",
                   [&]() CONSENTRY_REQUIRES(core.d->mutex) {
                       for (ConsentReceipt& receipt : receipts) {
                           // The text is kept only on behalf of receipts that name it. Of three
                           // receipts where two carry its hash, those two pass it on, and the
                           // second finds it already kept; the third is appended with its own hash
                           // and no text.
                           const bool named = text != nullptr && receipt.textSha256 == textSha256;
                           if (!appendReceiptLocked(receipt, named ? text : nullptr, nullptr)) {
                               return false;
                           }
                       }
                       return true;
                   },
                   "cannot write receipts to")
                   ? 0
                   : 1;
    });
}

// The receipt is copied in and moved back whatever the outcome, so after a failure it may hold
// hashes of a record that was not committed. The status has to be looked at before the hashes are
// used.
Status StoreLedger::removeValueWithReceipt(const std::string& key, ConsentReceipt& receipt)
{
    // One withdrawal among many; its receipt comes back chained.
    std::vector<std::pair<std::string, ConsentReceipt>> one{{key, receipt}};
    Status removed = removeValuesWithReceipts(one);
    receipt = std::move(one.front().second);
    return removed;
}

// Each removal is followed at once by its receipt, so the chain takes the receipts in the vector's
// order. Unlike removeValueSetAtWithReceipt(), this does not compare when the value was written:
// whatever the key holds is removed.
Status StoreLedger::removeValuesWithReceipts(std::vector<std::pair<std::string, ConsentReceipt>>& withdrawals)
{
    return core.noted(Code::WriteFailed, [&]() -> int {
        TurnHeld lock(core.d->mutex);
        if (!core.writableLocked()) {
            return 1;
        }
        if (!core.inTransactionLocked(
                "BEGIN IMMEDIATE",
                [&]() CONSENTRY_REQUIRES(core.d->mutex) {
                    for (auto& [key, receipt] : withdrawals) {
                        // The short circuit keeps a receipt from being appended for a removal that
                        // failed. Either failure ends the loop, and the pairs already handled are
                        // rolled back too.
                        if (core.writeLocked(core.d->connection->deleteValue.get(), key, nullptr) != 0 ||
                            !appendReceiptLocked(receipt, nullptr, nullptr)) {
                            return false;
                        }
                    }
                    return true;
                },
                "cannot write")) {
            return 1;
        }
        core.committedLocked();
        return 0;
    });
}

// Collects what visitReceiptsLocked() hands over, for callers that want the whole list. `ids` is
// added to and not cleared, so it has to come in empty for its entries to line up with `found`.
bool StoreLedger::readReceiptsLocked(const std::string& policyName, std::vector<ConsentReceipt>& found,
                                     std::vector<long long>* ids)
{
    found.clear();
    const bool read = visitReceiptsLocked(policyName, [&](ConsentReceipt& receipt, long long id) {
        if (ids != nullptr) {
            ids->push_back(id);
        }
        // Moving is allowed because the visiting loop builds a new receipt for each row and does
        // not look at it after the call.
        found.push_back(std::move(receipt));
        return true;
    });
    // Drops the rows read before the error, so that a cut-off history cannot pass for a short one.
    if (!read) {
        found.clear();
    }
    return read;
}

namespace {

// A row of the receipts' columns (receiptColumns*) as a receipt.
ConsentReceipt receiptAt(sqlite3_stmt* row)
{
    // Columns are read by position, so each receiptColumns list has to keep the same order.
    // Position 19 holds the row's id, which is no part of a receipt and is read by
    // visitReceiptsLocked(); that is why lifetime and labelsSha256 sit at 20 and 21 here, while
    // the insert binds them as ?20 and ?21, counted from 1. The statement has to stand on a row.
    ConsentReceipt receipt;
    receipt.receiptId = columnBytes(row, 0);
    receipt.recordVersion = sqlite3_column_int(row, 1);
    receipt.time = columnBytes(row, 2);
    receipt.policyName = columnBytes(row, 3);
    receipt.language = columnBytes(row, 4);
    receipt.textSha256 = columnBytes(row, 5);
    // Undoes joinedChoices(), with which the append wrote this column.
    receipt.choices = ConsentReceipt::splitChoices(columnBytes(row, 6));
    receipt.answer = columnBytes(row, 7);
    receipt.event = columnBytes(row, 8);
    receipt.actor = columnBytes(row, 9);
    receipt.method = columnBytes(row, 10);
    receipt.application = columnBytes(row, 11);
    receipt.applicationVersion = columnBytes(row, 12);
    receipt.controller = columnBytes(row, 13);
    receipt.controllerContact = columnBytes(row, 14);
    receipt.jurisdiction = columnBytes(row, 15);
    receipt.purpose = columnBytes(row, 16);
    receipt.previousHash = columnBytes(row, 17);
    receipt.recordHash = columnBytes(row, 18);
    receipt.lifetime = columnBytes(row, 20);
    receipt.labelsSha256 = columnBytes(row, 21);
    return receipt;
}

}  // namespace

// Lets readers treat a store without the table as one with no receipts, where preparing a SELECT
// on it would be an error. `exists` is set only when the result is true.
bool StoreLedger::receiptsTableLocked(bool& exists)
{
    long long tables = 0;
    std::string message;
    if (!queryInteger(core.d->connection->get(), "SELECT count(*) FROM sqlite_schema WHERE name = 'receipts'", tables,
                      message)) {
        core.noteFailure("cannot read " + core.shownPath() + ": " + message);
        return false;
    }
    exists = tables != 0;
    return true;
}

// The tests run from the newest schema down, and the first that fits wins: version 4 fails the
// first and takes receiptColumns4, while a version above 5 takes receiptColumns5. `rest` is joined
// on directly, so it has to begin with a space, and values belong in its parameters.
std::string StoreLedger::receiptSelectLocked(const char* rest) const
{
    return std::string(core.d->storedVersion >= 5   ? receiptColumns5
                       : core.d->storedVersion >= 4 ? receiptColumns4
                       : core.d->storedVersion >= 3 ? receiptColumns3
                                                    : receiptColumns2) +
           rest;
}

// A given receiptId takes precedence over newestOfEachPolicy, and both over the policy and range.
// The result tells only whether reading worked: true also covers a missing table and a visitor
// that stopped early, so a caller who needs to know about the stop must record it in the visitor.
bool StoreLedger::visitReceiptsLocked(const std::string& policyName, const ReceiptVisitor& visit,
                                      bool newestOfEachPolicy, const ReceiptRange& range, const std::string* receiptId)
{
    bool exists = false;
    if (!receiptsTableLocked(exists)) {
        return false;
    }
    if (!exists) {
        return true;
    }
    // The parameters keep their numbers in both ranged forms, though the one for every policy has
    // no ?1, so the same binds serve both. `after` is exclusive and `upTo` inclusive: after 1024,
    // up to 1500, most 1024 gives ids 1025 to 1500. SQLite takes a negative LIMIT as none, which
    // is how -1 means all.
    const std::string sql = receiptSelectLocked(
        receiptId != nullptr ? " WHERE receipt_id = ?1"
        : newestOfEachPolicy ? " WHERE id IN (SELECT max(id) FROM receipts GROUP BY policy) ORDER BY id"
        : policyName.empty() ? " WHERE id > ?2 AND id <= ?3 ORDER BY id LIMIT ?4"
                             : " WHERE policy = ?1 AND id > ?2 AND id <= ?3 ORDER BY id LIMIT ?4");
    const StatementHandle select = prepare(core.d->connection->get(), sql.c_str());
    const bool bound = receiptId != nullptr ? bindBytes(select.get(), 1, *receiptId)
                       : newestOfEachPolicy ? true
                                            : ((policyName.empty() || bindBytes(select.get(), 1, policyName)) &&
                                               sqlite3_bind_int64(select.get(), 2, range.after) == SQLITE_OK &&
                                               sqlite3_bind_int64(select.get(), 3, range.upTo) == SQLITE_OK &&
                                               sqlite3_bind_int64(select.get(), 4, range.most) == SQLITE_OK);
    if (!select || !bound) {
        core.noteError("cannot read");
        return false;
    }
    int result = SQLITE_ROW;
    while ((result = sqlite3_step(select.get())) == SQLITE_ROW) {
        ConsentReceipt receipt = receiptAt(select.get());
        if (!visit(receipt, sqlite3_column_int64(select.get(), 19))) {
            return true;
        }
    }
    // The loop ends on anything that is not a row. Only SQLITE_DONE means the rows ran out; busy
    // or damaged files end it as well and must not look like a complete reading.
    if (result != SQLITE_DONE) {
        core.noteError("cannot read");
        return false;
    }
    return true;
}

// Works in two passes. The first goes through the keys under `prefix` and gives each value with
// all its policy's receipts; the second goes through the policies that have receipts and gives the
// newest with the value held, if any. The second finds what the first cannot: policies with
// receipts but no decision. Each page is a transaction of its own, so the whole is not a view of
// one instant, and a decision may change between pages.
Status StoreLedger::valuesForCheck(const std::string& prefix, const PolicyReceiptsVisitor& eachDecided,
                                   const NewestReceiptVisitor& eachNewest)
{
    return core.noted(Code::ReadFailed, [&]() -> int {
        // A page holds up to this many decisions, and stops after the policy
        // that brings its receipts past the second figure: a policy's receipts
        // are never split, and never all the history at once.
        constexpr int pageValues = 1024;
        constexpr std::size_t pageReceipts = 8192;
        struct Decided {
            std::string policy;
            std::string value;
            std::vector<ConsentReceipt> receipts;
        };
        std::uint64_t openings = 0;
        bool exists = false;
        // Runs `read` under the store's turn in one read transaction; false
        // (with the reason noted) when it fails or the file was replaced since
        // the first page.
        const auto inPage = [&](bool first, const std::function<bool(sqlite3*)>& read) -> std::optional<int> {
            // The turn is held only until this lambda returns, so the visitors run without it. No
            // value in the result means the page was read and the caller goes on. Nothing stored
            // counts as a plain end on the first page only; on a later one it is a failure, since
            // an earlier page did find a store.
            TurnHeld lock(core.d->mutex);
            if (const auto early = core.pageStartLocked(first, openings)) {
                // Nothing stored (0) ends the check as done (1 here); a failure is 2.
                return first && *early == 0 ? std::optional<int>(1) : std::optional<int>(2);
            }
            const bool done = core.inTransactionLocked(
                "BEGIN",
                [&]() CONSENTRY_REQUIRES(core.d->mutex) {
                    // `exists` is settled first, in the same transaction, because `read` chooses
                    // its statements by it.
                    return receiptsTableLocked(exists) && read(core.d->connection->get());
                },
                "cannot read");
            return done ? std::nullopt : std::optional<int>(2);
        };

        std::string from = prefix;
        for (bool first = true, more = true; more; first = false) {
            std::vector<Decided> page;
            more = false;
            const auto ended = inPage(first, [&](sqlite3* database) CONSENTRY_REQUIRES(core.d->mutex) {
                // The query has no upper bound: rows come in key order from `from` on, and the
                // comparison with the prefix in the loop finds the end.
                const StatementHandle values =
                    prepare(database, "SELECT key, value FROM settings WHERE key >= ?1 ORDER BY key LIMIT ?2");
                const StatementHandle receipts =
                    exists ? prepare(database, receiptSelectLocked(" WHERE policy = ?1 ORDER BY id").c_str())
                           : StatementHandle();
                if (!values || (exists && !receipts) || !bindBytes(values.get(), 1, from) ||
                    sqlite3_bind_int(values.get(), 2, pageValues) != SQLITE_OK) {
                    core.noteError("cannot read");
                    return false;
                }
                std::size_t held = 0;
                int rows = 0;
                int result = SQLITE_ROW;
                while ((result = sqlite3_step(values.get())) == SQLITE_ROW) {
                    ++rows;
                    std::string key = columnBytes(values.get(), 0);
                    if (key.compare(0, prefix.size(), prefix) != 0) {
                        return true;  // past the prefix: the last page
                    }
                    Decided decided{key.substr(prefix.size()), columnBytes(values.get(), 1), {}};
                    if (receipts) {
                        // One prepared statement serves all the decisions of the page. SQLite
                        // accepts new bindings only after a reset, so its use is limited to this
                        // block. The block also ends before `decided` is moved into the page, as
                        // the policy's bytes are bound without a copy.
                        StatementUse use(receipts.get());
                        if (!bindBytes(receipts.get(), 1, decided.policy)) {
                            core.noteError("cannot read");
                            return false;
                        }
                        int step = SQLITE_ROW;
                        while ((step = sqlite3_step(receipts.get())) == SQLITE_ROW) {
                            decided.receipts.push_back(receiptAt(receipts.get()));
                        }
                        if (step != SQLITE_DONE) {
                            core.noteError("cannot read");
                            return false;
                        }
                    }
                    // Counted after all of a policy's receipts are in, so the limit can be passed
                    // but a policy is not split. With 8000 held and a policy of 500 next, the page
                    // ends at 8500.
                    held += decided.receipts.size();
                    page.push_back(std::move(decided));
                    // Appending a zero byte gives the smallest string above the key. After "p/ads"
                    // the next page starts at "p/ads" plus that byte, which leaves out "p/ads"
                    // itself but still finds "p/ads2".
                    from = key + std::string(1, '\0');  // the next key in byte order
                    if (held >= pageReceipts) {
                        more = true;
                        return true;
                    }
                }
                if (result != SQLITE_DONE) {
                    core.noteError("cannot read");
                    return false;
                }
                // A full page may have more behind it, a shorter one cannot. If exactly 1024 keys
                // are left, one further page is read, finds no rows and ends the loop.
                more = rows == pageValues;
                return true;
            });
            // 1 comes only from the first page of an empty store and is turned into success here;
            // any other value is a failure and is passed on. Neither reaches the second pass.
            if (ended && *ended != 1) {
                return *ended;
            }
            if (ended) {
                return 0;  // nothing stored
            }
            // Called after the page's turn and transaction have ended, so the time a visitor takes
            // does not hold off other users of the store.
            for (const Decided& decided : page) {
                eachDecided(decided.policy, decided.value, decided.receipts);
            }
        }
        if (!exists) {
            return 0;
        }

        // The newest receipt of each policy, a page of policies at a time
        // through the policy's index, with what its key holds.
        std::string fromPolicy;
        for (bool more = true; more;) {
            std::vector<std::pair<ConsentReceipt, std::optional<std::string>>> page;
            more = false;
            const auto ended = inPage(false, [&](sqlite3* database) CONSENTRY_REQUIRES(core.d->mutex) {
                // LIMIT counts policies here, not receipts, because it applies after the grouping.
                // max(id) is the newest receipt, as ids rise in the order of appending.
                const StatementHandle policies =
                    prepare(database,
                            "SELECT policy, max(id) FROM receipts WHERE policy >= ?1 GROUP BY policy ORDER BY policy"
                            " LIMIT ?2");
                const StatementHandle receipt = prepare(database, receiptSelectLocked(" WHERE id = ?1").c_str());
                // This is the connection's own kept statement, which other operations share. It
                // may be used only with the turn held, and its use has to end with each row so
                // that the next key can be bound.
                sqlite3_stmt* const value = core.d->connection->selectValue.get();
                if (!policies || !receipt || !bindBytes(policies.get(), 1, fromPolicy) ||
                    sqlite3_bind_int(policies.get(), 2, pageValues) != SQLITE_OK) {
                    core.noteError("cannot read");
                    return false;
                }
                int rows = 0;
                int result = SQLITE_ROW;
                while ((result = sqlite3_step(policies.get())) == SQLITE_ROW) {
                    ++rows;
                    const std::string policy = columnBytes(policies.get(), 0);
                    const std::string key = prefix + policy;  // bound, not copied: it outlives the step
                    fromPolicy = policy + std::string(1, '\0');
                    StatementUse useReceipt(receipt.get());
                    StatementUse useValue(value);
                    // The id was found in this same read transaction, so its row has to be there.
                    // Not getting one is therefore treated as a read error and not as a policy to
                    // skip.
                    if (sqlite3_bind_int64(receipt.get(), 1, sqlite3_column_int64(policies.get(), 1)) != SQLITE_OK ||
                        sqlite3_step(receipt.get()) != SQLITE_ROW || !bindBytes(value, 1, key)) {
                        core.noteError("cannot read");
                        return false;
                    }
                    std::optional<std::string> held;
                    // No row is an ordinary answer: the policy has receipts but its key holds
                    // nothing now, as after a withdrawal. `held` then stays empty, which the
                    // visitor can tell from a value that is an empty string.
                    const int found = sqlite3_step(value);
                    if (found == SQLITE_ROW) {
                        held = columnBytes(value, 0);
                    } else if (found != SQLITE_DONE) {
                        core.noteError("cannot read");
                        return false;
                    }
                    page.emplace_back(receiptAt(receipt.get()), std::move(held));
                }
                if (result != SQLITE_DONE) {
                    core.noteError("cannot read");
                    return false;
                }
                more = rows == pageValues;
                return true;
            });
            // Every page of this pass is asked for with `first` false, so the only value inPage()
            // can give here is 2, and it is returned unchanged.
            if (ended) {
                return *ended;
            }
            for (const auto& [newest, held] : page) {
                eachNewest(newest, held);
            }
        }
        return 0;
    });
}

// The upper bound is fixed on the first page and the lower one moves on with each page. With ids 1
// to 2500 the pages hold 1024, 1024 and 452 receipts, and the short one ends the walk; a receipt
// numbered 2501 meanwhile lies above the bound. A visitor that returns false ends it with success.
Status StoreLedger::walkReceipts(const std::string& policyName, std::vector<std::pair<std::string, std::string>>* texts,
                                 const ReceiptVisitor& visit)
{
    return core.noted(Code::ReadFailed, [&]() -> int {
        // A page at a time, each in a read transaction of its own, handed over
        // once the store is let go: a slow reader (a pager, a full pipe) never
        // holds off the writers. The walk covers the receipts there when it
        // began, with their texts read in that first transaction: what is
        // appended meanwhile comes with its own text, and is left to the next
        // walk.
        constexpr long long pageReceipts = 1024;
        ReceiptRange range;
        range.most = pageReceipts;
        std::uint64_t openings = 0;
        for (bool first = true;; first = false) {
            std::vector<std::pair<ConsentReceipt, long long>> page;
            {
                TurnHeld lock(core.d->mutex);
                if (first && texts != nullptr) {
                    // Comes before the early return, so that a store with nothing in it leaves no
                    // texts from an earlier call behind.
                    texts->clear();
                }
                if (const auto early = core.pageStartLocked(first, openings)) {
                    return *early;
                }
                const bool read = core.inTransactionLocked(
                    "BEGIN",
                    [&]() CONSENTRY_REQUIRES(core.d->mutex) {
                        if (first) {
                            bool exists = false;
                            if (!receiptsTableLocked(exists)) {
                                return false;
                            }
                            std::string message;
                            // Read in the same transaction as the texts, so both describe the same
                            // instant. Without a table the bound keeps its default, and the visit
                            // below finds nothing to do.
                            if (exists &&
                                !queryInteger(core.d->connection->get(), "SELECT coalesce(max(id), 0) FROM receipts",
                                              range.upTo, message)) {
                                core.noteFailure("cannot read " + core.shownPath() + ": " + message);
                                return false;
                            }
                            // Stores below schema 3 are walked without texts: the list stays
                            // empty, and that is no failure.
                            if (texts != nullptr && core.d->storedVersion >= 3 && !readTextsLocked(*texts)) {
                                return false;
                            }
                        }
                        return visitReceiptsLocked(
                            policyName,
                            [&](ConsentReceipt& receipt, long long id) {
                                page.emplace_back(std::move(receipt), id);
                                return true;
                            },
                            false, range);
                    },
                    "cannot read");
                if (!read) {
                    return 2;
                }
            }
            for (auto& [receipt, id] : page) {
                if (!visit(receipt, id)) {
                    return 0;
                }
            }
            // Counts the rows read, so a total that is an exact multiple of 1024 costs one more,
            // empty page. Past this point the page is full, and back() below has an element.
            if (static_cast<long long>(page.size()) < pageReceipts) {
                return 0;
            }
            // Continues from the last id and not from a count of rows, so gaps in the numbering,
            // such as those the uses leave, neither repeat nor skip a receipt.
            range.after = page.back().second;
        }
    });
}

// Adds to `texts` without clearing it and leaves what it had read when it fails, so the callers
// clear the list first and go by the result.
bool StoreLedger::readTextsLocked(std::vector<std::pair<std::string, std::string>>& texts)
{
    const StatementHandle select =
        prepare(core.d->connection->get(), "SELECT sha256, bytes FROM texts ORDER BY sha256");
    if (!select) {
        core.noteError("cannot read");
        return false;
    }
    int result = SQLITE_ROW;
    while ((result = sqlite3_step(select.get())) == SQLITE_ROW) {
        texts.emplace_back(columnBytes(select.get(), 0), columnBytes(select.get(), 1));
    }
    if (result != SQLITE_DONE) {
        core.noteError("cannot read");
        return false;
    }
    return true;
}

// Reads the whole history into memory with the turn held throughout. walkReceipts() is the one
// that lets go of the store between pages.
Status StoreLedger::receipts(const std::string& policyName, std::vector<ConsentReceipt>& found)
{
    return core.noted(Code::ReadFailed, [&]() -> int {
        TurnHeld lock(core.d->mutex);
        found.clear();
        // The argument is the result to give when nothing is stored: 0 here, an empty list and
        // success, while keptBytes() passes 1, its answer for none.
        if (const auto early = core.nothingToReadLocked(0)) {
            return *early;
        }
        return readReceiptsLocked(policyName, found) ? 0 : 2;
    });
}

// Takes the rows from the newest end and then turns them round, so the caller gets them oldest
// first like the other readings. With ids 1 to 10 and `most` 3, the rows come as 10, 9, 8 and are
// returned as 8, 9, 10.
Status StoreLedger::newestReceipts(const std::string& policyName, std::size_t most, std::vector<ConsentReceipt>& found)
{
    return core.noted(Code::ReadFailed, [&]() -> int {
        TurnHeld lock(core.d->mutex);
        found.clear();
        if (const auto early = core.nothingToReadLocked(0)) {
            return *early;
        }
        bool exists = false;
        if (!receiptsTableLocked(exists)) {
            return 2;
        }
        if (!exists) {
            return 0;
        }
        // The last entries of the policy index (or of the numbering): as many
        // rows read as are asked for, however long the history.
        const std::string sql = receiptSelectLocked(
            policyName.empty() ? " ORDER BY id DESC LIMIT ?2" : " WHERE policy = ?1 ORDER BY id DESC LIMIT ?2");
        const StatementHandle select = prepare(core.d->connection->get(), sql.c_str());
        // Capped before the cast: a larger count would turn negative, and SQLite reads a negative
        // LIMIT as no limit at all.
        const auto limit = static_cast<sqlite3_int64>(std::min<std::size_t>(most, INT64_MAX));
        if (!select || (!policyName.empty() && !bindBytes(select.get(), 1, policyName)) ||
            sqlite3_bind_int64(select.get(), 2, limit) != SQLITE_OK) {
            core.noteError("cannot read");
            return 2;
        }
        int result = SQLITE_ROW;
        while ((result = sqlite3_step(select.get())) == SQLITE_ROW) {
            found.push_back(receiptAt(select.get()));
        }
        if (result != SQLITE_DONE) {
            found.clear();
            core.noteError("cannot read");
            return 2;
        }
        std::reverse(found.begin(), found.end());
        return 0;
    });
}

// The explicit transaction makes the two SELECTs see one state. Without it, a receipt committed by
// another process between them could leave the texts one ahead of the receipts that name them.
Status StoreLedger::receiptsAndTexts(std::vector<ConsentReceipt>& found,
                                     std::vector<std::pair<std::string, std::string>>& texts)
{
    return core.noted(Code::ReadFailed, [&]() -> int {
        TurnHeld lock(core.d->mutex);
        found.clear();
        texts.clear();
        if (const auto early = core.nothingToReadLocked(0)) {
            return *early;
        }
        const bool read = core.inTransactionLocked(
            "BEGIN",
            [&]() CONSENTRY_REQUIRES(core.d->mutex) {
                if (!readReceiptsLocked("", found)) {
                    return false;
                }
                return core.d->storedVersion < 3 || readTextsLocked(texts);
            },
            "cannot read");
        return read ? 0 : 2;
    });
}

// Gives the highest number handed out and the highest still present. With the counter at 12, the
// last receipt at 10 and the last use at 11, `issued` is 12 and `newest` 11, so record 12 is gone
// from the end.
Status StoreLedger::receiptNumbering(std::int64_t& issued, std::int64_t& newest)
{
    return core.noted(Code::ReadFailed, [&]() -> int {
        TurnHeld lock(core.d->mutex);
        issued = newest = 0;
        if (const auto early = core.nothingToReadLocked(0)) {
            return *early;
        }
        // One statement, so both are read at one instant. AUTOINCREMENT's
        // counter never goes back (the uses move it on as well): a number above
        // the newest record's is a record removed from the end.
        const StatementHandle select = prepare(
            core.d->connection->get(),
            core.d->storedVersion >= usesKept
                ? "SELECT coalesce((SELECT seq FROM sqlite_sequence WHERE name = 'receipts'), 0),"
                  " max(coalesce((SELECT max(id) FROM receipts), 0), coalesce((SELECT max(number) FROM uses), 0))"
                : "SELECT coalesce((SELECT seq FROM sqlite_sequence WHERE name = 'receipts'), 0),"
                  " coalesce((SELECT max(id) FROM receipts), 0)");
        // A SELECT of plain expressions yields exactly one row, and coalesce() turns a missing
        // counter or an empty table into 0. Any other step result is thus an error.
        if (!select || sqlite3_step(select.get()) != SQLITE_ROW) {
            core.noteError("cannot read");
            return 2;
        }
        issued = sqlite3_column_int64(select.get(), 0);
        newest = sqlite3_column_int64(select.get(), 1);
        return 0;
    });
}

// The count covers uses as well as receipts once the schema keeps them, despite the parameter's
// name. Both outputs are set to the empty chain's values first, 64 zeros and 0, so an empty store
// needs no further handling.
Status StoreLedger::receiptHead(std::string& recordHash, std::size_t& receipts)
{
    return core.noted(Code::ReadFailed, [&]() -> int {
        TurnHeld lock(core.d->mutex);
        recordHash = std::string(64, '0');
        receipts = 0;
        if (const auto early = core.nothingToReadLocked(0)) {
            return *early;
        }
        // An older store's receipts are chained when it is brought up to date.
        if (core.d->storedVersion >= usesKept) {
            // Head and count are two queries, so they share a read transaction; otherwise a record
            // appended between them would give a count that does not belong to the hash.
            long long number = 0;
            long long records = 0;
            std::string message;
            const bool read = core.inTransactionLocked(
                "BEGIN",
                [&]() CONSENTRY_REQUIRES(core.d->mutex) {
                    return chainHeadLocked(recordHash, number) &&
                           queryInteger(core.d->connection->get(),
                                        "SELECT (SELECT count(*) FROM receipts) + (SELECT count(*) FROM uses)", records,
                                        message);
                },
                "cannot read");
            if (!read) {
                // Filled by the counting query when that fails. When it is empty there is nothing
                // to add to the reason here.
                if (!message.empty()) {
                    core.noteFailure("cannot read " + core.shownPath() + ": " + message);
                }
                return 2;
            }
            receipts = static_cast<std::size_t>(records);
            return 0;
        }
        // Schema 2 has no record_hash column, so a NULL stands in its place and the count stays in
        // column 1 for both forms.
        const char* sql =
            core.d->storedVersion >= 3
                ? "SELECT (SELECT record_hash FROM receipts ORDER BY id DESC LIMIT 1), count(*) FROM receipts"
                : "SELECT NULL, count(*) FROM receipts";
        const StatementHandle select = prepare(core.d->connection->get(), sql);
        if (!select || sqlite3_step(select.get()) != SQLITE_ROW) {
            core.noteError("cannot read");
            return 2;
        }
        // NULL comes from an older schema and also from an empty table, where the inner SELECT
        // finds no row. In both cases the 64 zeros set at the start remain.
        if (sqlite3_column_type(select.get(), 0) != SQLITE_NULL) {
            recordHash = columnBytes(select.get(), 0);
        }
        receipts = static_cast<std::size_t>(sqlite3_column_int64(select.get(), 1));
        return 0;
    });
}

// `sql` has to take the key as ?1 and give the bytes in its first column. `bytes` is written only
// when the result is 0, so after 1 or 2 it still holds what the caller had in it.
int StoreLedger::keptBytes(const char* sql, const std::string& key, int sinceVersion, std::string& bytes)
{
    TurnHeld lock(core.d->mutex);
    if (const auto early = core.nothingToReadLocked(1)) {
        return *early;
    }
    // A store older than the table answers "none" here. Preparing the statement would fail for
    // want of the table and be reported as a read error.
    if (core.d->storedVersion < sinceVersion) {
        return 1;
    }
    const StatementHandle select = prepare(core.d->connection->get(), sql);
    if (!select || !bindBytes(select.get(), 1, key)) {
        core.noteError("cannot read");
        return 2;
    }
    // One step is enough, as only the first row is used.
    switch (sqlite3_step(select.get())) {
        case SQLITE_ROW:
            bytes = columnBytes(select.get(), 0);
            return 0;
        case SQLITE_DONE:
            return 1;
        default:
            core.noteError("cannot read");
            return 2;
    }
}

// 3 is the schema from which the texts table is read, the same bound walkReceipts() and
// receiptsAndTexts() use.
Status StoreLedger::consentText(const std::string& sha256, std::string& bytes)
{
    return core.noted(Code::ReadFailed, [&]() -> int {
        return keptBytes("SELECT bytes FROM texts WHERE sha256 = ?1", sha256, 3, bytes);
    });
}

}  // namespace consentry::sqlitestore
