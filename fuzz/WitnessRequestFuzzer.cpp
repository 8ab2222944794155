// Arbitrary bytes as a request to a witness's add-checkpoint, which anyone
// on the network may send: the witness must answer every one with a status
// of the protocol, and cosign only a checkpoint its log's key signed. The
// same bytes are read as a proof file, a note and a verifier key, which an
// auditor's tools read from anywhere.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Note.h"
#include "ProofFile.h"
#include "Witness.h"

namespace tlog = consentry::tlog;

namespace {

struct Fixture {
    tlog::SigningKey log = *tlog::SigningKey::generate("log.fuzz/a");
    tlog::SigningKey cosigner = *tlog::SigningKey::generate("witness.fuzz/w", tlog::signatureTypes::cosignatureV1);
    Witness witness{":memory:", cosigner, {*tlog::VerifierKey::parse(log.verifierKey())}};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Fixture* const fixture = new Fixture();
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const WitnessReply reply = fixture->witness.addCheckpoint(bytes);
    switch (reply.status) {
        case 200: {
            // Only a checkpoint signed with the log's key is cosigned.
            const std::size_t blank = bytes.find("\n\n");
            tlog::OpenedNote opened;
            std::string problem;
            if (blank == std::string::npos ||
                !tlog::openNote(bytes.substr(blank + 2), {*tlog::VerifierKey::parse(fixture->log.verifierKey())},
                                opened, problem)) {
                std::abort();
            }
            break;
        }
        case 400:
        case 403:
        case 404:
        case 409:
        case 422:
            break;
        default:
            std::abort();
    }
    std::string problem;
    tlog::ProofFile::parse(bytes, problem);
    tlog::OpenedNote opened;
    tlog::openNote(bytes, {}, opened, problem);
    tlog::VerifierKey::parse(bytes, &problem);
    tlog::Checkpoint::parse(bytes, &problem);
    if (const auto decoded = tlog::base64Decode(bytes)) {
        if (tlog::base64Encode(*decoded) != bytes) {
            std::abort();
        }
    }
    return 0;
}
