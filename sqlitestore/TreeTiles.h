// TreeTiles: the tree's rows in a store's database: its state and its
// tiles (see the schema's step 8), read and added to on a connection inside
// a transaction the caller holds. Not installed; the store's parts and the
// benchmark of what a leaf costs use it.
#ifndef CONSENTRY_SQLITESTORE_TREETILES_H
#define CONSENTRY_SQLITESTORE_TREETILES_H

#include <cstdint>
#include <string>

struct sqlite3;

namespace consentry::sqlitestore::tree {

// The tree's row.
struct State {
    std::uint64_t size = 0;
    long long lastNumber = 0;
    long long runNumber = 1;
    long long runLeaf = 0;
};

// False, with `error` saying why, when the database could not be read or
// written.
bool readState(sqlite3* database, State& state, std::string& error);
// Tile (level, tile) as a tree of `size` leaves has it: only the hashes it
// holds at that size.
bool readTile(sqlite3* database, int level, std::uint64_t tile, std::uint64_t size, std::string& hashes,
              std::string& error);
// Appends the leaf of record `number`, whose canonical encoding is
// `canonical`.
bool appendLeaf(sqlite3* database, long long number, const std::string& canonical, std::string& error);

}  // namespace consentry::sqlitestore::tree

#endif
