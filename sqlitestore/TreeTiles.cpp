/*
 * Keeps a Merkle tree's hashes in SQLite as fixed-width tiles, one blob per row, with a single row
 * recording the tree's size and how record numbers map to leaves. Appending a leaf reads that row,
 * lets the tile library work out which hashes become final, writes each into its slot, and only
 * then advances the size. Readers pass the size they want, and that size, not the length of the
 * blob, decides how many hashes of a tile count. Every function reports failure by returning false
 * with a text in the caller's error string.
 */
#include "TreeTiles.h"

#include <sqlite3.h>

#include <algorithm>
#include <vector>

#include "Merkle.h"
#include "MerkleProofs.h"
#include "SqliteSupport.h"

namespace consentry::sqlitestore::tree {

namespace {

namespace tiles = consentry::tlog::tiles;
constexpr std::size_t tileBytes = tiles::width * consentry::tlog::hashSize;

// Packs level and tile into one row id, so levels must stay within 0 to 7 or ids would collide:
// level 1, tile 3 gives 3 * 8 + 1 = 25.
long long tileRow(int level, std::uint64_t tile)
{
    return static_cast<long long>(tile * 8 + static_cast<std::uint64_t>(level));
}

// How many hashes tile (level, tile) holds in a tree of `size` leaves.
std::uint64_t tileWidth(int level, std::uint64_t tile, std::uint64_t size)
{
    // Each division drops the remainder, so only complete subtrees count at higher levels. Were
    // the width 256, a tree of 600 leaves would have 88 hashes in tile 2 of level 0 (600 - 512)
    // and 2 in tile 0 of level 1.
    std::uint64_t entries = size;
    for (int i = 0; i < level; ++i) {
        entries /= tiles::width;
    }
    const std::uint64_t start = tile * tiles::width;
    return entries <= start ? 0 : std::min<std::uint64_t>(tiles::width, entries - start);
}

// Returns false so that a caller can report and leave in one statement.
bool failed(sqlite3* database, std::string& error)
{
    error = sqlite3_errmsg(database);
    return false;
}

}  // namespace

// The row with id 1 must already exist: finding none is a failure, not an empty tree.
bool readState(sqlite3* database, State& state, std::string& error)
{
    const support::StatementHandle select =
        support::prepare(database, "SELECT size, last_number, run_number, run_leaf FROM tree WHERE id = 1");
    if (!select || sqlite3_step(select.get()) != SQLITE_ROW) {
        return failed(database, error);
    }
    state.size = static_cast<std::uint64_t>(sqlite3_column_int64(select.get(), 0));
    state.lastNumber = sqlite3_column_int64(select.get(), 1);
    state.runNumber = sqlite3_column_int64(select.get(), 2);
    state.runLeaf = sqlite3_column_int64(select.get(), 3);
    return true;
}

// A tile that lies beyond the tree of this size is a success with no hashes, and its row is not
// looked for.
bool readTile(sqlite3* database, int level, std::uint64_t tile, std::uint64_t size, std::string& hashes,
              std::string& error)
{
    hashes.clear();
    const std::uint64_t width = tileWidth(level, tile, size);
    if (width == 0) {
        return true;
    }
    const support::StatementHandle select = support::prepare(database, "SELECT hashes FROM tiles WHERE id = ?1");
    if (!select || sqlite3_bind_int64(select.get(), 1, tileRow(level, tile)) != SQLITE_OK ||
        sqlite3_step(select.get()) != SQLITE_ROW) {
        error = "tile " + std::to_string(level) + "/" + std::to_string(tile) + " is missing";
        return false;
    }
    hashes = support::columnBytes(select.get(), 0);
    if (hashes.size() < width * consentry::tlog::hashSize) {
        error = "tile " + std::to_string(level) + "/" + std::to_string(tile) + " is cut short";
        return false;
    }
    // Rows are created at full length, so the slots past the width are still zeros or belong to a
    // larger tree.
    hashes.resize(width * consentry::tlog::hashSize);
    return true;
}

// Opens no transaction of its own: the tile writes and the size update belong together, so the
// caller's transaction has to cover both.
bool appendLeaf(sqlite3* database, long long number, const std::string& canonical, std::string& error)
{
    State state;
    if (!readState(database, state, error)) {
        return false;
    }
    std::vector<tiles::Write> writes;
    // The tiles as they stand before this leaf: the writes come after.
    const auto readTileNow = [&](int level, std::uint64_t tile, std::string& hashes) {
        return readTile(database, level, tile, state.size, hashes, error);
    };
    if (!tiles::append(state.size, consentry::tlog::leafHash(canonical), readTileNow, writes)) {
        return false;
    }
    // Incremental blob writes cannot change a blob's length, so a new tile starts as zeros at full
    // size; an existing one keeps its hashes.
    const support::StatementHandle make = support::prepare(
        database, "INSERT INTO tiles (id, hashes) VALUES (?1, zeroblob(?2)) ON CONFLICT (id) DO NOTHING");
    if (!make) {
        return failed(database, error);
    }
    for (const tiles::Write& write : writes) {
        const long long row = tileRow(write.level, write.tile);
        support::StatementUse using_(make.get());
        sqlite3_blob* blob = nullptr;
        // The row has to exist before its blob can be opened. The offset is in bytes: with 32-byte
        // hashes, slot 3 starts at 96.
        const bool written = sqlite3_bind_int64(make.get(), 1, row) == SQLITE_OK &&
                             sqlite3_bind_int(make.get(), 2, static_cast<int>(tileBytes)) == SQLITE_OK &&
                             sqlite3_step(make.get()) == SQLITE_DONE &&
                             sqlite3_blob_open(database, "main", "tiles", "hashes", row, 1, &blob) == SQLITE_OK &&
                             sqlite3_blob_write(blob, write.hash.data(), static_cast<int>(write.hash.size()),
                                                static_cast<int>(write.slot * consentry::tlog::hashSize)) == SQLITE_OK;
        // A failed write still leaves the handle open, so it is closed on both outcomes.
        if (blob != nullptr) {
            sqlite3_blob_close(blob);
        }
        if (!written) {
            return failed(database, error);
        }
    }
    // Numbers and leaves go on together; where they part (records that an
    // older version pruned before the tree was kept), a new run starts.
    const bool continues = number == state.lastNumber + 1 &&
                           state.runLeaf + (number - state.runNumber) == static_cast<long long>(state.size);
    // SQLite evaluates the right-hand sides against the old row, so run_leaf takes the size before
    // the increment, which is this leaf's index. With size 5 and last number 9, number 12 starts a
    // run at leaf 5; number 13 then continues it, as 5 + (13 - 12) equals the new size 6.
    const support::StatementHandle update = support::prepare(
        database, continues ? "UPDATE tree SET size = size + 1, last_number = ?1 WHERE id = 1"
                            : "UPDATE tree SET size = size + 1, last_number = ?1, run_number = ?1, run_leaf = size"
                              " WHERE id = 1");
    if (!update || sqlite3_bind_int64(update.get(), 1, number) != SQLITE_OK ||
        sqlite3_step(update.get()) != SQLITE_DONE) {
        return failed(database, error);
    }
    return true;
}

}  // namespace consentry::sqlitestore::tree
