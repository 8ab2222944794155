// The log of a store: its key kept as the store is, its checkpoints of the
// tree as it stands, its proofs, and the checkpoints it takes back.
#include <sys/stat.h>
#include "OpenStore.h"

#include <fstream>

#include "Merkle.h"
#include "Note.h"
#include "ProofFile.h"
#include "StoreFixture.h"
#include "consentry/engine/ConsentReceipts.h"
#include "consentry/engine/TransparencyLog.h"

namespace store_tests {
namespace {

using consentry::engine::Status;
using consentry::engine::TransparencyLog;
namespace tlog = consentry::tlog;

// One receipt is recorded, then the log over it is taken through its key file, a checkpoint, a
// proof, and the checkpoints and keys it must refuse. The steps build on each other: the key made
// early on is the one whose mode is changed later.
TEST_F(SqliteStoreTest, TheLogSignsItsTreeAndProvesAReceiptWithAKeyOnlyItsOwnerReads)
{
    const auto storeOpened = testing_host::openStore(database(), Access::ReadWrite);
    SqliteConfigurationManager& store = *storeOpened;
    consentry::engine::ConsentReceipts receipts(store.ledger(), "test", "1");
    consentry::engine::ConsentReceipt given;
    given.policyName = "Stats";
    given.answer = "Allow";
    given.event = "given";
    ASSERT_TRUE(receipts.record(given).ok());
    const std::string keyFile = TransparencyLog::keyFileFor(database());
    const std::string origin = TransparencyLog::originFor("test app");
    // The space in the name is escaped as %20; an origin with bare spaces is refused further down.
    EXPECT_THAT(origin, ::testing::EndsWith("/test%20app"));

    TransparencyLog reader(store.ledger(), keyFile, origin);
    // Must come before log.open() below, which makes the key file; after it, this open would no
    // longer show that a reader creates nothing.
    EXPECT_EQ(reader.open(false).code(), Status::Code::NotFound) << "a reader makes no key";
    TransparencyLog log(store.ledger(), keyFile, origin);
    ASSERT_TRUE(log.open().ok());
    struct stat status {};
    ASSERT_EQ(stat(keyFile.c_str(), &status), 0);
    // The mask keeps only the permission bits: read and write for the owner, nothing for group or
    // others.
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    std::string note;
    consentry::engine::TreeHead head;
    ASSERT_TRUE(log.checkpoint(note, &head).ok());
    // One receipt recorded, one leaf in the tree.
    EXPECT_EQ(head.size, 1u);
    consentry::engine::TreeHead read;
    // The log takes back its own note. "here" is only a label, which comes back as the head's
    // source.
    ASSERT_TRUE(log.readCheckpoint(note, "here", read).ok());
    EXPECT_EQ(read.root, head.root);
    EXPECT_EQ(read.source, "here");

    // A proof of the receipt, checked with nothing of the store.
    std::vector<consentry::engine::ConsentReceipt> all;
    // An empty policy name asks for the receipts of all policies.
    ASSERT_TRUE(receipts.history("", all).ok());
    std::string proofText;
    ASSERT_TRUE(log.prove(all.front().receiptId, proofText).ok());
    std::string problem;
    const auto proof = tlog::ProofFile::parse(proofText, problem);
    ASSERT_TRUE(proof) << problem;
    const auto key = tlog::VerifierKey::parse(log.verifierKey());
    ASSERT_TRUE(key);
    // The leaf is hashed afresh from the receipt's canonical record, so the proof is tied to the
    // receipt's content and not just to its id.
    EXPECT_TRUE(tlog::verifyProofFile(*proof, tlog::leafHash(all.front().canonicalRecord()), *key, {}, 0, origin).ok);
    EXPECT_EQ(log.prove("no-such-receipt", proofText).code(), Status::Code::NotFound);

    // Another log's checkpoint, and this one's changed, are not taken.
    TransparencyLog other(store.ledger(), folder.path() + "other.key", TransparencyLog::originFor("other"));
    // The same ledger under another key file and origin: the tree is the same, so the refusal
    // below is due to who signed and not to what was signed.
    ASSERT_TRUE(other.open().ok());
    std::string otherNote;
    ASSERT_TRUE(other.checkpoint(otherNote).ok());
    EXPECT_EQ(log.readCheckpoint(otherNote, "there", read).code(), Status::Code::Invalid);
    std::string changed = note;
    // The character after the first line break opens the note's second line, the tree size. It was
    // 1 and becomes 7, while the signature was made over 1.
    changed[changed.find('\n') + 1] = '7';
    EXPECT_EQ(log.readCheckpoint(changed, "there", read).code(), Status::Code::Invalid);

    // A key others can read is no key of the person's; nor one of another log.
    chmod(keyFile.c_str(), 0644);
    EXPECT_EQ(TransparencyLog(store.ledger(), keyFile, origin).open().code(), Status::Code::Untrusted);
    // Private again, so that the next refusals come from the origin and not from the mode.
    chmod(keyFile.c_str(), 0600);
    // The key file holds the key of one origin; opening it under another is Invalid, where bad
    // permissions gave Untrusted.
    EXPECT_EQ(TransparencyLog(store.ledger(), keyFile, TransparencyLog::originFor("another")).open().code(),
              Status::Code::Invalid);
    EXPECT_EQ(TransparencyLog(store.ledger(), keyFile, "a name with spaces").open().code(), Status::Code::Invalid);
    // The same key, read again, signs the same log.
    TransparencyLog again(store.ledger(), keyFile, origin);
    ASSERT_TRUE(again.open().ok());
    EXPECT_EQ(again.verifierKey(), log.verifierKey());
}

// Follows the publisher's count through three flushes: one new receipt, nothing new, and one more
// receipt.
TEST_F(SqliteStoreTest, ThePublisherSendsEachNewHeadOnceAndTheLastAsItGoes)
{
    const auto storeOpened = testing_host::openStore(database(), Access::ReadWrite);
    SqliteConfigurationManager& store = *storeOpened;
    consentry::engine::ConsentReceipts receipts(store.ledger(), "test", "1");
    TransparencyLog log(store.ledger(), TransparencyLog::keyFileFor(database()), TransparencyLog::originFor("test"));
    ASSERT_TRUE(log.open().ok());
    consentry::engine::ConsentReceipt given;
    given.policyName = "Stats";
    given.answer = "Allow";
    given.event = "given";
    // Made while the ledger is still empty, so that a publisher sending the empty tree would be
    // caught by the count below.
    consentry::engine::CheckpointPublisher publisher(log);
    publisher.setJournal(false);
    ASSERT_TRUE(receipts.record(given).ok());
    consentry::engine::TreeHead published;
    ASSERT_TRUE(publisher.flush(&published).ok());
    EXPECT_EQ(published.size, 1u);
    // Kept as the base for the later checks: the idle flush must leave it as it is, and the next
    // receipt must add exactly one.
    const std::uint64_t sent = publisher.published();
    EXPECT_EQ(sent, 1u) << "the empty tree before it is not published";
    // Nothing new: nothing more is signed or sent.
    ASSERT_TRUE(publisher.flush().ok());
    EXPECT_EQ(publisher.published(), sent);
    // The same content recorded again is still a new receipt, so the tree grows from 1 to 2.
    ASSERT_TRUE(receipts.record(given).ok());
    ASSERT_TRUE(publisher.flush(&published).ok());
    EXPECT_EQ(published.size, 2u);
    EXPECT_EQ(publisher.published(), sent + 1);
}

// Each row is a whole list file with the status and number of witnesses expected; the file's
// absence and its mode are tried after the table.
TEST_F(SqliteStoreTest, TheWitnessListIsTheMachinesOrThePersonsAndEveryLineAWitness)
{
    const std::string list = folder.path() + "witnesses.list";
    const auto witness = tlog::SigningKey::generate("w.test/1", tlog::signatureTypes::cosignatureV1);
    // Has the same name as the witness key and differs in kind, so the last row is refused for the
    // kind of key alone.
    const auto logKey = tlog::SigningKey::generate("w.test/1");
    const struct {
        std::string text;
        Status::Code code;
        std::size_t found;
    } rows[] = {
        {"# none yet\n", Status::Code::Ok, 0},
        {"http://127.0.0.1:8080 " + witness->verifierKey() + "\n\n# and a comment\n", Status::Code::Ok, 1},
        {"127.0.0.1:8080 " + witness->verifierKey() + "\n", Status::Code::Invalid, 0},
        {"http://127.0.0.1:8080\n", Status::Code::Invalid, 0},
        // A log's key is no witness's: a witness cosigns, type 0x04.
        {"http://127.0.0.1:8080 " + logKey->verifierKey() + "\n", Status::Code::Invalid, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        // The unnamed stream is destroyed at the end of the statement, which writes and closes the
        // file before it is read. Truncating drops the row before.
        std::ofstream(list, std::ios::trunc) << row.text;
        std::vector<consentry::engine::LogWitness> found;
        EXPECT_EQ(consentry::engine::readWitnessList(list, false, found).code(), row.code);
        // For a refused list this also checks that no witness is handed back.
        EXPECT_EQ(found.size(), row.found);
    }
    std::vector<consentry::engine::LogWitness> found;
    // A missing list is told apart from one with only comments, which is Ok with no witnesses.
    EXPECT_EQ(consentry::engine::readWitnessList(folder.path() + "none.list", false, found).code(),
              Status::Code::NotFound);
    chmod(list.c_str(), 0666);
    // The file still holds the table's last row, which gave Invalid by its content; Untrusted
    // shows that the mode, writable by anyone, decides first.
    EXPECT_EQ(consentry::engine::readWitnessList(list, false, found).code(), Status::Code::Untrusted);
}

}  // namespace
}  // namespace store_tests
