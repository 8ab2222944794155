// The log's tree, proofs and signed notes: every RFC 6962 vector of
// transparency-dev's suite, the signed-note format's own example, and the
// writer's proofs checked by the verifier over trees of every shape.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <map>
#include <regex>

#include <gmock/gmock.h>

#include "Merkle.h"
#include "MerkleProofs.h"
#include "Note.h"
#include "ProofFile.h"

namespace tlog = consentry::tlog;

namespace {

// The string is built with an explicit length because hashes may contain zero bytes. A missing
// field decodes to an empty string instead of failing here.
std::string bytesOf(const QJsonValue& value)
{
    const QByteArray decoded = QByteArray::fromBase64(value.toString().toLatin1());
    return std::string(decoded.constData(), static_cast<std::size_t>(decoded.size()));
}

std::vector<std::string> proofOf(const QJsonValue& value)
{
    std::vector<std::string> proof;
    // A null or missing proof reads as an empty array, so it becomes a proof without hashes and is
    // left for the verifier to judge.
    for (const QJsonValue& hash : value.toArray()) {
        proof.push_back(bytesOf(hash));
    }
    return proof;
}

// A size or an index exactly: JSON readers take numbers as doubles, and
// the vectors hold 2^64 - 1.
std::uint64_t numberOf(const QJsonObject& vector, const char* key)
{
    // The digits are taken from the file's text, which vectorsIn stores under "raw". As a double,
    // 18446744073709551615 would round up to 2^64 and no longer fit the result.
    const std::string raw = vector["raw"].toString().toStdString();
    std::smatch match;
    const std::regex field("\"" + std::string(key) + "\":\\s*([0-9]+)");
    // A missing field is reported here but does not stop the function. The empty match then makes
    // stoull throw, which ends the test as a failure.
    EXPECT_TRUE(std::regex_search(raw, match, field)) << key;
    return std::stoull(match[1].str());
}

std::vector<QJsonObject> vectorsIn(const QString& kind)
{
    std::vector<QJsonObject> found;
    QDirIterator files(QStringLiteral(CONSENTRY_TLOG_VECTORS "/") + kind, {QStringLiteral("*.json")}, QDir::Files,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
        const QByteArray raw = file.readAll();
        // Invalid JSON, or a file that could not be read, gives an empty object here. It is still
        // added to the result, so the failure surfaces in the test using it.
        QJsonObject vector = QJsonDocument::fromJson(raw).object();
        // Two entries are added to what the file holds: "file" for trace messages and for choosing
        // vectors by name, "raw" for numberOf. Latin-1 maps each byte to one character, so the
        // digits survive unchanged.
        vector.insert(QStringLiteral("file"), file.fileName());
        vector.insert(QStringLiteral("raw"), QString::fromLatin1(raw));
        found.push_back(vector);
    }
    return found;
}

// The leaves the vectors were made from (RFC 6962's test data).
const std::vector<std::string> vectorLeaves = {
    std::string(),
    std::string("\x00", 1),
    "\x10",
    "\x20\x21",
    "\x30\x31",
    "\x40\x41\x42\x43",
    "\x50\x51\x52\x53\x54\x55\x56\x57",
    "\x60\x61\x62\x63\x64\x65\x66\x67\x68\x69\x6a\x6b\x6c\x6d\x6e\x6f",
};

// A tree kept as plain leaf hashes, its nodes computed from them.
tlog::NodeSource nodesOver(const std::vector<std::string>& leaves)
{
    return tlog::nodesOverLeaves(leaves);
}

TEST(MerkleVectors, EveryInclusionVectorIsJudgedAsItSays)
{
    const std::vector<QJsonObject> vectors = vectorsIn(QStringLiteral("inclusion"));
    // A wrong vector directory yields an empty list, and the loop would then pass without checking
    // anything.
    ASSERT_GT(vectors.size(), 50u);
    for (const QJsonObject& v : vectors) {
        SCOPED_TRACE(v["file"].toString().toStdString());
        const tlog::ProofCheck check =
            tlog::verifyInclusion(numberOf(v, "leafIdx"), numberOf(v, "treeSize"), bytesOf(v["leafHash"]),
                                  proofOf(v["proof"]), bytesOf(v["root"]));
        // Agreement is required in both directions: accepting a vector marked as an error fails
        // just as refusing a good one does. A vector without the mark counts as valid.
        EXPECT_EQ(check.ok, !v["wantErr"].toBool()) << check.problem;
    }
}

TEST(MerkleVectors, EveryConsistencyVectorIsJudgedAsItSays)
{
    const std::vector<QJsonObject> vectors = vectorsIn(QStringLiteral("consistency"));
    ASSERT_GT(vectors.size(), 50u);
    for (const QJsonObject& v : vectors) {
        SCOPED_TRACE(v["file"].toString().toStdString());
        // Both roots come from the vector, so the verifier works from sizes, hashes and proof
        // alone and needs no tree.
        const tlog::ProofCheck check = tlog::verifyConsistency(
            numberOf(v, "size1"), numberOf(v, "size2"), proofOf(v["proof"]), bytesOf(v["root1"]), bytesOf(v["root2"]));
        EXPECT_EQ(check.ok, !v["wantErr"].toBool()) << check.problem;
    }
}

TEST(MerkleVectors, TheWriterMakesTheVectorsOwnValidProofs)
{
    std::vector<std::string> leaves;
    for (const std::string& leaf : vectorLeaves) {
        // The tree is built over leaf hashes, not over the records, so each record is hashed
        // before it goes in.
        leaves.push_back(tlog::leafHash(leaf));
    }
    const tlog::NodeSource nodes = nodesOver(leaves);
    std::size_t compared = 0;
    for (const QString& kind : {QStringLiteral("inclusion"), QStringLiteral("consistency")}) {
        for (const QJsonObject& v : vectorsIn(kind)) {
            // A vector marked as an error has no valid proof for the writer to reproduce, so it is
            // passed over, as are files outside the happy path.
            if (v["wantErr"].toBool() || !v["file"].toString().endsWith(QStringLiteral("happy-path.json"))) {
                continue;
            }
            SCOPED_TRACE(v["file"].toString().toStdString());
            std::vector<std::string> made;
            if (kind == QStringLiteral("inclusion")) {
                const auto size = numberOf(v, "treeSize");
                ASSERT_TRUE(tlog::inclusionProof(numberOf(v, "leafIdx"), size, nodes, made));
                std::string root;
                ASSERT_TRUE(tlog::treeRoot(size, nodes, root));
                // The root is compared as well, which ties the leaves used here to the tree the
                // vector was made from.
                EXPECT_EQ(root, bytesOf(v["root"]));
            } else {
                ASSERT_TRUE(tlog::consistencyProof(numberOf(v, "size1"), numberOf(v, "size2"), nodes, made));
            }
            // Compared hash by hash and in order. A proof that merely verifies would not be
            // enough, since the writer has to produce the same one.
            EXPECT_EQ(made, proofOf(v["proof"]));
            ++compared;
        }
    }
    // Guards the filter above: if the file names stopped matching, nothing would be compared and
    // the test would pass empty.
    EXPECT_GE(compared, 8u);
}

TEST(MerkleTree, ProofsOfEveryShapeVerifyAndTheTilesAgreeWithTheLeaves)
{
    // Past one full tile and into the second, so that a level-1 entry is
    // written and read, and sizes on both sides of every power of two.
    std::vector<std::string> leaves;
    // Maps a level and a tile number to the hashes written so far, joined into one string in slot
    // order.
    std::map<std::pair<int, std::uint64_t>, std::string> stored;
    const tlog::tiles::TileReader readTile = [&](int level, std::uint64_t tile, std::string& hashes) {
        const auto found = stored.find({level, tile});
        // A tile not written yet reads as an empty string with success. Absence is thus a normal
        // state, distinct from a failed read, and the first append to a tile depends on that.
        hashes = found == stored.end() ? std::string() : found->second;
        return true;
    };
    // Computes the root from the leaves alone, without tiles, and so gives a second result to hold
    // the stored tree against at every size.
    tlog::CompactRange range;
    for (std::uint64_t size = 1; size <= 600; ++size) {
        const std::string leaf = tlog::leafHash("record " + std::to_string(size));
        std::vector<tlog::tiles::Write> writes;
        // The size counts the new leaf, so its index is one less: at size 1 the leaf goes in at
        // index 0.
        ASSERT_TRUE(tlog::tiles::append(size - 1, leaf, readTile, writes));
        for (const auto& write : writes) {
            std::string& hashes = stored[{write.level, write.tile}];
            // A write must land exactly at the end of its tile: slot 3 is right only when three
            // hashes are there already. A gap or a repeated slot would shift the hashes that
            // follow, so the test stops at once.
            ASSERT_EQ(hashes.size(), write.slot * tlog::hashSize) << "tiles fill in order";
            hashes += write.hash;
        }
        leaves.push_back(leaf);
        range.append(leaf);

        // Created after the new writes are stored, so that the tree it reads includes the leaf
        // just appended.
        tlog::tiles::Nodes nodes(readTile);
        std::string root;
        ASSERT_TRUE(tlog::treeRoot(size, nodes.source(), root));
        ASSERT_EQ(root, range.root()) << size;
        // The root is checked at every size, but the costly proof loops run only for sizes up to
        // 70, for multiples of 37 and for three sizes around tile boundaries. Size 71 is skipped,
        // while 74 is examined.
        if (size > 70 && size % 37 != 0 && size != 256 && size != 257 && size != 512) {
            continue;
        }
        // Small trees have every leaf proved, larger ones every thirteenth. At size 74 the indexes
        // are 0, 13, 26, 39, 52 and 65.
        for (std::uint64_t index = 0; index < size; index += (size > 70 ? 13 : 1)) {
            std::vector<std::string> proof;
            ASSERT_TRUE(tlog::inclusionProof(index, size, nodes.source(), proof));
            ASSERT_TRUE(tlog::verifyInclusion(index, size, leaves[index], proof, root)) << index << " of " << size;
            // The same proof with a foreign leaf hash must fail, which shows that the verifier
            // really uses the leaf.
            EXPECT_FALSE(tlog::verifyInclusion(index, size, tlog::leafHash("another"), proof, root));
        }
        for (std::uint64_t older = 1; older < size; older += (size > 70 ? 11 : 1)) {
            // Rebuilds the root of the first leaves alone, as someone would hold it who saw the
            // log at its older size.
            tlog::CompactRange prefix;
            for (std::uint64_t i = 0; i < older; ++i) {
                prefix.append(leaves[i]);
            }
            std::vector<std::string> proof;
            ASSERT_TRUE(tlog::consistencyProof(older, size, nodes.source(), proof));
            ASSERT_TRUE(tlog::verifyConsistency(older, size, proof, prefix.root(), root)) << older << " to " << size;
            // A log that changed any record before the old size cannot prove it.
            std::vector<std::string> rewritten = leaves;
            // Half of the older size is always below it, 7 giving 3 and 1 giving 0, so the changed
            // record lies inside the older tree. A change after it would be a legitimate extension
            // and would verify.
            rewritten[older / 2] = tlog::leafHash("rewritten");
            std::vector<std::string> forged;
            ASSERT_TRUE(tlog::consistencyProof(older, size, nodesOver(rewritten), forged));
            std::string forgedRoot;
            ASSERT_TRUE(tlog::treeRoot(size, nodesOver(rewritten), forgedRoot));
            // The forged proof matches its own new root. It fails because the old root rebuilt
            // from it differs from the one remembered.
            EXPECT_FALSE(tlog::verifyConsistency(older, size, forged, prefix.root(), forgedRoot));
        }
    }
}

TEST(SignedNotes, TheFormatsOwnExampleVerifiesAndAChangedTextDoesNot)
{
    const auto key = tlog::VerifierKey::parse("example.com/foo+530d903a+AekyeRrm56hApGFkyQR4ZCbV54Id2LKaANYcrnKv3U2k");
    ASSERT_TRUE(key);
    const std::string note =
        "This is an example message.\n\n"
        "\xE2\x80\x94 example.com/foo "
        "Uw2QOkn8srV1yJGh2VYRlL1Tnagv1YEq6TfXppzi2ONncAlTgK7Ztg1ERYNZXsYjOBH3mFXmRKuwHjG1Yu72IneyaQM=\n";
    tlog::OpenedNote opened;
    std::string problem;
    ASSERT_TRUE(tlog::openNote(note, {*key}, opened, problem)) << problem;
    // The opened text keeps its final newline but loses the blank line and the signatures.
    EXPECT_EQ(opened.text, "This is an example message.\n");

    std::string changed = note;
    // Only the text changes, so the signature line still names the trusted key. The refusal is
    // therefore about the signature itself, not about an unknown key.
    changed[0] = 't';
    EXPECT_FALSE(tlog::openNote(changed, {*key}, opened, problem));
    EXPECT_THAT(problem, testing::HasSubstr("does not verify"));
    // A key the reader does not trust proves nothing, whatever it signed.
    const auto other = tlog::SigningKey::generate("example.com/foo");
    ASSERT_TRUE(other);
    const auto otherKey = tlog::VerifierKey::parse(other->verifierKey());
    ASSERT_TRUE(otherKey);
    EXPECT_FALSE(tlog::openNote(note, {*otherKey}, opened, problem));
    EXPECT_THAT(problem, testing::HasSubstr("no signature of a trusted key"));
}

TEST(SignedNotes, MalformedKeysAndNotesAreRefused)
{
    // Each row is the valid key of the previous test with something spoilt: the key part missing,
    // a wrong or capitalised id, a space in the name, a shortened encoding or no name.
    const struct {
        const char* vkey;
    } badKeys[] = {
        {"example.com/foo+530d903a"},
        {"example.com/foo+530d903b+AekyeRrm56hApGFkyQR4ZCbV54Id2LKaANYcrnKv3U2k"},  // id of another key
        {"example.com/foo+530D903A+AekyeRrm56hApGFkyQR4ZCbV54Id2LKaANYcrnKv3U2k"},  // capitals
        {"example com+530d903a+AekyeRrm56hApGFkyQR4ZCbV54Id2LKaANYcrnKv3U2k"},
        {"example.com/foo+530d903a+AekyeRrm56hApGFkyQR4ZCbV54Id2LKaANYcrnKv3U2"},  // truncated
        {"+530d903a+AekyeRrm56hApGFkyQR4ZCbV54Id2LKaANYcrnKv3U2k"},
    };
    for (const auto& row : badKeys) {
        SCOPED_TRACE(row.vkey);
        EXPECT_FALSE(tlog::VerifierKey::parse(row.vkey));
    }
    const auto key = tlog::SigningKey::generate("log.example/a");
    ASSERT_TRUE(key);
    const auto verifier = tlog::VerifierKey::parse(key->verifierKey());
    ASSERT_TRUE(verifier);
    const std::string body = "log.example/a\n3\n" + tlog::base64Encode(std::string(32, 'r')) + "\n";
    const std::string line = key->signatureLine(body);
    // The rows are variations on the accepted form, which is the body, an empty line and the
    // signature line. Skipping 14 characters passes over "log.example/a" and its newline, so the
    // control character gets a line of its own before the size.
    const std::string notes[] = {
        body + line,                                                     // no blank line
        body + "\n",                                                     // no signature
        body + "\n" + line.substr(0, line.size() - 1),                   // no final newline
        "log.example/a\n\x01\n" + body.substr(14) + "\n" + line,         // a control character
        body + "\n- log.example/a " + line.substr(line.rfind(' ') + 1),  // not an em dash
    };
    for (const std::string& note : notes) {
        SCOPED_TRACE(note);
        tlog::OpenedNote opened;
        std::string problem;
        EXPECT_FALSE(tlog::openNote(note, {*verifier}, opened, problem));
        // A refusal has to give its reason, as callers have nothing else to report.
        EXPECT_FALSE(problem.empty());
    }
    tlog::OpenedNote opened;
    std::string problem;
    // The unspoilt note opens with the same key, so the refusals above do not come from the key or
    // the body.
    EXPECT_TRUE(tlog::openNote(body + "\n" + line, {*verifier}, opened, problem)) << problem;
}

TEST(Checkpoints, ParseAsTheFormatWritesThem)
{
    const std::string root = tlog::base64Encode(std::string(32, '\x07'));
    // The size must be plain decimal: 0 is accepted, 012 and -1 are not, and 18446744073709551616
    // is 2^64, one more than the type holds. The root must decode to 32 bytes, the origin must not
    // be empty and the last line needs its newline. Extra lines after the root are allowed.
    const struct {
        std::string text;
        bool ok;
    } rows[] = {
        {"o\n0\n" + root + "\n", true},
        {"o\n12\n" + root + "\nextension\n", true},
        {"o\n012\n" + root + "\n", false},
        {"o\n-1\n" + root + "\n", false},
        {"o\n18446744073709551616\n" + root + "\n", false},
        {"o\n1\n" + root, false},
        {"o\n1\n" + tlog::base64Encode(std::string(31, 'x')) + "\n", false},
        {"\n1\n" + root + "\n", false},
        {"o\n1\n", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(tlog::Checkpoint::parse(row.text).has_value(), row.ok);
    }
    const auto parsed = tlog::Checkpoint::parse("o\n12\n" + root + "\n");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->size, 12u);
    // Writing must restore the parsed text byte for byte, because signatures are made over exactly
    // those bytes.
    EXPECT_EQ(parsed->text(), "o\n12\n" + root + "\n");
}

TEST(Cosignatures, AWitnessSignsTheTimestampedMessageAndOnlyThat)
{
    const auto witness = tlog::SigningKey::generate("witness.example/w1", tlog::signatureTypes::cosignatureV1);
    ASSERT_TRUE(witness);
    const auto verifier = tlog::VerifierKey::parse(witness->verifierKey());
    ASSERT_TRUE(verifier);
    const std::string body = "log.example/a\n3\n" + tlog::base64Encode(std::string(32, 'r')) + "\n";
    const std::string line = witness->signatureLine(body, 1679315147);
    // Takes what lies between the last space and the final newline. For a line "- w AAAA" with its
    // newline, the size is 9 and the space is at 3, so 9 - 3 - 2 = 4 characters are decoded.
    const std::string signature =
        *tlog::base64Decode(line.substr(line.rfind(' ') + 1, line.size() - line.rfind(' ') - 2));
    std::uint64_t timestamp = 0;
    // The first four decoded bytes are the key id and are cut off. What remains starts with the
    // eight-byte timestamp, which the verifier hands back, followed by the signature.
    EXPECT_TRUE(verifier->verifies(body, signature.substr(4), &timestamp));
    EXPECT_EQ(timestamp, 1679315147u);
    // The same bytes as a plain note signature are not a cosignature.
    std::string restamped = signature.substr(4);
    // Flips the lowest bit in the last byte of the timestamp, turning 1679315147 into 1679315146.
    // The signature is untouched, so this fails only because the time is part of what was signed.
    restamped[7] = static_cast<char>(restamped[7] ^ 1);
    EXPECT_FALSE(verifier->verifies(body, restamped));
    // The first 16 characters are the origin line and the line "3". Replacing them changes the
    // tree size to 4 while the root stays, and the cosignature must not carry over.
    EXPECT_FALSE(verifier->verifies("log.example/a\n4\n" + body.substr(16), signature.substr(4)));
    // Its key id is of type 0x04, so a log key of the same bytes is another key.
    EXPECT_NE(tlog::keyIdOf(witness->name(), tlog::signatureTypes::ed25519, verifier->publicKey()), verifier->keyId());
}

TEST(ProofFiles, AProofVerifiesOfflineAndEveryPartOfItCounts)
{
    const auto log = tlog::SigningKey::generate("log.example/a");
    const auto witness = tlog::SigningKey::generate("witness.example/w1", tlog::signatureTypes::cosignatureV1);
    ASSERT_TRUE(log && witness);
    std::vector<std::string> leaves;
    for (int i = 0; i < 11; ++i) {
        leaves.push_back(tlog::leafHash("record " + std::to_string(i)));
    }
    tlog::Checkpoint checkpoint;
    checkpoint.origin = "log.example/a";
    checkpoint.size = leaves.size();
    ASSERT_TRUE(tlog::treeRoot(checkpoint.size, nodesOver(leaves), checkpoint.root));
    tlog::ProofFile proof;
    proof.index = 6;
    ASSERT_TRUE(tlog::inclusionProof(6, checkpoint.size, nodesOver(leaves), proof.inclusion));
    // The log and the witness sign the same checkpoint text. Their lines follow one another after
    // a single empty line, which makes one note with two signatures.
    proof.checkpointNote = checkpoint.text() + "\n" + log->signatureLine(checkpoint.text()) +
                           witness->signatureLine(checkpoint.text(), 1700000000);
    std::string problem;
    const auto parsed = tlog::ProofFile::parse(proof.text(), problem);
    ASSERT_TRUE(parsed) << problem;
    // Parsing and writing again must give the same text, so nothing in the proof is dropped or
    // reordered on the way.
    EXPECT_EQ(parsed->text(), proof.text());

    const auto logKey = tlog::VerifierKey::parse(log->verifierKey());
    const auto witnessKey = tlog::VerifierKey::parse(witness->verifierKey());
    // The leaf hash is supplied by the caller and is not taken from the proof. The last argument
    // is the number of trusted witnesses that must have cosigned, here one.
    const tlog::ProofVerdict verdict = tlog::verifyProofFile(*parsed, leaves[6], *logKey, {*witnessKey}, 1);
    EXPECT_TRUE(verdict.ok) << verdict.problem;
    EXPECT_THAT(verdict.cosignedBy, testing::ElementsAre("witness.example/w1"));

    EXPECT_FALSE(tlog::verifyProofFile(*parsed, leaves[5], *logKey, {*witnessKey}, 1).ok);
    tlog::ProofFile moved = *parsed;
    moved.index = 5;
    // With no witnesses asked for, the signature side is satisfied and the wrong index alone
    // causes the failure.
    EXPECT_FALSE(tlog::verifyProofFile(moved, leaves[6], *logKey, {}, 0).ok);
    const auto stranger = tlog::SigningKey::generate("witness.example/w2", tlog::signatureTypes::cosignatureV1);
    // The note does carry a cosignature, but from a witness that is not in the list given here. It
    // counts as 0 of the 1 required.
    const tlog::ProofVerdict unwitnessed =
        tlog::verifyProofFile(*parsed, leaves[6], *logKey, {*tlog::VerifierKey::parse(stranger->verifierKey())}, 1);
    EXPECT_FALSE(unwitnessed.ok);
    EXPECT_THAT(unwitnessed.problem, testing::HasSubstr("0 of the witnesses"));
    // The witness key is put in the log's place: a cosignature on the checkpoint does not stand in
    // for the log's own signature.
    EXPECT_FALSE(tlog::verifyProofFile(*parsed, leaves[6], *witnessKey, {}, 0).ok);
    // The rows have another version in the first line, an index with a leading zero, a hash line
    // that is not base64, and a header without the empty line after it.
    for (const std::string& bad :
         {std::string("c2sp.org/tlog-proof@v2\nindex 1\n\n"), std::string("c2sp.org/tlog-proof@v1\nindex 01\n\n"),
          std::string("c2sp.org/tlog-proof@v1\nindex 1\nnot-base64\n\n"),
          std::string("c2sp.org/tlog-proof@v1\nindex 1\n")}) {
        EXPECT_FALSE(tlog::ProofFile::parse(bad, problem)) << bad;
    }
}

TEST(Base64, OnlyTheCanonicalEncodingDecodes)
{
    EXPECT_EQ(tlog::base64Decode("AAE="), std::string("\x00\x01", 2));
    EXPECT_EQ(tlog::base64Decode(""), std::string());
    // "AAF=" differs from "AAE=" only in the two leftover bits that a lenient decoder drops, so
    // both would give the bytes 0 and 1. Refusing it leaves one spelling for each value. The other
    // rows have missing, misplaced or excess padding, a space, or a trailing newline.
    for (const char* bad : {"AAF=", "AAE", "AA=E", "A===", "AA E", "AAE=\n"}) {
        EXPECT_FALSE(tlog::base64Decode(bad)) << bad;
    }
}

}  // namespace
