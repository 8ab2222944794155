// The witness's add-checkpoint, answer by answer, as the witness protocol
// gives them: it cosigns only a checkpoint that extends the last one it
// cosigned, and says why not with the protocol's status codes.
#include <filesystem>

#include <gmock/gmock.h>

#include "Merkle.h"
#include "MerkleProofs.h"
#include "TempDirectory.h"
#include "Witness.h"

namespace tlog = consentry::tlog;

namespace {

// Sends one witness a series of requests built from a log held in memory and checks the status
// each gets back. Log keeps a signing key and leaf hashes; request() puts an old size, a
// consistency proof and the output of checkpoint() into one body. The requests share one state
// file, so their order matters: a checkpoint that is cosigned becomes the size and root the later
// ones are judged by. A second witness on the same file then shows that this state outlives the
// object.
struct Log {
    tlog::SigningKey key = *tlog::SigningKey::generate("log.test/a");
    std::vector<std::string> leaves;

    tlog::NodeSource nodes() const { return tlog::nodesOverLeaves(leaves); }
    void grow(std::size_t to)
    {
        while (leaves.size() < to) {
            leaves.push_back(tlog::leafHash("record " + std::to_string(leaves.size())));
        }
    }
    std::string checkpoint(std::uint64_t size, const tlog::SigningKey* signer = nullptr) const
    {
        tlog::Checkpoint checkpoint;
        checkpoint.origin = key.name();
        checkpoint.size = size;
        tlog::treeRoot(size, nodes(), checkpoint.root);
        return checkpoint.text() + "\n" + (signer != nullptr ? *signer : key).signatureLine(checkpoint.text());
    }
    // The sizes are used as they are given, since a row needs the impossible pair too: old 12 with
    // size 9. A signer changes only the signature, while the origin stays the name of the log's
    // own key.
    std::string request(std::uint64_t old, std::uint64_t size, const tlog::SigningKey* signer = nullptr) const
    {
        std::vector<std::string> proof;
        tlog::consistencyProof(old, size, nodes(), proof);
        std::string body = "old " + std::to_string(old) + "\n";
        for (const std::string& hash : proof) {
            body += tlog::base64Encode(hash) + "\n";
        }
        return body + "\n" + checkpoint(size, signer);
    }
};

TEST(Witness, CosignsOnlyWhatExtendsWhatItCosignedBefore)
{
    testing_host::TempDirectory folder;
    Log log;
    log.grow(20);
    const auto witnessKey = *tlog::SigningKey::generate("witness.test/w1", tlog::signatureTypes::cosignatureV1);
    const auto verifier = *tlog::VerifierKey::parse(witnessKey.verifierKey());
    Witness witness(folder.path() + "state.db", witnessKey, {*tlog::VerifierKey::parse(log.key.verifierKey())});

    const WitnessReply first = witness.addCheckpoint(log.request(0, 5));
    ASSERT_EQ(first.status, 200) << first.body;
    tlog::OpenedNote opened;
    std::string problem;
    // The reply holds signature lines only, so it has to be appended to the checkpoint it signs
    // before it can be opened as a note.
    EXPECT_TRUE(tlog::openNote(log.checkpoint(5) + first.body, {verifier}, opened, problem)) << problem;

    Log stranger{*tlog::SigningKey::generate("log.test/b"), {}};
    stranger.grow(5);
    const auto otherKey = *tlog::SigningKey::generate("log.test/a");
    // The copy keeps the log's key, so its signatures hold. Only leaf 2 differs, which changes the
    // root of every tree larger than two leaves.
    Log forked = log;
    forked.leaves[2] = tlog::leafHash("rewritten");
    // The proof's first hash replaced: the right length, the wrong node.
    std::string badProof = log.request(5, 9);
    // Skips "old 5\n", so firstHash is 6. The 32 zero bytes encode to as many characters as a real
    // hash.
    const std::size_t firstHash = badProof.find('\n') + 1;
    badProof.replace(firstHash, badProof.find('\n', firstHash) - firstHash, tlog::base64Encode(std::string(32, '\0')));
    const struct {
        const char* what;
        std::string body;
        int status;
    } rows[] = {
        {"a stale old size", log.request(0, 9), 409},
        {"a proof that does not hold", badProof, 422},
        {"the next one with its proof", log.request(5, 9), 200},
        {"the same again", log.request(9, 9), 200},
        {"a log it does not know", stranger.request(0, 5), 404},
        {"signed by another key of the same name", log.request(9, 12, &otherKey), 403},
        {"an old size past the new one", log.request(12, 9), 400},
        {"a fork: the same size with another root", forked.request(9, 9), 422},
        {"a fork further on", forked.request(9, 14), 422},
        {"no blank line", "old 9\n", 400},
        {"a malformed old line", "old 09\n\n" + log.checkpoint(12), 400},
    };
    // The held size is 5 until the third row moves it to 9. The rows after it use 9 as their old
    // size where something else is to be the mistake.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const WitnessReply answer = witness.addCheckpoint(row.body);
        EXPECT_EQ(answer.status, row.status) << answer.body;
        if (row.status == 409) {
            EXPECT_EQ(answer.contentType, "text/x.tlog.size");
            EXPECT_EQ(answer.body, "5\n");
        }
    }
    // What it holds lives on: another witness object on the same state.
    Witness again(folder.path() + "state.db", witnessKey, {*tlog::VerifierKey::parse(log.key.verifierKey())});
    EXPECT_EQ(again.addCheckpoint(log.request(0, 12)).body, "9\n");
    const WitnessReply served = again.checkpoint(tlog::hexEncode(tlog::sha256(log.key.name())));
    EXPECT_EQ(served.status, 200);
    // Compares the text before the blank line only, so the signatures that follow it are left
    // open.
    EXPECT_THAT(served.body, testing::StartsWith(log.checkpoint(9).substr(0, log.checkpoint(9).find("\n\n"))));
}

}  // namespace
