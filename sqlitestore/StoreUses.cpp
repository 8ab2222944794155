// The uses: what hosts did under each consent, chained among the receipts in the write transaction, pruned when their
// time is up, and read back in the chain's order with the receipts.
#include "StoreLedger.h"
#include "StoreState.h"

#include <cstdio>

namespace consentry::sqlitestore {

using consentry::engine::ConsentUse;
namespace useBases = consentry::engine::useBases;
namespace useRecords = consentry::engine::useRecords;

namespace {

// The most rows of each table read under one hold of the lock. `walkUses` also takes a page
// shorter than this as the last.
constexpr long long pageRecords = 1024;

// The table keeps milliseconds while the record, and so its hash, has the time as text. Reading a
// row back must give the very text that was hashed.
std::string timeOf(std::int64_t milliseconds)
{
    return consentry::engine::recordTime(
        std::chrono::system_clock::time_point(std::chrono::milliseconds(milliseconds)));
}

// The index is what the `basis` column stores, so the order of `useBasisCodes` is part of the file
// format: a new basis can only go at the end. `appendUses` refuses the -1 of an unknown one.
int basisCode(const std::string& basis)
{
    for (std::size_t i = 0; i < sizeof useBasisCodes / sizeof useBasisCodes[0]; ++i) {
        if (basis == useBasisCodes[i]) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The uses' columns as a store of `version` has them.
std::string useColumnsFor(long long version)
{
    // `useAt` reads these by position, 0 to 16, so any change here must be made there too. An
    // older store gets NULL in the last place to keep the count the same. The receipt is kept by
    // its row and turned back into its identifier here.
    return std::string(
               "SELECT number, kind, record_version, time, policy, tag, destination, bytes, payload_sha256,"
               " basis, (SELECT receipt_id FROM receipts WHERE id = uses.receipt), dropped, dropped_up_to,"
               " kept_from, previous_hash, record_hash, ") +
           (version >= treeKept ? "content_sha256" : "NULL") + " FROM uses";
}

// Rebuilds a record from a row selected with `useColumnsFor`. What a row's kind does not keep is
// left unset or empty, so that the canonical text comes out as it was when hashed.
ConsentUse useAt(sqlite3_stmt* row)
{
    ConsentUse use;
    const int kind = sqlite3_column_int(row, 1);
    use.type = kind == pruningKind     ? useRecords::pruning
               : kind == prunedUseKind ? useRecords::prunedUse
                                       : useRecords::use;
    use.recordVersion = sqlite3_column_int(row, 2);
    use.time = timeOf(sqlite3_column_int64(row, 3));
    use.policyName = columnBytes(row, 4);
    use.tag = columnBytes(row, 5);
    use.destination = columnBytes(row, 6);
    use.bytes = static_cast<std::uint64_t>(sqlite3_column_int64(row, 7));
    // `appendUses` stores NULL for a use that names no payload, which stays an empty hash in the
    // record.
    if (sqlite3_column_type(row, 8) != SQLITE_NULL) {
        use.payloadSha256 = hexOf(columnBytes(row, 8));
    }
    const int basis = sqlite3_column_int(row, 9);
    // Prunings and pruned uses hold 0 here just to satisfy NOT NULL. Without the check on the kind
    // they would read back as uses by consent, whose code is 0.
    if (kind == useKind && basis >= 0 && basis < static_cast<int>(sizeof useBasisCodes / sizeof useBasisCodes[0])) {
        use.basis = useBasisCodes[basis];
    }
    use.receiptId = columnBytes(row, 10);
    use.dropped = static_cast<std::uint64_t>(sqlite3_column_int64(row, 11));
    use.droppedUpTo = sqlite3_column_int64(row, 12);
    // The column is NULL in the other kinds, and SQLite reads NULL as 0, which would come out as a
    // time in 1970.
    if (use.isPruning()) {
        use.keptFrom = timeOf(sqlite3_column_int64(row, 13));
    }
    use.previousHash = hexOf(columnBytes(row, 14));
    use.recordHash = hexOf(columnBytes(row, 15));
    if (use.isPrunedUse()) {
        use.contentSha256 = hexOf(columnBytes(row, 16));
    }
    return use;
}

}  // namespace

// Finds what the next record must link to. In an empty chain that is `chainStart` and number 0.
// The caller needs the write transaction open already, or another writer could append after the
// head was read.
bool StoreLedger::chainHeadLocked(std::string& recordHash, long long& number)
{
    sqlite3* const database = core.d->connection->get();
    // Each table's newest record is taken first, then the higher number of the two: with receipt
    // 12 and use 15, use 15 is the head. Receipts keep their hash as lower-case hex and uses as
    // bytes, and SQLite's `hex` gives capitals, hence `lower`.
    const char* const sql = core.d->storedVersion >= usesKept
                                ? "SELECT hash, number FROM ("
                                  " SELECT record_hash AS hash, id AS number FROM (SELECT record_hash, id FROM receipts"
                                  "  ORDER BY id DESC LIMIT 1)"
                                  " UNION ALL SELECT lower(hex(record_hash)), number FROM (SELECT record_hash, number"
                                  "  FROM uses ORDER BY number DESC LIMIT 1))"
                                  " ORDER BY number DESC LIMIT 1"
                                : "SELECT record_hash, id FROM receipts ORDER BY id DESC LIMIT 1";
    const StatementHandle last = prepare(database, sql);
    const int result = last ? sqlite3_step(last.get()) : SQLITE_ERROR;
    // SQLITE_DONE is no error here: it means that no record has been written yet.
    if (result != SQLITE_ROW && result != SQLITE_DONE) {
        core.noteError("cannot write a record to");
        return false;
    }
    recordHash = result == SQLITE_ROW ? columnBytes(last.get(), 0) : chainStart;
    number = result == SQLITE_ROW ? sqlite3_column_int64(last.get(), 1) : 0;
    return true;
}

// Two limits are at work: `pruneWhenBefore` decides whether to prune, `keepFrom` how far. With
// 6000 and 7000, and uses 3, 4, 6 and 7 timed 5000, 6500, 7200 and 6900, use 3 sets it off and 3
// and 4 go; use 7 stays, since it comes after 6. `head` and `next` are moved on past the pruning
// record written.
bool StoreLedger::pruneUsesLocked(std::int64_t keepFrom, std::int64_t pruneWhenBefore, std::int64_t dated,
                                  std::string& head, long long& next)
{
    sqlite3* const database = core.d->connection->get();
    long long oldest = 0;
    std::string message;
    // Uses of version 1 carry their content in what their hash covers: they
    // are kept whole, and only later ones are pruned.
    if (!queryInteger(database,
                      "SELECT coalesce((SELECT time FROM uses WHERE kind = 0 AND record_version >= 2 ORDER BY number"
                      " LIMIT 1), -1)",
                      oldest, message)) {
        core.noteFailure("cannot write uses to " + core.shownPath() + ": " + message);
        return false;
    }
    // -1 means that there is no use to prune. The time looked at is that of the first such use in
    // the chain, not the smallest time. Nothing to do counts as success and writes no pruning
    // record.
    if (oldest < 0 || oldest >= pruneWhenBefore) {
        return true;
    }
    // In the chain's order up to the first use still inside the window:
    // what one pruning drops never mixes with what the next will.
    const StatementHandle bound =
        prepare(database,
                "SELECT coalesce((SELECT number - 1 FROM uses WHERE kind = 0 AND record_version >= 2 AND time >= ?1"
                " ORDER BY number LIMIT 1), (SELECT max(number) FROM uses WHERE kind = 0 AND record_version >= 2))");
    // If every use is older than the window, the second half of the coalesce gives the last of
    // them. In the example above the first use inside is 6, so the bound is 5, even if 5 is a
    // receipt's number.
    if (!bound || sqlite3_bind_int64(bound.get(), 1, keepFrom) != SQLITE_OK ||
        sqlite3_step(bound.get()) != SQLITE_ROW) {
        core.noteError("cannot write uses to");
        return false;
    }
    const long long upTo = sqlite3_column_int64(bound.get(), 0);
    // All the rows are read, and the select is closed with its block, before the first is deleted:
    // SQLite leaves open what a running select sees of rows changed under it.
    std::vector<std::pair<ConsentUse, long long>> dropped;
    {
        const std::string sql = useColumnsFor(core.d->storedVersion) +
                                " WHERE kind = 0 AND record_version >= 2 AND number <= ?1 ORDER BY number";
        const StatementHandle select = prepare(database, sql.c_str());
        // SQLITE_ROW merely lets the loop start. A failed prepare or bind skips it and ends, like
        // a failed step, in the check after it.
        int step = select && sqlite3_bind_int64(select.get(), 1, upTo) == SQLITE_OK ? SQLITE_ROW : SQLITE_ERROR;
        while (step == SQLITE_ROW && (step = sqlite3_step(select.get())) == SQLITE_ROW) {
            dropped.emplace_back(useAt(select.get()), sqlite3_column_int64(select.get(), 0));
        }
        if (step != SQLITE_DONE) {
            core.noteError("cannot prune the uses of");
            return false;
        }
    }
    // This happens when the oldest use is before `pruneWhenBefore` but not before `keepFrom`. A
    // pruning record that dropped nothing is not written.
    if (dropped.empty()) {
        return true;
    }
    // Each keeps its row, with only what its record's hash covers: its
    // leaf, and its place in the chain, stay as they were.
    const StatementHandle remove = prepare(database, "DELETE FROM uses WHERE number = ?1 AND kind = 0");
    // A trigger forbids any update of `uses`, so the row is deleted and written again as kind 2.
    // The delete is allowed as long as the row is still kind 0. The empty values and zeros are
    // there for the NOT NULL columns.
    const StatementHandle keep = prepare(
        database,
        "INSERT INTO uses (number, kind, record_version, time, policy, tag, destination, bytes, basis, previous_hash,"
        " record_hash, content_sha256) VALUES (?1, 2, ?2, ?3, x'', x'', x'', 0, 0, ?4, ?5, ?6)");
    if (!remove || !keep) {
        core.noteError("cannot prune the uses of");
        return false;
    }
    for (const auto& [use, number] : dropped) {
        std::int64_t time = 0;
        std::string previous;
        std::string hash;
        std::string content;
        consentry::engine::recordTimeMilliseconds(use.time, time);
        bytesOfHex(use.previousHash, previous);
        bytesOfHex(use.recordHash, hash);
        // Must be worked out from the full use while it is at hand: once the row is replaced, this
        // hash is what is left of the policy, tag, destination and the rest of the content.
        bytesOfHex(ConsentReceipt::sha256Hex(use.contentRecord()), content);
        StatementUse removing(remove.get());
        StatementUse keeping(keep.get());
        // The delete comes first because the new row takes the same number, which is the primary
        // key.
        if (sqlite3_bind_int64(remove.get(), 1, number) != SQLITE_OK || sqlite3_step(remove.get()) != SQLITE_DONE ||
            sqlite3_bind_int64(keep.get(), 1, number) != SQLITE_OK ||
            sqlite3_bind_int(keep.get(), 2, use.recordVersion) != SQLITE_OK ||
            sqlite3_bind_int64(keep.get(), 3, time) != SQLITE_OK || !bindBytes(keep.get(), 4, previous) ||
            !bindBytes(keep.get(), 5, hash) || !bindBytes(keep.get(), 6, content) ||
            sqlite3_step(keep.get()) != SQLITE_DONE) {
            core.noteError("cannot prune the uses of");
            return false;
        }
    }
    // A payload no use names any more goes with its uses.
    if (!execute(database,
                 "DELETE FROM payloads WHERE NOT EXISTS (SELECT 1 FROM uses WHERE uses.kind = 0 AND"
                 " uses.policy = payloads.policy AND uses.payload_sha256 = payloads.sha256)",
                 message)) {
        core.noteFailure("cannot prune the uses of " + core.shownPath() + ": " + message);
        return false;
    }
    ConsentUse pruning;
    pruning.type = useRecords::pruning;
    // A negative `dated` means that no batch was written with this pruning, so the clock gives the
    // time.
    pruning.time = dated >= 0 ? timeOf(dated) : consentry::engine::recordTime(std::chrono::system_clock::now());
    pruning.dropped = static_cast<std::uint64_t>(dropped.size());
    pruning.droppedUpTo = upTo;
    pruning.keptFrom = timeOf(keepFrom);
    // The link has to be set before the canonical text is made, since the record's hash covers it.
    // That same text is the pruning's leaf further down.
    pruning.previousHash = head;
    const std::string canonical = pruning.canonicalRecord();
    pruning.recordHash = ConsentReceipt::sha256Hex(canonical);
    std::int64_t time = 0;
    std::string previous;
    std::string hash;
    consentry::engine::recordTimeMilliseconds(pruning.time, time);
    bytesOfHex(pruning.previousHash, previous);
    bytesOfHex(pruning.recordHash, hash);
    // A pruning belongs to no policy, so its policy, tag and destination are empty; it says how
    // many uses went, up to which number, and from what time they are kept.
    const StatementHandle insert =
        prepare(database,
                "INSERT INTO uses (number, kind, record_version, time, policy, tag, destination, bytes, basis,"
                " dropped, dropped_up_to, kept_from, previous_hash, record_hash)"
                " VALUES (?1, 1, ?2, ?3, x'', x'', x'', 0, 0, ?4, ?5, ?6, ?7, ?8)");
    if (!insert || sqlite3_bind_int64(insert.get(), 1, next) != SQLITE_OK ||
        sqlite3_bind_int(insert.get(), 2, pruning.recordVersion) != SQLITE_OK ||
        sqlite3_bind_int64(insert.get(), 3, time) != SQLITE_OK ||
        sqlite3_bind_int64(insert.get(), 4, static_cast<long long>(dropped.size())) != SQLITE_OK ||
        sqlite3_bind_int64(insert.get(), 5, upTo) != SQLITE_OK ||
        sqlite3_bind_int64(insert.get(), 6, keepFrom) != SQLITE_OK || !bindBytes(insert.get(), 7, previous) ||
        !bindBytes(insert.get(), 8, hash) || sqlite3_step(insert.get()) != SQLITE_DONE) {
        core.noteError("cannot prune the uses of");
        return false;
    }
    if (!appendLeafLocked(next, canonical)) {
        return false;
    }
    // Handed back so that the caller moves the receipts' numbering past the pruning as well, and
    // not just past its own uses.
    head = pruning.recordHash;
    ++next;
    return true;
}

// Checks the whole batch, then in one write transaction links, inserts and leafs each use, prunes
// if asked, and moves the receipts' numbering on. Answers 4 for a batch refused before the store
// is touched and 1 if it cannot be written. The uses are filled in as they are recorded, so the
// caller's receipts, basis and hashes change, even when a later step fails.
Status StoreLedger::appendUses(std::vector<std::pair<ConsentUse, std::optional<std::string>>>& uses,
                               const std::string& keepFrom, const std::string& pruneWhenBefore)
{
    return core.noted(Code::WriteFailed, [&]() -> int {
        // Nothing to do: no transaction, so that asking whether uses are kept
        // at all costs nothing.
        if (uses.empty() && keepFrom.empty()) {
            return 0;
        }
        // What the table keeps must give back the same record: refused before
        // anything is written.
        std::vector<std::int64_t> times(uses.size());
        // Also fills `times`, which the inserts and the pruning's date use later, so each time is
        // parsed once.
        for (std::size_t i = 0; i < uses.size(); ++i) {
            const ConsentUse& use = uses[i].first;
            std::string ignored;
            // `lostRace` is refused because this method alone decides it, from the chain. The
            // limit on `bytes` is that of SQLite's signed 64-bit integer, beyond which the count
            // would read back as another number.
            if (use.isPruning() || !consentry::engine::recordTimeMilliseconds(use.time, times[i]) ||
                basisCode(use.basis) < 0 || use.basis == useBases::lostRace ||
                (!use.payloadSha256.empty() && !bytesOfHex(use.payloadSha256, ignored)) ||
                use.bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                core.noteFailure(
                    "a use to record must be one: its time as records give it, a basis of consent, this-time"
                    " or administrator, a payload's SHA-256 in hex");
                return 4;
            }
        }
        std::int64_t keepFromMilliseconds = 0;
        std::int64_t pruneMilliseconds = 0;
        const bool prune = !keepFrom.empty();
        // With `keepFrom` given, `pruneWhenBefore` must be a record time too. An empty `keepFrom`
        // means no pruning, and then `pruneWhenBefore` is not looked at.
        if (prune && (!consentry::engine::recordTimeMilliseconds(keepFrom, keepFromMilliseconds) ||
                      !consentry::engine::recordTimeMilliseconds(pruneWhenBefore, pruneMilliseconds))) {
            core.noteFailure("the uses' window must be given as record times");
            return 4;
        }
        TurnHeld lock(core.d->mutex);
        if (!core.writableLocked()) {
            return 1;
        }
        // IMMEDIATE takes SQLite's write lock before the head is read. With a plain BEGIN another
        // process could append in between, and two records would name the same one before them.
        const bool done = core.inTransactionLocked(
            "BEGIN IMMEDIATE",
            [&]() CONSENTRY_REQUIRES(core.d->mutex) {
                sqlite3* const database = core.d->connection->get();
                std::string head;
                long long number = 0;
                // The highest number SQLite has given a receipt, which can be above any record
                // still there. With the head at 15 and 17 here, the next record takes 18, so a
                // number is not given twice.
                long long numbered = 0;
                std::string message;
                if (!chainHeadLocked(head, number) ||
                    !queryInteger(database,
                                  "SELECT coalesce((SELECT seq FROM sqlite_sequence WHERE name = 'receipts'), 0)",
                                  numbered, message)) {
                    if (!message.empty()) {
                        core.noteFailure("cannot write uses to " + core.shownPath() + ": " + message);
                    }
                    return false;
                }
                // The next place: after every number given, kept or not.
                long long next = std::max(number, numbered) + 1;
                // The receipt that decides the policy: grants for one time and answers that were
                // not applied are passed over. The casts matter because SQLite holds a blob and a
                // text unequal even when their bytes agree.
                const StatementHandle consent =
                    prepare(database,
                            "SELECT id, receipt_id, CAST(event AS TEXT) FROM receipts WHERE policy = ?1 AND"
                            " CAST(lifetime AS TEXT) <> 'once' AND CAST(event AS TEXT) <> 'not-applied' ORDER BY id "
                            "DESC LIMIT 1");
                // For a use on this-time's basis: the newest grant for one time, whatever later
                // receipts say about the policy as a whole.
                const StatementHandle once = prepare(
                    database,
                    "SELECT id, receipt_id, CAST(event AS TEXT) FROM receipts WHERE policy = ?1 AND"
                    " CAST(lifetime AS TEXT) = 'once' AND CAST(event AS TEXT) = 'given' ORDER BY id DESC LIMIT 1");
                const StatementHandle insert =
                    prepare(database,
                            "INSERT INTO uses (number, kind, record_version, time, policy, tag, destination, bytes,"
                            " payload_sha256, basis, receipt, previous_hash, record_hash)"
                            " VALUES (?1, 0, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
                // The policy is the primary key, so a newer payload replaces the one held and each
                // policy has at most one.
                const StatementHandle keep =
                    prepare(database,
                            "INSERT INTO payloads (policy, sha256, bytes) VALUES (?1, ?2, ?3) ON CONFLICT (policy)"
                            " DO UPDATE SET sha256 = excluded.sha256, bytes = excluded.bytes");
                if (!consent || !once || !insert || !keep) {
                    core.noteError("cannot write uses to");
                    return false;
                }
                for (std::size_t i = 0; i < uses.size(); ++i) {
                    ConsentUse& use = uses[i].first;
                    // Set here whatever the caller gave, because both must match the row's kind
                    // and version for the record to read back the same.
                    use.type = useRecords::use;
                    use.recordVersion = ConsentUse::currentRecordVersion;
                    // What allowed it, as the chain says now: the newest receipt
                    // that decided the policy (a grant for this time's own).
                    std::optional<long long> receiptRow;
                    // A use under an administrator's basis looks for no receipt, so an identifier
                    // left in by the caller must not get into the record.
                    use.receiptId.clear();
                    if (use.basis != useBases::administrator) {
                        sqlite3_stmt* const find = use.basis == useBases::thisTime ? once.get() : consent.get();
                        StatementUse using_(find);
                        if (!bindBytes(find, 1, use.policyName)) {
                            core.noteError("cannot write uses to");
                            return false;
                        }
                        const int found = sqlite3_step(find);
                        // No receipt at all is no error: the use is recorded with the basis it
                        // came with and no receipt.
                        if (found == SQLITE_ROW) {
                            receiptRow = sqlite3_column_int64(find, 0);
                            use.receiptId = columnBytes(find, 1);
                            // The caller acted on a consent that the chain no longer shows: say a
                            // grant was withdrawn before this transaction began. The use is still
                            // recorded, naming the receipt that overtook it, with the basis saying
                            // so.
                            if (columnBytes(find, 2) != events::given) {
                                use.basis = useBases::lostRace;
                            }
                        } else if (found != SQLITE_DONE) {
                            core.noteError("cannot write uses to");
                            return false;
                        }
                    }
                    // From here the record must not change: the receipt, the basis and this link
                    // all had to be settled before the canonical text is made and hashed.
                    use.previousHash = head;
                    const std::string canonical = use.canonicalRecord();
                    use.recordHash = ConsentReceipt::sha256Hex(canonical);
                    // Records carry hashes as hex, the table as bytes. The payload's hash was
                    // found to be valid hex before the transaction, so its result is not checked
                    // again.
                    std::string payloadHash;
                    std::string previous;
                    std::string hash;
                    bytesOfHex(use.payloadSha256, payloadHash);
                    bytesOfHex(use.previousHash, previous);
                    bytesOfHex(use.recordHash, hash);
                    StatementUse using_(insert.get());
                    // The basis goes in as its code, so a use that lost the race is stored as 3.
                    // Payload and receipt are NULL where there is none, which keeps "none" apart
                    // from an empty value.
                    const bool bound =
                        sqlite3_bind_int64(insert.get(), 1, next) == SQLITE_OK &&
                        sqlite3_bind_int(insert.get(), 2, use.recordVersion) == SQLITE_OK &&
                        sqlite3_bind_int64(insert.get(), 3, times[i]) == SQLITE_OK &&
                        bindBytes(insert.get(), 4, use.policyName) && bindBytes(insert.get(), 5, use.tag) &&
                        bindBytes(insert.get(), 6, use.destination) &&
                        sqlite3_bind_int64(insert.get(), 7, static_cast<std::int64_t>(use.bytes)) == SQLITE_OK &&
                        (use.payloadSha256.empty() ? sqlite3_bind_null(insert.get(), 8) == SQLITE_OK
                                                   : bindBytes(insert.get(), 8, payloadHash)) &&
                        sqlite3_bind_int(insert.get(), 9, basisCode(use.basis)) == SQLITE_OK &&
                        (receiptRow ? sqlite3_bind_int64(insert.get(), 10, *receiptRow) == SQLITE_OK
                                    : sqlite3_bind_null(insert.get(), 10) == SQLITE_OK) &&
                        bindBytes(insert.get(), 11, previous) && bindBytes(insert.get(), 12, hash);
                    if (!bound || sqlite3_step(insert.get()) != SQLITE_DONE) {
                        core.noteError("cannot write uses to");
                        return false;
                    }
                    // The leaf comes after the row and under the same number, in the order of the
                    // chain. If it fails, the whole batch fails.
                    if (!appendLeafLocked(next, canonical)) {
                        return false;
                    }
                    // Bytes that come without a hash are not kept: payloads are looked up, and
                    // dropped when unused, by their hash.
                    if (uses[i].second && !use.payloadSha256.empty()) {
                        StatementUse keeping(keep.get());
                        if (!bindBytes(keep.get(), 1, use.policyName) || !bindBytes(keep.get(), 2, payloadHash) ||
                            !bindBytes(keep.get(), 3, *uses[i].second) || sqlite3_step(keep.get()) != SQLITE_DONE) {
                            core.noteError("cannot write a payload to");
                            return false;
                        }
                    }
                    // The next use links to this one: in a batch that starts at 18, use 19 has the
                    // hash of 18 as its previous hash, and the pruning, if any, that of the last
                    // use.
                    head = use.recordHash;
                    ++next;
                }
                // After the batch, and dated as its newest use, so that no record
                // after it is dated before it: pruning is no clock going back.
                std::int64_t newest = 0;
                for (const std::int64_t time : times) {
                    newest = std::max(newest, time);
                }
                // Uses written a moment ago are not exempt: one dated before the window can be
                // pruned in the same transaction. An empty batch passes -1, so the pruning is
                // dated by the clock.
                if (prune &&
                    !pruneUsesLocked(keepFromMilliseconds, pruneMilliseconds, uses.empty() ? -1 : newest, head, next)) {
                    return false;
                }
                // The receipts' numbering moves past the uses, so that the next
                // receipt takes the place after them.
                const StatementHandle numbering =
                    prepare(database,
                            "INSERT INTO sqlite_sequence (name, seq) SELECT 'receipts', ?1 WHERE NOT EXISTS"
                            " (SELECT 1 FROM sqlite_sequence WHERE name = 'receipts')");
                // SQLite makes the receipts' row on the first insert into that table, so a store
                // with uses alone has none to update and the insert above must come first. The
                // condition on `seq` keeps the numbering from going back.
                const StatementHandle moveOn =
                    prepare(database, "UPDATE sqlite_sequence SET seq = ?1 WHERE name = 'receipts' AND seq < ?1");
                // Both get the last number given. If the batch and its pruning took 18 to 20,
                // `next` is 21, 20 is stored, and AUTOINCREMENT gives the next receipt 21.
                for (sqlite3_stmt* statement : {numbering.get(), moveOn.get()}) {
                    if (statement == nullptr || sqlite3_bind_int64(statement, 1, next - 1) != SQLITE_OK ||
                        sqlite3_step(statement) != SQLITE_DONE) {
                        core.noteError("cannot write uses to");
                        return false;
                    }
                }
                return true;
            },
            "cannot write uses to");
        return done ? 0 : 1;
    });
}

// Adds to `page` the uses numbered above `after` and up to `upTo`, itself included; it does not
// clear `page` first. With a policy given, prunings come too, since they belong to none and tell
// why uses are gone. Pruned uses have lost their policy, so they are found only when no policy is
// named.
bool StoreLedger::readUsesLocked(const std::string& policyName, long long after, long long upTo, long long most,
                                 std::vector<std::pair<ConsentUse, long long>>& page, bool withPruned)
{
    const std::string sql = useColumnsFor(core.d->storedVersion) +
                            (policyName.empty() ? " WHERE number > ?2 AND number <= ?3"
                                                : " WHERE (policy = ?1 OR kind = 1) AND number > ?2 AND number <= ?3") +
                            (withPruned ? "" : " AND kind <> 2") + " ORDER BY number LIMIT ?4";
    const StatementHandle select = prepare(core.d->connection->get(), sql.c_str());
    // The parameters are numbered, so 2 to 4 keep their places although the first is missing from
    // the statement when no policy is given.
    if (!select || (!policyName.empty() && !bindBytes(select.get(), 1, policyName)) ||
        sqlite3_bind_int64(select.get(), 2, after) != SQLITE_OK ||
        sqlite3_bind_int64(select.get(), 3, upTo) != SQLITE_OK ||
        sqlite3_bind_int64(select.get(), 4, most) != SQLITE_OK) {
        core.noteError("cannot read");
        return false;
    }
    int result = SQLITE_ROW;
    while ((result = sqlite3_step(select.get())) == SQLITE_ROW) {
        page.emplace_back(useAt(select.get()), sqlite3_column_int64(select.get(), 0));
    }
    // The loop also ends on an error, and `page` may then hold part of the rows, so the caller
    // must drop it.
    if (result != SQLITE_DONE) {
        core.noteError("cannot read");
        return false;
    }
    return true;
}

Status StoreLedger::walkUses(const std::string& policyName, const UseVisitor& visit)
{
    return core.noted(Code::ReadFailed, [&]() -> int {
        // A page at a time, as the receipts are walked: a slow reader holds
        // off no writer; the walk covers the uses there when it began.
        long long after = 0;
        long long upTo = 0;
        std::uint64_t openings = 0;
        for (bool first = true;; first = false) {
            std::vector<std::pair<ConsentUse, long long>> page;
            {
                TurnHeld lock(core.d->mutex);
                if (const auto early = core.pageStartLocked(first, openings)) {
                    return *early;
                }
                // A store from before the uses has no such table to ask; it answers as one without
                // uses.
                if (core.d->storedVersion < usesKept) {
                    return 0;
                }
                std::string message;
                const bool read = core.inTransactionLocked(
                    "BEGIN",
                    [&]() CONSENTRY_REQUIRES(core.d->mutex) {
                        // Fixed with the first page, in the same transaction. Without an upper
                        // end, a walk could run on for as long as hosts keep recording.
                        if (first && !queryInteger(core.d->connection->get(),
                                                   "SELECT coalesce(max(number), 0) FROM uses", upTo, message)) {
                            core.noteFailure("cannot read " + core.shownPath() + ": " + message);
                            return false;
                        }
                        return readUsesLocked(policyName, after, upTo, pageRecords, page);
                    },
                    "cannot read");
                if (!read) {
                    return 2;
                }
            }
            // Called after the lock's block has closed, so a slow visitor holds nobody up. A
            // visitor that says false ends the walk, and that is success.
            for (const auto& [use, number] : page) {
                if (!visit(use)) {
                    return 0;
                }
            }
            // With 1500 uses the second page has 476 and ends the walk; with exactly 1024 a
            // second, empty page does.
            if (static_cast<long long>(page.size()) < pageRecords) {
                return 0;
            }
            // The page was full, so it has a last element. Going on by number and not by count
            // means that rows changed between pages cannot shift the walk.
            after = page.back().second;
        }
    });
}

// Gives one page of the chain, receipts and uses merged by number, above `after`. `through` says
// how far the page is complete, and the next page must start there. With `most` 2, receipts 1, 2
// and 5 and uses 3, 4 and 6, the pages read reach 2 and 4, so `through` is 2 and the page is 1 and
// 2; the next one gives 3 and 4.
bool StoreLedger::chainPageLocked(long long after, long long upTo, long long most, std::vector<ChainRecord>& page,
                                  long long& through)
{
    page.clear();
    // Kept from page to page: a walk of a million records allocates its
    // pages once, not a megabyte each time (and the page faults with it).
    thread_local std::vector<std::pair<ConsentReceipt, long long>> receipts;
    thread_local std::vector<std::pair<ConsentUse, long long>> uses;
    // What the last call on this thread left, moved-from records among it, must go; clearing keeps
    // the memory.
    receipts.clear();
    uses.clear();
    if (most > 0) {
        receipts.reserve(static_cast<std::size_t>(most));
        page.reserve(static_cast<std::size_t>(most));
    }
    ReceiptRange range;
    range.after = after;
    range.upTo = upTo;
    range.most = most;
    // Pruned uses are asked for as well, as they still have their place in the chain and their
    // leaf: without them the next record's link would lead nowhere. Stores older than the uses
    // have receipts alone.
    if (!visitReceiptsLocked(
            "",
            [&](ConsentReceipt& receipt, long long id) {
                receipts.emplace_back(std::move(receipt), id);
                return true;
            },
            false, range) ||
        (core.d->storedVersion >= usesKept && !readUsesLocked("", after, upTo, most, uses, true))) {
        return false;
    }
    // A full page may have more after it: only what both pages cover.
    through = upTo;
    // A full page stops at its last number, and there may be more of its kind right after it. A
    // record of the other kind beyond that point could then be handed over too early.
    if (static_cast<long long>(receipts.size()) == most) {
        through = std::min(through, receipts.back().second);
    }
    if (static_cast<long long>(uses.size()) == most) {
        through = std::min(through, uses.back().second);
    }
    std::size_t r = 0;
    std::size_t u = 0;
    for (;;) {
        // Both lists are in order, so the lower number of the two fronts is next. What lies beyond
        // `through` is left out here and read again with the next page.
        const bool receiptNext = r < receipts.size() && receipts[r].second <= through &&
                                 (u >= uses.size() || receipts[r].second < uses[u].second);
        const bool useNext = !receiptNext && u < uses.size() && uses[u].second <= through;
        ChainRecord record;
        if (receiptNext) {
            record.number = receipts[r].second;
            record.receipt = std::move(receipts[r].first);
            ++r;
        } else if (useNext) {
            record.number = uses[u].second;
            record.use = std::move(uses[u].first);
            ++u;
        } else {
            break;
        }
        page.push_back(std::move(record));
    }
    return true;
}

// Hands the visitor each record in the chain's order, with exactly one of its two pointers set.
// `texts` and `payloads` are filled with the first page, before the first visit. A use pruned
// while the walk goes on can arrive as a pruned use, though its payload was read at the start.
Status StoreLedger::walkChain(std::vector<std::pair<std::string, std::string>>& texts,
                              std::vector<std::pair<std::string, std::string>>& payloads, const ChainVisitor& visit)
{
    return core.noted(Code::ReadFailed, [&]() -> int {
        // The receipts and the uses a page of each at a time, merged by their
        // place in the chain, up to the newest record there when the walk
        // began; each page in a read transaction of its own, handed over once
        // the store is let go.
        texts.clear();
        payloads.clear();
        long long after = 0;
        long long upTo = 0;
        std::uint64_t openings = 0;
        std::vector<ChainRecord> page;
        for (bool first = true;; first = false) {
            long long through = 0;
            {
                TurnHeld lock(core.d->mutex);
                if (const auto early = core.pageStartLocked(first, openings)) {
                    return *early;
                }
                bool exists = false;
                const bool read = core.inTransactionLocked(
                    "BEGIN",
                    [&]() CONSENTRY_REQUIRES(core.d->mutex) {
                        if (!receiptsTableLocked(exists)) {
                            return false;
                        }
                        if (!exists) {
                            return true;
                        }
                        // The end, the texts and the payloads are read in one transaction with the
                        // first page, so they agree with each other.
                        if (first) {
                            std::string message;
                            if (!queryInteger(core.d->connection->get(),
                                              core.d->storedVersion >= usesKept
                                                  ? "SELECT max(coalesce((SELECT max(id) FROM receipts), 0),"
                                                    " coalesce((SELECT max(number) FROM uses), 0))"
                                                  : "SELECT coalesce(max(id), 0) FROM receipts",
                                              upTo, message)) {
                                core.noteFailure("cannot read " + core.shownPath() + ": " + message);
                                return false;
                            }
                            // The texts' table came with schema 3.
                            if (core.d->storedVersion >= 3 && !readTextsLocked(texts)) {
                                return false;
                            }
                            if (core.d->storedVersion >= usesKept) {
                                const StatementHandle kept = prepare(
                                    core.d->connection->get(), "SELECT sha256, bytes FROM payloads ORDER BY sha256");
                                // If the statement cannot be prepared, the loop is skipped and
                                // SQLITE_ERROR stays for the check below, so that it is not taken
                                // for a store without payloads.
                                int step = kept ? SQLITE_ROW : SQLITE_ERROR;
                                while (kept && (step = sqlite3_step(kept.get())) == SQLITE_ROW) {
                                    payloads.emplace_back(hexOf(columnBytes(kept.get(), 0)),
                                                          columnBytes(kept.get(), 1));
                                }
                                if (step != SQLITE_DONE) {
                                    core.noteError("cannot read");
                                    return false;
                                }
                            }
                        }
                        return chainPageLocked(after, upTo, pageRecords, page, through);
                    },
                    "cannot read");
                if (!read) {
                    return 2;
                }
                // No receipts table means that there is no chain yet: success, with nothing
                // visited.
                if (!exists) {
                    return 0;
                }
            }
            for (const ChainRecord& record : page) {
                const bool more = record.receipt ? visit(record.number, &*record.receipt, nullptr)
                                                 : visit(record.number, nullptr, &*record.use);
                if (!more) {
                    return 0;
                }
            }
            // The walk ends by how far it got and not by a short page: a merged page can be short
            // just because one of the two tables filled its own.
            if (through >= upTo || page.empty()) {
                return 0;
            }
            // Everything up to `through` has been handed over, so the next page starts right after
            // it.
            after = through;
        }
    });
}

Status StoreLedger::payload(const std::string& sha256, std::string& bytes)
{
    return core.noted(Code::ReadFailed, [&]() -> int {
        std::string hash;
        // What is not hex cannot be the hash of a kept payload, so the answer is 1 without asking
        // the store.
        if (!bytesOfHex(sha256, hash)) {
            return 1;
        }
        // The table keeps hashes as bytes, so the lookup is by the converted hash and not by the
        // text given. It came with the uses, hence `usesKept`.
        return keptBytes("SELECT bytes FROM payloads WHERE sha256 = ?1", hash, usesKept, bytes);
    });
}

}  // namespace consentry::sqlitestore
