// The Merkle tree over the chain's records: a leaf appended in each record's
// own transaction, kept as tiles; its head and proofs read from the tiles;
// an older store's records given their leaves when it is brought up.
#include "StoreLedger.h"
#include "StoreState.h"
#include "TreeTiles.h"

#include "Merkle.h"
#include "MerkleProofs.h"

namespace consentry::sqlitestore {

namespace tiles = consentry::tlog::tiles;
using consentry::engine::ConsentUse;

// Puts a failure into the store's own note here, so callers just return false. `readTree` and
// `receiptLeaf` call it inside their transaction, so the size it gives matches the rows they read
// next.
bool StoreLedger::treeStateLocked(TreeState& state)
{
    std::string error;
    if (!tree::readState(core.d->connection->get(), state, error)) {
        core.noteFailure("cannot read the tree of " + core.shownPath() + ": " + error);
        return false;
    }
    return true;
}

bool StoreLedger::readTileLocked(int level, std::uint64_t tile, std::uint64_t size, std::string& hashes)
{
    std::string error;
    if (!tree::readTile(core.d->connection->get(), level, tile, size, hashes, error)) {
        core.noteFailure("cannot read the tree of " + core.shownPath() + ": " + error);
        return false;
    }
    return true;
}

// Takes the canonical text that the record's hash is made of. Call it in chain order and in the
// transaction that wrote the record; a false must fail that transaction, or a record would stand
// without its leaf.
bool StoreLedger::appendLeafLocked(long long number, const std::string& canonical)
{
    std::string error;
    if (!tree::appendLeaf(core.d->connection->get(), number, canonical, error)) {
        core.noteFailure("cannot write the tree of " + core.shownPath() + ": " + error);
        return false;
    }
    return true;
}

// SQLite has no ADD COLUMN IF NOT EXISTS, so the column is looked for first. The rest of step 8 is
// written with IF EXISTS and IF NOT EXISTS, which lets the whole be run again on a store that has
// part of it.
bool StoreLedger::treeColumnsLocked(std::string& message)
{
    sqlite3* const database = core.d->connection->get();
    long long found = 0;
    if (!queryInteger(database, "SELECT count(*) FROM pragma_table_info('uses') WHERE name = 'content_sha256'", found,
                      message)) {
        return false;
    }
    return (found != 0 || execute(database, "ALTER TABLE uses ADD COLUMN content_sha256 BLOB", message)) &&
           execute(database, schemaSteps[treeKept - 1], message);
}

// Gives leaves to the next records after the tree's last one, working from pages of at most `most`
// receipts and `most` uses. `leafed` stays 0 once none is left, so a caller can go on batch by
// batch.
bool StoreLedger::leafOlderRecordsLocked(long long most, long long& leafed, std::string& message)
{
    // What the parts it calls note is said in `message`.
    FailureNote note;
    leafed = 0;
    TreeState state;
    if (!treeStateLocked(state)) {
        message = note.why();
        return false;
    }
    // Read as the tree's schema has them, whatever the store was.
    const long long kept = core.d->storedVersion;
    // Makes `chainPageLocked` read the uses, and `useColumnsFor` name `content_sha256`, so both
    // must exist by now. The old version is put back before the result is looked at, so a failed
    // read leaves it unchanged too.
    core.d->storedVersion = treeKept;
    std::vector<ChainRecord> page;
    long long through = 0;
    const bool read = chainPageLocked(state.lastNumber, std::numeric_limits<long long>::max(), most, page, through);
    core.d->storedVersion = kept;
    if (!read) {
        message = note.why();
        return false;
    }
    for (const ChainRecord& record : page) {
        const std::string canonical =
            record.receipt ? record.receipt->canonicalRecord() : record.use->canonicalRecord();
        if (!appendLeafLocked(record.number, canonical)) {
            message = note.why();
            return false;
        }
        ++leafed;
    }
    return true;
}

// Runs `read` on the tree's state and nodes under the lock and answers 0 for done, 2 for a failed
// read, 4 for a refusal. The two flags say whether a store without a tree counts as empty, and
// whether an empty store is refused.
int StoreLedger::readTree(const TreeReader& read, bool noTreeIsEmpty, bool emptyIsInvalid)
{
    TurnHeld lock(core.d->mutex);
    if (const auto early = core.nothingToReadLocked(0)) {
        if (*early == 0 && emptyIsInvalid) {
            core.noteFailure(core.shownPath() + " holds no records yet");
            return 4;
        }
        return *early;
    }
    if (core.d->storedVersion < treeKept) {
        if (noTreeIsEmpty) {
            return 0;
        }
        core.noteFailure(core.shownPath() +
                         " keeps no tree: it was written by an older version, and is brought up when"
                         " one of this version opens it for writing");
        return 4;
    }
    // The transaction's body can only say true or false. A reader that fills `why` has refused the
    // request, which becomes 4; one that leaves it empty met a failed read, already noted, which
    // becomes 2.
    int refused = 0;
    // One transaction for the state and the tiles: a leaf appended by another process between the
    // two reads would otherwise mix two sizes of the tree.
    const bool done = core.inTransactionLocked(
        "BEGIN",
        [&]() CONSENTRY_REQUIRES(core.d->mutex) {
            TreeState state;
            if (!treeStateLocked(state)) {
                return false;
            }
            tiles::Nodes nodes([&](int level, std::uint64_t tile, std::string& hashes) CONSENTRY_REQUIRES(
                                   core.d->mutex) { return readTileLocked(level, tile, state.size, hashes); });
            std::string why;
            if (!read(state, nodes, why)) {
                if (!why.empty()) {
                    core.noteFailure(why);
                    refused = 4;
                }
                return false;
            }
            return true;
        },
        "cannot read the tree of");
    return done ? 0 : refused != 0 ? refused : 2;
}

Status StoreLedger::treeHead(std::uint64_t& size, std::string& root)
{
    return core.noted(Code::ReadFailed, [&]() -> int {
        // Set before reading, because an early 0 from `readTree` leaves both as they are: a store
        // with nothing in it then gives the head of an empty tree.
        size = 0;
        root = consentry::tlog::emptyRoot();
        return readTree(
            [&](const TreeState& state, tiles::Nodes& nodes, std::string&) {
                size = state.size;
                return consentry::tlog::treeRoot(size, nodes.source(), root);
            },
            false, false);
    });
}

Status StoreLedger::treeLeaves(std::uint64_t from, std::uint64_t count, std::vector<std::string>& hashes)
{
    return core.noted(Code::ReadFailed, [&]() -> int {
        hashes.clear();
        return readTree(
            [&](const TreeState& state, tiles::Nodes&, std::string&) CONSENTRY_REQUIRES(core.d->mutex) {
                // Cutting `count` to the tree's size keeps a huge count from wrapping the sum.
                // With 300 leaves, `from` 250 and the largest count, the end is min(300, 550) =
                // 300, so leaves 250 to 299 come back. A `from` past the end gives none.
                const std::uint64_t end = std::min(state.size, from + std::min<std::uint64_t>(count, state.size));
                std::string tile;
                std::uint64_t tileHeld = std::numeric_limits<std::uint64_t>::max();
                for (std::uint64_t index = from; index < end; ++index) {
                    // Leaves are read in order, so one tile is held at a time. For leaves 250 to
                    // 299, with 256 to a tile, tile 0 serves up to 255 and tile 1 the rest, leaf
                    // 256 being its first hash.
                    if (index / tiles::width != tileHeld) {
                        tileHeld = index / tiles::width;
                        if (!readTileLocked(0, tileHeld, state.size, tile)) {
                            return false;
                        }
                    }
                    hashes.push_back(
                        tile.substr((index % tiles::width) * consentry::tlog::hashSize, consentry::tlog::hashSize));
                }
                return true;
            },
            true, false);
    });
}

Status StoreLedger::treeProof(std::uint64_t first, std::uint64_t size, bool consistency,
                              std::vector<std::string>& proof)
{
    return core.noted(Code::ReadFailed, [&]() -> int {
        proof.clear();
        return readTree(
            [&](const TreeState& state, tiles::Nodes& nodes, std::string& why) {
                // A consistency proof may start at the size itself, but a leaf's index must be
                // below it: with 10 leaves, 10 to 10 is accepted, while leaf 10 in 10 is refused
                // and leaf 9 is the last.
                if (size > state.size || (consistency ? first > size : first >= size)) {
                    why = (consistency ? "no consistency proof from " + std::to_string(first) + " to "
                                       : "no inclusion proof of leaf " + std::to_string(first) + " in ") +
                          std::to_string(size) + " leaves: the tree of " + core.shownPath() + " is not that large";
                    return false;
                }
                return consistency ? consentry::tlog::consistencyProof(first, size, nodes.source(), proof)
                                   : consentry::tlog::inclusionProof(first, size, nodes.source(), proof);
            },
            false, true);
    });
}

Status StoreLedger::receiptLeaf(const std::string& receiptId, std::uint64_t& index, std::string& canonical)
{
    return core.noted(Code::ReadFailed, [&]() -> int {
        TurnHeld lock(core.d->mutex);
        if (const auto early = core.nothingToReadLocked(1)) {
            return *early;
        }
        if (core.d->storedVersion < treeKept) {
            core.noteFailure(core.shownPath() + " keeps no tree yet");
            return 4;
        }
        bool found = false;
        const bool read = core.inTransactionLocked(
            "BEGIN",
            [&]() CONSENTRY_REQUIRES(core.d->mutex) {
                long long number = 0;
                const bool visited = visitReceiptsLocked(
                    "",
                    [&](ConsentReceipt& receipt, long long id) {
                        if (receipt.receiptId != receiptId) {
                            return true;
                        }
                        canonical = receipt.canonicalRecord();
                        number = id;
                        found = true;
                        return false;
                    },
                    false, ReceiptRange(), &receiptId);
                // A receipt that was not found is no failed read: the transaction ends well and
                // the method answers 1 instead of 2.
                if (!visited || !found) {
                    return visited;
                }
                TreeState state;
                if (!treeStateLocked(state)) {
                    return false;
                }
                // From the run's start numbers and leaves go up together: if number 41 has leaf
                // 38, receipt 45 has leaf 38 + 4 = 42, with no counting.
                if (number >= state.runNumber) {
                    index = static_cast<std::uint64_t>(state.runLeaf + (number - state.runNumber));
                    return true;
                }
                // Before the run: each record before it has one leaf.
                const StatementHandle count = prepare(core.d->connection->get(),
                                                      "SELECT (SELECT count(*) FROM receipts WHERE id < ?1) + (SELECT "
                                                      "count(*) FROM uses WHERE number < ?1)");
                if (!count || sqlite3_bind_int64(count.get(), 1, number) != SQLITE_OK ||
                    sqlite3_step(count.get()) != SQLITE_ROW) {
                    core.noteError("cannot read");
                    return false;
                }
                // Leaves count from 0, so the number of earlier records is the index: after
                // receipts 1 and 2 and use 4, receipt 5 has leaf 3. Pruned uses keep their rows
                // and so still count.
                index = static_cast<std::uint64_t>(sqlite3_column_int64(count.get(), 0));
                return true;
            },
            "cannot read");
        if (!read) {
            return 2;
        }
        return found ? 0 : 1;
    });
}

}  // namespace consentry::sqlitestore
