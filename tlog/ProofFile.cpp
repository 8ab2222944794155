/*
 * Writes and reads the text form of an inclusion proof and decides whether it proves a leaf is
 * under a signed root. Parsing checks just the form of the lines and carries the checkpoint along
 * unread, so a parsed proof vouches for nothing yet. Verification goes from signatures to
 * checkpoint to inclusion path, because the tree size and root the path is checked against count
 * only once the log's signature on them has verified.
 */
#include "ProofFile.h"

#include "Merkle.h"

namespace consentry::tlog {

std::string ProofFile::text() const
{
    std::string out = std::string(proofHeader) + "\n";
    if (extra) {
        out += "extra " + base64Encode(*extra) + "\n";
    }
    out += "index " + std::to_string(index) + "\n";
    for (const std::string& hash : inclusion) {
        out += base64Encode(hash) + "\n";
    }
    out += "\n" + checkpointNote;
    return out;
}

std::optional<ProofFile> ProofFile::parse(const std::string& text, std::string& problem)
{
    ProofFile proof;
    std::size_t at = 0;
    // A last line without its newline counts as missing, and a failed call leaves `at` where it
    // was.
    const auto nextLine = [&](std::string& line) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            return false;
        }
        line = text.substr(at, end - at);
        at = end + 1;
        return true;
    };
    std::string line;
    if (!nextLine(line) || line != proofHeader) {
        problem = std::string("not a proof file: its first line is not ") + proofHeader;
        return std::nullopt;
    }
    if (!nextLine(line)) {
        problem = "the proof file ends after its first line";
        return std::nullopt;
    }
    if (line.rfind("extra ", 0) == 0) {
        proof.extra = base64Decode(line.substr(6));
        // The second test also moves `line` on to the index line, so the code below finds it there
        // with or without an extra line.
        if (!proof.extra || !nextLine(line)) {
            problem = "the extra line is not base64, or nothing follows it";
            return std::nullopt;
        }
    }
    const std::string digits = line.size() > 6 ? line.substr(6) : std::string();
    // "index 42" leaves "42"; "index 042" is refused, so a number has one spelling. Nineteen
    // digits reach at most 9999999999999999999, which is below 2^64, so stoull cannot throw.
    if (line.rfind("index ", 0) != 0 || digits.empty() || digits.size() > 19 ||
        digits.find_first_not_of("0123456789") != std::string::npos || (digits.size() > 1 && digits[0] == '0')) {
        problem = "the index line is not \"index\" and a decimal number without leading zeros";
        return std::nullopt;
    }
    proof.index = std::stoull(digits);
    for (;;) {
        if (!nextLine(line)) {
            problem = "the proof file has no blank line before its checkpoint";
            return std::nullopt;
        }
        if (line.empty()) {
            break;
        }
        const std::optional<std::string> hash = base64Decode(line);
        if (!hash || hash->size() != hashSize) {
            problem = "a line of the inclusion path is not base64 of 32 bytes";
            return std::nullopt;
        }
        // Tested before the push: 64 hashes pass, a 65th is refused.
        if (proof.inclusion.size() == 64) {
            problem = "the inclusion path is longer than any tree's";
            return std::nullopt;
        }
        proof.inclusion.push_back(*hash);
    }
    // The first blank line ends the path; later ones, such as the one before a note's signatures,
    // stay in the note.
    proof.checkpointNote = text.substr(at);
    return proof;
}

ProofVerdict verifyProofFile(const ProofFile& proof, const std::string& leafHash, const VerifierKey& logKey,
                             const std::vector<VerifierKey>& witnesses, std::size_t witnessesNeeded,
                             const std::string& origin)
{
    ProofVerdict verdict;
    if (logKey.type() != signatureTypes::ed25519) {
        verdict.problem = "the key " + logKey.name() + " is a witness's, not a log's";
        return verdict;
    }
    OpenedNote note;
    std::string problem;
    std::vector<VerifierKey> trusted{logKey};
    trusted.insert(trusted.end(), witnesses.begin(), witnesses.end());
    if (!openNote(proof.checkpointNote, trusted, note, problem)) {
        verdict.problem = "the checkpoint: " + problem;
        return verdict;
    }
    bool logSigned = false;
    for (const OpenedNote::Signature& signature : note.signatures) {
        if (!signature.verified) {
            continue;
        }
        if (signature.keyName == logKey.name() && signature.keyId == logKey.keyId()) {
            logSigned = true;
        } else {
            verdict.cosignedBy.push_back(signature.keyName);
        }
    }
    // openNote is content with any one trusted key, so a note signed by a witness alone gets this
    // far.
    if (!logSigned) {
        verdict.problem = "the checkpoint is not signed by the log's key " + logKey.name();
        return verdict;
    }
    const std::optional<Checkpoint> checkpoint = Checkpoint::parse(note.text, &problem);
    if (!checkpoint) {
        verdict.problem = "the checkpoint: " + problem;
        return verdict;
    }
    // Filled in before the remaining checks, so a failed verdict can still carry a checkpoint and
    // cosigners; read `ok` first.
    verdict.checkpoint = *checkpoint;
    if (!origin.empty() && checkpoint->origin != origin) {
        verdict.problem = "the checkpoint is of the log " + checkpoint->origin + ", not " + origin;
        return verdict;
    }
    if (verdict.cosignedBy.size() < witnessesNeeded) {
        verdict.problem = std::to_string(verdict.cosignedBy.size()) + " of the witnesses given cosigned the checkpoint; " +
                          std::to_string(witnessesNeeded) + " must";
        return verdict;
    }
    // Size and root come from the signed checkpoint; index and path are merely the proof's claims,
    // tested against them.
    const ProofCheck included = verifyInclusion(proof.index, checkpoint->size, leafHash, proof.inclusion, checkpoint->root);
    if (!included) {
        verdict.problem = "the inclusion path: " + included.problem;
        return verdict;
    }
    verdict.ok = true;
    return verdict;
}

}  // namespace consentry::tlog
