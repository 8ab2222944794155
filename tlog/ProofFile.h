// ProofFile: an offline proof that a record is in the log, in the public
// tlog-proof format: the leaf's index, its inclusion path and the signed
// checkpoint (with whatever cosignatures it gathered). Whoever holds the
// record, the log's verifier key and the witnesses' keys checks it with no
// store at all.
#ifndef CONSENTRY_TLOG_PROOFFILE_H
#define CONSENTRY_TLOG_PROOFFILE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Note.h"

namespace consentry::tlog {

constexpr const char* proofHeader = "c2sp.org/tlog-proof@v1";

struct ProofFile {
    std::optional<std::string> extra;  // opaque, and not to be trusted
    std::uint64_t index = 0;
    std::vector<std::string> inclusion;  // 32 bytes each, from the leaf's sibling up
    std::string checkpointNote;         // the signed checkpoint, verbatim

    std::string text() const;
    static std::optional<ProofFile> parse(const std::string& text, std::string& problem);
};

// What checking a proof file found.
struct ProofVerdict {
    bool ok = false;
    std::string problem;
    Checkpoint checkpoint;
    // The witnesses given whose cosignature on the checkpoint verified.
    std::vector<std::string> cosignedBy;
};

// Checks `proof` for the leaf `leafHash`: the checkpoint signed by `logKey`
// for `origin` (any origin when empty), every given witness's cosignature
// that is on it, and the inclusion path to its root. `witnessesNeeded` of
// the given witnesses must have cosigned.
ProofVerdict verifyProofFile(const ProofFile& proof, const std::string& leafHash, const VerifierKey& logKey,
                             const std::vector<VerifierKey>& witnesses, std::size_t witnessesNeeded,
                             const std::string& origin = std::string());

}  // namespace consentry::tlog

#endif
