// Merkle: the log's tree as RFC 6962 defines it, and the checks of its
// proofs. Everything here is the verifier's side and stands alone: it
// takes hashes and proofs as bytes, from anywhere (a store, a proof file,
// a witness's request), and trusts none of them. The writer's side, which
// makes proofs from a stored tree, is MerkleProofs.h.
//
// Hashes are byte strings: SHA-256's 32 bytes where they are made here; a
// proof's or a root's given bytes are compared as they are, so that a
// malformed one fails the comparison instead of being mended.
#ifndef CONSENTRY_TLOG_MERKLE_H
#define CONSENTRY_TLOG_MERKLE_H

#include <cstdint>
#include <string>
#include <vector>

namespace consentry::tlog {

constexpr std::size_t hashSize = 32;

// SHA-256 of `bytes` (OpenSSL's, which uses the CPU's SHA instructions).
std::string sha256(const std::string& bytes);
// The hash of an empty tree: SHA-256 of nothing.
std::string emptyRoot();
// A leaf's hash: SHA-256(0x00 || leaf bytes).
std::string leafHash(const std::string& leaf);
// An interior node's hash: SHA-256(0x01 || left || right).
std::string nodeHash(const std::string& left, const std::string& right);

// What a check found: ok, or why not.
struct ProofCheck {
    bool ok = false;
    std::string problem;
    explicit operator bool() const { return ok; }
};

// Whether `proof` (sibling hashes from the leaf up) proves the leaf with
// `leafHash` at `index` in the tree of `size` leaves whose root is `root`.
ProofCheck verifyInclusion(std::uint64_t index, std::uint64_t size, const std::string& leafHash,
                           const std::vector<std::string>& proof, const std::string& root);
// The root the inclusion proof leads to; "" with `problem` set when the
// proof cannot be one for that index and size.
std::string rootFromInclusion(std::uint64_t index, std::uint64_t size, const std::string& leafHash,
                              const std::vector<std::string>& proof, std::string& problem);
// Whether `proof` proves that the tree of `size1` leaves with `root1` is a
// prefix of the tree of `size2` leaves with `root2`. Equal sizes need an
// empty proof and equal roots; a proof from the empty tree proves nothing
// and is refused (a witness takes an old size of 0 without any proof).
ProofCheck verifyConsistency(std::uint64_t size1, std::uint64_t size2, const std::vector<std::string>& proof,
                             const std::string& root1, const std::string& root2);

// The root of a tree fed one leaf hash at a time, holding only the roots of
// its complete subtrees (at most 64): how a verifier recomputes a whole log
// in constant memory.
class CompactRange {
public:
    void append(const std::string& leafHash);
    std::uint64_t size() const { return count; }
    // The root of the leaves appended so far (emptyRoot() for none).
    std::string root() const;

private:
    std::uint64_t count = 0;
    // The roots of the complete subtrees, largest first: one for each bit
    // set in `count`.
    std::vector<std::string> peaks;
};

}  // namespace consentry::tlog

#endif
