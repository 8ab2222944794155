// The tree's hashes and the checks of its proofs. The checks follow RFC 6962
// section 2.1 as RFC 9162 section 2.1.3 writes them out: split the proof at
// the point where the path to the leaf leaves the tree's left border.
#include "Merkle.h"

#include <openssl/evp.h>

#include <bitset>
#include <memory>

namespace consentry::tlog {

namespace {

const EVP_MD* sha256Digest()
{
    // Fetched once: a lookup at every hash would cost more than the hash.
    static const EVP_MD* const digest = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return digest;
}

// Each thread's context, set up once and reused for every hash.
EVP_MD_CTX* context()
{
    struct Free {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    thread_local const std::unique_ptr<EVP_MD_CTX, Free> own(EVP_MD_CTX_new());
    return own.get();
}

std::string digestOf(std::initializer_list<std::pair<const void*, std::size_t>> parts)
{
    EVP_MD_CTX* const c = context();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestInit_ex(c, sha256Digest(), nullptr);
    for (const auto& [data, size] : parts) {
        EVP_DigestUpdate(c, data, size);
    }
    EVP_DigestFinal_ex(c, out, &length);
    return std::string(reinterpret_cast<const char*>(out), length);
}

int bitLength(std::uint64_t x)
{
    int bits = 0;
    for (; x != 0; x >>= 1) {
        ++bits;
    }
    return bits;
}

int ones(std::uint64_t x)
{
    return static_cast<int>(std::bitset<64>(x).count());
}

int trailingZeros(std::uint64_t x)
{
    int zeros = 0;
    for (; x != 0 && (x & 1) == 0; x >>= 1) {
        ++zeros;
    }
    return zeros;
}

// How many of an inclusion proof's hashes lie below the point where the path
// from leaf `index` meets the tree's right border (`inner`), and how many
// along the border above it.
void decompose(std::uint64_t index, std::uint64_t size, int& inner, int& border)
{
    inner = bitLength(index ^ (size - 1));
    border = ones(index >> inner);
}

std::string chainInner(std::string seed, const std::vector<std::string>& proof, std::size_t from, std::size_t count,
                       std::uint64_t index)
{
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& sibling = proof[from + i];
        seed = ((index >> i) & 1) == 0 ? nodeHash(seed, sibling) : nodeHash(sibling, seed);
    }
    return seed;
}

// The same, keeping only the siblings to the left: the path of the older,
// smaller tree in a consistency proof.
std::string chainInnerRight(std::string seed, const std::vector<std::string>& proof, std::size_t from,
                            std::size_t count, std::uint64_t index)
{
    for (std::size_t i = 0; i < count; ++i) {
        if (((index >> i) & 1) == 1) {
            seed = nodeHash(proof[from + i], seed);
        }
    }
    return seed;
}

std::string chainBorderRight(std::string seed, const std::vector<std::string>& proof, std::size_t from)
{
    for (std::size_t i = from; i < proof.size(); ++i) {
        seed = nodeHash(proof[i], seed);
    }
    return seed;
}

ProofCheck passed()
{
    return ProofCheck{true, {}};
}

ProofCheck failed(std::string why)
{
    return ProofCheck{false, std::move(why)};
}

}  // namespace

std::string sha256(const std::string& bytes)
{
    return digestOf({{bytes.data(), bytes.size()}});
}

std::string emptyRoot()
{
    return digestOf({});
}

std::string leafHash(const std::string& leaf)
{
    static const unsigned char prefix = 0x00;
    return digestOf({{&prefix, 1}, {leaf.data(), leaf.size()}});
}

std::string nodeHash(const std::string& left, const std::string& right)
{
    static const unsigned char prefix = 0x01;
    return digestOf({{&prefix, 1}, {left.data(), left.size()}, {right.data(), right.size()}});
}

std::string rootFromInclusion(std::uint64_t index, std::uint64_t size, const std::string& leaf,
                              const std::vector<std::string>& proof, std::string& problem)
{
    if (index >= size) {
        problem = "index " + std::to_string(index) + " is beyond a tree of " + std::to_string(size) + " leaves";
        return {};
    }
    if (leaf.size() != hashSize) {
        problem = "the leaf hash is " + std::to_string(leaf.size()) + " bytes, not " + std::to_string(hashSize);
        return {};
    }
    int inner = 0;
    int border = 0;
    decompose(index, size, inner, border);
    if (proof.size() != static_cast<std::size_t>(inner + border)) {
        problem = "the proof has " + std::to_string(proof.size()) + " hashes; leaf " + std::to_string(index) +
                  " of " + std::to_string(size) + " needs " + std::to_string(inner + border);
        return {};
    }
    const std::string below = chainInner(leaf, proof, 0, static_cast<std::size_t>(inner), index);
    return chainBorderRight(below, proof, static_cast<std::size_t>(inner));
}

ProofCheck verifyInclusion(std::uint64_t index, std::uint64_t size, const std::string& leaf,
                           const std::vector<std::string>& proof, const std::string& root)
{
    std::string problem;
    const std::string computed = rootFromInclusion(index, size, leaf, proof, problem);
    if (computed.empty()) {
        return failed(problem);
    }
    if (computed != root) {
        return failed("the proof leads to another root: the leaf is not at that place in that tree");
    }
    return passed();
}

ProofCheck verifyConsistency(std::uint64_t size1, std::uint64_t size2, const std::vector<std::string>& proof,
                             const std::string& root1, const std::string& root2)
{
    if (size2 < size1) {
        return failed("the newer tree (" + std::to_string(size2) + " leaves) is smaller than the older (" +
                      std::to_string(size1) + ")");
    }
    if (size1 == 0) {
        return failed("a proof from the empty tree proves nothing");
    }
    if (size1 == size2) {
        if (!proof.empty()) {
            return failed("trees of the same size need no proof, and one was given");
        }
        return root1 == root2 ? passed() : failed("two trees of " + std::to_string(size1) + " leaves have different roots");
    }
    if (proof.empty()) {
        return failed("no proof was given");
    }
    int inner = 0;
    int border = 0;
    decompose(size1 - 1, size2, inner, border);
    const int shift = trailingZeros(size1);
    inner -= shift;
    // The older tree is a complete subtree of the newer when its size is a
    // power of two: its root is then the proof's first node, left out.
    std::string seed = proof[0];
    std::size_t start = 1;
    if (size1 == (std::uint64_t{1} << shift)) {
        seed = root1;
        start = 0;
    }
    if (proof.size() != start + static_cast<std::size_t>(inner + border)) {
        return failed("the proof has " + std::to_string(proof.size()) + " hashes; from " + std::to_string(size1) +
                      " to " + std::to_string(size2) + " leaves needs " +
                      std::to_string(start + static_cast<std::size_t>(inner + border)));
    }
    const std::uint64_t mask = (size1 - 1) >> shift;
    std::vector<std::string> rest(proof.begin() + static_cast<std::ptrdiff_t>(start), proof.end());
    const std::string older = chainBorderRight(
        chainInnerRight(seed, rest, 0, static_cast<std::size_t>(inner), mask), rest, static_cast<std::size_t>(inner));
    if (older != root1) {
        return failed("the proof does not lead to the older root: the older tree is not the one given");
    }
    const std::string newer = chainBorderRight(chainInner(seed, rest, 0, static_cast<std::size_t>(inner), mask), rest,
                                               static_cast<std::size_t>(inner));
    if (newer != root2) {
        return failed("the proof does not lead to the newer root: the newer tree does not extend the older one");
    }
    return passed();
}

void CompactRange::append(const std::string& leaf)
{
    // Each trailing one of the old count is a complete subtree the new leaf
    // completes with.
    std::string carry = leaf;
    for (std::uint64_t bits = count; (bits & 1) == 1; bits >>= 1) {
        carry = nodeHash(peaks.back(), carry);
        peaks.pop_back();
    }
    peaks.push_back(std::move(carry));
    ++count;
}

std::string CompactRange::root() const
{
    if (peaks.empty()) {
        return emptyRoot();
    }
    std::string root = peaks.back();
    for (std::size_t i = peaks.size() - 1; i-- > 0;) {
        root = nodeHash(peaks[i], root);
    }
    return root;
}

}  // namespace consentry::tlog
