// RecordTree: the Merkle tree a ledger keeps over its records. Every record
// of the chain (receipt, use, pruning) is a leaf, in the chain's order, its
// hash SHA-256(0x00 || the record's canonical encoding), as RFC 6962
// defines the tree; the ledger updates it in the record's own transaction.
// A checkpoint of the tree (its size and root), signed and kept where the
// application cannot reach (the system journal, witnesses, an auditor's
// file), binds the ledger: a record removed, changed or put in before that
// size no longer gives the same root, and no proof from that checkpoint to
// a later one can be made. A pruned use keeps its leaf.
//
// A ledger that keeps the tree implements this beside ReceiptLedger and
// returns it from ReceiptLedger::tree(). Every call may come from any
// thread; each reads as of one instant.
#ifndef CONSENTRY_ENGINE_RECORDTREE_H
#define CONSENTRY_ENGINE_RECORDTREE_H

#include <cstdint>
#include <string>
#include <vector>

#include "consentry/engine/EngineExport.h"
#include "consentry/engine/Status.h"

namespace consentry::engine {

// A tree head held outside the store: the size and root of a checkpoint
// whose signature the caller has verified, and where it came from (said
// when the store contradicts it).
struct CONSENTRY_ENGINE_EXPORT TreeHead {
    std::uint64_t size = 0;
    std::string root;    // 32 bytes
    std::string source;  // "the journal, 2027-01-02T09:00:00Z", "checkpoint.txt"
};

class CONSENTRY_ENGINE_EXPORT RecordTree {
public:
    virtual ~RecordTree();

    // How many leaves the tree holds, and its root (32 bytes; SHA-256 of
    // nothing for none), read together.
    virtual Status readTreeHead(std::uint64_t& size, std::string& root) = 0;
    // The stored hashes of leaves [from, from + count) (fewer at the end).
    virtual Status readLeaves(std::uint64_t from, std::uint64_t count, std::vector<std::string>& hashes) = 0;
    // The inclusion proof of leaf `index` in the tree of its first `size`
    // leaves (sibling hashes from the leaf up). Invalid for an index or size
    // beyond the tree.
    virtual Status inclusionProof(std::uint64_t index, std::uint64_t size, std::vector<std::string>& proof) = 0;
    // The consistency proof from the tree's first `size1` leaves to its first
    // `size2`. Invalid when size1 > size2 or size2 is beyond the tree.
    virtual Status consistencyProof(std::uint64_t size1, std::uint64_t size2, std::vector<std::string>& proof) = 0;
    // The leaf of the receipt `receiptId`, and its canonical encoding (what
    // the leaf hashes); NotFound when no receipt has that identifier.
    virtual Status receiptLeaf(const std::string& receiptId, std::uint64_t& index, std::string& canonical) = 0;
};

}  // namespace consentry::engine

#endif
