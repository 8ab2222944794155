// Roots and proofs as RFC 6962 section 2.1 defines them (MTH, PATH and
// SUBPROOF), over the complete subtrees a NodeSource gives.
#include "MerkleProofs.h"

#include "Merkle.h"

namespace consentry::tlog {

namespace {

// The largest power of two smaller than n (n > 1).
std::uint64_t splitOf(std::uint64_t n)
{
    // Doubling stops while k is still strictly below n, so both halves of a split hold at least
    // one leaf: 7 and 8 both split at 4.
    std::uint64_t k = 1;
    while (k * 2 < n) {
        k *= 2;
    }
    return k;
}

bool isPowerOfTwo(std::uint64_t n)
{
    // Clearing the lowest set bit leaves nothing when only one was set: 8 & 7 is 0, while 12 & 11
    // is 8.
    return n != 0 && (n & (n - 1)) == 0;
}

// Rounds up for other sizes, but rangeHash asks only for powers of two, where it is exact: 8 gives
// level 3.
int log2Of(std::uint64_t n)
{
    int level = 0;
    while ((std::uint64_t{1} << level) < n) {
        ++level;
    }
    return level;
}

// MTH(D[begin:end]): a complete, aligned subtree is one node; anything else
// splits where RFC 6962 splits it.
bool rangeHash(std::uint64_t begin, std::uint64_t end, const NodeSource& nodes, std::string& hash)
{
    const std::uint64_t n = end - begin;
    if (isPowerOfTwo(n) && begin % n == 0) {
        // A node's index counts subtrees of its own width, so leaves [4, 6) are level 1, index 2.
        return nodes(log2Of(n), begin / n, hash);
    }
    const std::uint64_t k = splitOf(n);
    std::string left;
    std::string right;
    if (!rangeHash(begin, begin + k, nodes, left) || !rangeHash(begin + k, end, nodes, right)) {
        return false;
    }
    hash = nodeHash(left, right);
    return true;
}

// PATH(m, D[begin:end]), from the leaf up.
bool path(std::uint64_t m, std::uint64_t begin, std::uint64_t end, const NodeSource& nodes,
          std::vector<std::string>& proof)
{
    // m is counted from begin, not from leaf 0, which is why the right-hand call passes m - k. For
    // leaf 2 of 7 the proof becomes leaf 3, then [0, 2), then [4, 7).
    const std::uint64_t n = end - begin;
    if (n == 1) {
        return true;
    }
    const std::uint64_t k = splitOf(n);
    std::string sibling;
    if (m < k) {
        if (!path(m, begin, begin + k, nodes, proof) || !rangeHash(begin + k, end, nodes, sibling)) {
            return false;
        }
    } else if (!path(m - k, begin + k, end, nodes, proof) || !rangeHash(begin, begin + k, nodes, sibling)) {
        return false;
    }
    // Pushed after the recursion returns, so the siblings nearest the leaf come first, the order
    // in which rootFromInclusion consumes them.
    proof.push_back(std::move(sibling));
    return true;
}

// SUBPROOF(m, D[begin:end], whole).
bool subproof(std::uint64_t m, std::uint64_t begin, std::uint64_t end, bool whole, const NodeSource& nodes,
              std::vector<std::string>& proof)
{
    const std::uint64_t n = end - begin;
    if (m == n) {
        // whole stays true while the walk has kept to the left, where this range is the older tree
        // itself. Its root is already in the verifier's hands and is left out: from 4 to 7 leaves
        // the proof is just [4, 7).
        if (whole) {
            return true;
        }
        std::string hash;
        if (!rangeHash(begin, end, nodes, hash)) {
            return false;
        }
        proof.push_back(std::move(hash));
        return true;
    }
    const std::uint64_t k = splitOf(n);
    std::string other;
    if (m <= k) {
        if (!subproof(m, begin, begin + k, whole, nodes, proof) || !rangeHash(begin + k, end, nodes, other)) {
            return false;
        }
    } else if (!subproof(m - k, begin + k, end, false, nodes, proof) || !rangeHash(begin, begin + k, nodes, other)) {
        return false;
    }
    proof.push_back(std::move(other));
    return true;
}

}  // namespace

NodeSource nodesOverLeaves(const std::vector<std::string>& leaves)
{
    // The vector is captured by reference, so it must outlive the returned source. Leaves added to
    // it later are seen.
    return [&leaves](int level, std::uint64_t index, std::string& hash) {
        const std::uint64_t width = std::uint64_t{1} << level;
        // A subtree not yet filled has no node: level 2, index 1 covers leaves 4 to 7 and needs
        // eight leaves.
        if ((index + 1) * width > leaves.size()) {
            return false;
        }
        CompactRange range;
        for (std::uint64_t i = index * width; i < (index + 1) * width; ++i) {
            range.append(leaves[i]);
        }
        hash = range.root();
        return true;
    };
}

bool treeRoot(std::uint64_t size, const NodeSource& nodes, std::string& root)
{
    // rangeHash needs at least one leaf, so the empty tree is answered here without asking the
    // source.
    if (size == 0) {
        root = emptyRoot();
        return true;
    }
    return rangeHash(0, size, nodes, root);
}

bool inclusionProof(std::uint64_t index, std::uint64_t size, const NodeSource& nodes, std::vector<std::string>& proof)
{
    proof.clear();
    // When a read fails partway, proof may already hold some hashes; use it only after true.
    return index < size && path(index, 0, size, nodes, proof);
}

bool consistencyProof(std::uint64_t size1, std::uint64_t size2, const NodeSource& nodes,
                      std::vector<std::string>& proof)
{
    proof.clear();
    if (size1 > size2) {
        return false;
    }
    // subproof needs a size1 above 0, as a count of 0 would never equal a range's size and the
    // recursion would not end.
    if (size1 == 0 || size1 == size2) {
        return true;
    }
    return subproof(size1, 0, size2, true, nodes, proof);
}

namespace tiles {

namespace {

// Needs all 256 hashes, 8192 bytes, which append makes sure of. Eight rounds of pairing take 256
// down to 1.
std::string rootOfTile(const std::string& hashes)
{
    // A full tile is a complete subtree of height 8 over its 256 hashes.
    std::vector<std::string> level;
    level.reserve(width);
    for (std::uint64_t i = 0; i < width; ++i) {
        level.push_back(hashes.substr(i * hashSize, hashSize));
    }
    while (level.size() > 1) {
        std::vector<std::string> up;
        up.reserve(level.size() / 2);
        for (std::size_t i = 0; i < level.size(); i += 2) {
            up.push_back(nodeHash(level[i], level[i + 1]));
        }
        level = std::move(up);
    }
    return level.front();
}

}  // namespace

// Only lists the writes; storing them is the caller's part. Leaf 254 gives one write. Leaf 255
// fills tile 0, so a second write puts that tile's root in level 1, tile 0, slot 0.
bool append(std::uint64_t index, const std::string& leaf, const TileReader& readTile, std::vector<Write>& writes)
{
    writes.clear();
    std::string hash = leaf;
    std::uint64_t position = index;  // the node's index at this level of tiles
    for (int level = 0;; ++level) {
        const std::uint64_t tile = position / width;
        const std::uint64_t slot = position % width;
        writes.push_back(Write{level, tile, slot, hash});
        if (slot != width - 1) {
            return true;
        }
        // The tile is full now: its root goes one level up.
        std::string hashes;
        // The new hash is still only in writes, so the stored tile need hold just the 255 before
        // it.
        if (!readTile(level, tile, hashes) || hashes.size() < (width - 1) * hashSize) {
            return false;
        }
        // Cutting to 255 hashes first gives the same result whether or not the store already holds
        // the last one.
        hashes.resize((width - 1) * hashSize);
        hashes += hash;
        hash = rootOfTile(hashes);
        position = tile;
    }
}

// Tree levels 0, 8, 16 and so on are read from tiles; those between are hashed from their two
// children. A level 10 node thus rests on four level 8 hashes, kept in tiles of level 1.
bool Nodes::node(int level, std::uint64_t index, std::string& hash)
{
    const auto key = std::make_pair(level, index);
    if (const auto found = computed.find(key); found != computed.end()) {
        hash = found->second;
        return true;
    }
    if (level % height == 0) {
        const int tileLevel = level / height;
        const std::uint64_t tile = index / width;
        auto kept = tilesRead.find({tileLevel, tile});
        if (kept == tilesRead.end()) {
            std::string hashes;
            if (!read(tileLevel, tile, hashes)) {
                return false;
            }
            // A tile is kept as first read, even if partly filled, so an object made before an
            // append may not see the new hashes. Failed reads are not remembered.
            kept = tilesRead.emplace(std::make_pair(tileLevel, tile), std::move(hashes)).first;
        }
        const std::uint64_t offset = (index % width) * hashSize;
        // A tile at the tree's growing edge may be short; a hash beyond its end counts as
        // unreadable.
        if (kept->second.size() < offset + hashSize) {
            return false;
        }
        hash = kept->second.substr(offset, hashSize);
        return true;
    }
    std::string left;
    std::string right;
    if (!node(level - 1, index * 2, left) || !node(level - 1, index * 2 + 1, right)) {
        return false;
    }
    hash = nodeHash(left, right);
    computed.emplace(key, hash);
    return true;
}

}  // namespace tiles

}  // namespace consentry::tlog
