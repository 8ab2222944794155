// MerkleProofs: the writer's side of the log's tree. Roots and proofs are
// made from the hashes of complete subtrees, which a NodeSource reads from
// wherever the tree is kept; Tiles lays the tree out as the tiled logs do
// (256 hashes a tile, each level of tiles holding the roots of the full
// tiles below), so that a store keeps about 32 bytes a leaf and any node is
// at most seven hashings from what is kept.
#ifndef CONSENTRY_TLOG_MERKLEPROOFS_H
#define CONSENTRY_TLOG_MERKLEPROOFS_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace consentry::tlog {

// The hash of the complete subtree at `level` (0: a leaf) and `index`, which
// covers leaves [index * 2^level, (index + 1) * 2^level). False when it
// cannot be read.
using NodeSource = std::function<bool(int level, std::uint64_t index, std::string& hash)>;

// A NodeSource over leaf hashes held in memory, each node hashed from its
// leaves when asked: for small trees (a verifier's own, a test's).
NodeSource nodesOverLeaves(const std::vector<std::string>& leaves);

// The root of the first `size` leaves; false when a node could not be read.
bool treeRoot(std::uint64_t size, const NodeSource& nodes, std::string& root);
// The inclusion proof of leaf `index` in the tree of `size` leaves.
bool inclusionProof(std::uint64_t index, std::uint64_t size, const NodeSource& nodes,
                    std::vector<std::string>& proof);
// The consistency proof from `size1` to `size2` leaves (empty when they are
// equal or `size1` is 0).
bool consistencyProof(std::uint64_t size1, std::uint64_t size2, const NodeSource& nodes,
                      std::vector<std::string>& proof);

// The tree as tiles: tile (level L, index N) holds up to 256 hashes of
// nodes at tree level 8L, those of nodes [256N, 256N + 256).
namespace tiles {
constexpr int height = 8;
constexpr std::uint64_t width = 256;

// What appending the leaf at `index` (the tree's size before it) writes:
// the leaf's hash into its level-0 tile, and when that tile is full, its
// root into the tile above, and so on. Each entry: the tile's level, its
// index, the hash's place in it, and the hash.
struct Write {
    int level;
    std::uint64_t tile;
    std::uint64_t slot;
    std::string hash;
};
using TileReader = std::function<bool(int level, std::uint64_t tile, std::string& hashes)>;
// `readTile` gives the tiles as stored (needed only to hash a tile that the
// new leaf fills).
bool append(std::uint64_t index, const std::string& leafHash, const TileReader& readTile, std::vector<Write>& writes);

// A NodeSource over stored tiles, remembering what it read and computed
// while it lives (one proof, one root).
class Nodes {
public:
    explicit Nodes(TileReader readTile) : read(std::move(readTile)) {}
    bool node(int level, std::uint64_t index, std::string& hash);
    NodeSource source()
    {
        return [this](int level, std::uint64_t index, std::string& hash) { return node(level, index, hash); };
    }

private:
    TileReader read;
    std::map<std::pair<int, std::uint64_t>, std::string> tilesRead;
    std::map<std::pair<int, std::uint64_t>, std::string> computed;
};
}  // namespace tiles

}  // namespace consentry::tlog

#endif
