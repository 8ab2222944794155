// The SQLite store. The uses: chained among the receipts, naming what allowed each as the chain stood when written,
// the last payload of a policy kept, a tampered use caught by verify, and pruning told apart from tampering.
#include "Merkle.h"
#include "OpenStore.h"
#include "StoreFixture.h"

#include "consentry/engine/ConsentUse.h"

namespace store_tests {
namespace {

using consentry::engine::ConsentReceipt;
using consentry::engine::ConsentUse;
namespace useBases = consentry::engine::useBases;
using Batch = std::vector<std::pair<ConsentUse, std::optional<std::string>>>;

// Builds an ordinary use with a fixed destination and size. The receipt id and the hashes stay at
// their defaults, since the ledger works those out when it appends. The default tag matters: the
// tamper test finds its recent uses in SQL by the tag 'upload'.
ConsentUse useOf(const std::string& policy, const std::string& basis, const std::string& time,
                 const std::string& tag = "upload")
{
    ConsentUse use;
    use.policyName = policy;
    use.tag = tag;
    use.destination = "https://collector.example/v1";
    use.bytes = 42;
    use.basis = basis;
    use.time = time;
    return use;
}

std::string now()
{
    // Uses must carry their time in this text form; the ledger refuses a batch holding something
    // like "yesterday".
    return consentry::engine::recordTime(std::chrono::system_clock::now());
}

// A receipt of `answer` for `policy` (lasting unless `lifetime`).
void give(consentry::engine::ConsentReceipts& receipts, const std::string& policy, const std::string& answer,
          const std::string& lifetime = "")
{
    // A failed ASSERT returns from this helper alone and the calling test runs on, so later
    // failures may stem from a receipt that was not recorded here.
    ConsentReceipt receipt;
    receipt.policyName = policy;
    receipt.answer = answer;
    // The event follows from the answer, so a receipt with an event of its own choosing, such as
    // "not-applied", has to be built by hand and passed to record().
    receipt.event = receipts.eventFor(answer);
    receipt.lifetime = lifetime;
    ASSERT_TRUE(receipts.record(receipt).ok());
}

// Collects uses in chain order. An empty policy walks the uses of all policies, and a pruning
// record comes back among them as an entry of its own. EXPECT is used because ASSERT cannot stand
// in a function that returns a value.
std::vector<ConsentUse> usesIn(SqliteConfigurationManager& store, const std::string& policy = std::string())
{
    std::vector<ConsentUse> found;
    EXPECT_TRUE(store.ledger()
                    .walkUses(policy,
                              [&](const ConsentUse& use) {
                                  // Returning true keeps the walk going to the end.
                                  found.push_back(use);
                                  return true;
                              })
                    .ok());
    return found;
}

// The index counts the receipts of this one policy, oldest first: for "Crash" in the first test, 0
// is the lasting grant, 1 the grant for one time and 2 the withdrawal. An index past the end gives
// an empty id.
std::string receiptIdOf(consentry::engine::ConsentReceipts& receipts, const std::string& policy, std::size_t index)
{
    std::vector<ConsentReceipt> found;
    EXPECT_TRUE(receipts.history(policy, found).ok());
    return index < found.size() ? found[index].receiptId : std::string();
}

// Six receipts are written first and the uses after them, so the ledger must settle the basis and
// the receipt id against a chain that may have moved on since the host asked.
TEST_F(SqliteStoreTest, AUseNamesWhatAllowedItAsTheChainStoodWhenItWasWritten)
{
    const auto storeOpened = testing_host::openStore(database(), Access::ReadWrite);
    SqliteConfigurationManager& store = *storeOpened;
    consentry::engine::ConsentReceipts receipts(store.ledger(), "test", "1");
    give(receipts, "Stats", "Allow");
    give(receipts, "Crash", "Allow");
    give(receipts, "Crash", "Allow", "once");  // a grant for this time decides nothing stored
    // Later than the Allow for "Stats" and holding a Deny, yet it must not count: the first row
    // expected below still names receipt 0 of "Stats" with the consent basis.
    consentry::engine::ConsentReceipt notApplied;
    notApplied.policyName = "Stats";
    notApplied.answer = "Deny";
    notApplied.event = "not-applied";
    ASSERT_TRUE(receipts.record(notApplied).ok());
    give(receipts, "Refused", "Deny");
    ASSERT_TRUE(receipts.withdraw("Crash", "test").ok());
    // The order here is the order of the expected rows, which are compared by index.
    Batch batch{{useOf("Stats", useBases::consent, now()), std::nullopt},
                {useOf("Crash", useBases::thisTime, now()), std::nullopt},
                {useOf("Crash", useBases::consent, now()), std::nullopt},
                {useOf("Managed", useBases::administrator, now()), std::nullopt},
                {useOf("Refused", useBases::consent, now()), std::nullopt},
                {useOf("Nobody", useBases::consent, now()), std::nullopt}};
    // Two empty times mean that nothing is pruned with this append.
    ASSERT_TRUE(store.ledger().appendUses(batch, "", "").ok());

    struct Expected {
        const char* basis;
        std::string receiptId;
    };
    // The basis may differ from the one handed in. The "Crash" use claiming consent becomes a lost
    // race naming the withdrawal, while the one claiming this time keeps its basis and names the
    // earlier one-time grant. "Refused" loses to its own Deny.
    const Expected expected[] = {
        {useBases::consent, receiptIdOf(receipts, "Stats", 0)},
        {useBases::thisTime, receiptIdOf(receipts, "Crash", 1)},
        // Withdrawn after the host asked: the record says it lost, to what.
        {useBases::lostRace, receiptIdOf(receipts, "Crash", 2)},
        {useBases::administrator, ""},
        {useBases::lostRace, receiptIdOf(receipts, "Refused", 0)},
        // A decision with no receipt at all names none.
        {useBases::consent, ""},
    };
    const std::vector<ConsentUse> found = usesIn(store);
    ASSERT_EQ(found.size(), std::size(expected));
    for (std::size_t i = 0; i < found.size(); ++i) {
        SCOPED_TRACE(found[i].policyName);
        EXPECT_EQ(found[i].basis, expected[i].basis);
        EXPECT_EQ(found[i].receiptId, expected[i].receiptId);
        EXPECT_EQ(found[i].time, batch[i].first.time);
        // Hashing the record as read back shows that the stored columns reproduce exactly what was
        // hashed on writing.
        EXPECT_EQ(found[i].recordHash, ConsentReceipt::sha256Hex(found[i].canonicalRecord()));
    }
    EXPECT_EQ(usesIn(store, "Crash").size(), 2u);
    // The uses are records of the chain: the next receipt follows them.
    give(receipts, "Stats", "Deny");
    // Receipts and uses share one chain, so the new receipt's previous hash must be that of the
    // last use, not of the last receipt.
    std::vector<ConsentReceipt> stats;
    ASSERT_TRUE(receipts.history("Stats", stats).ok());
    EXPECT_EQ(stats.back().previousHash, found.back().recordHash);
    std::string head;
    std::size_t records = 0;
    ASSERT_TRUE(receipts.head(head, records).ok());
    EXPECT_EQ(head, stats.back().recordHash);
    // Seven receipts: five from give(), the one not applied and the withdrawal. With the six uses
    // the chain holds 13 records.
    EXPECT_EQ(records, 7u + found.size());
    consentry::engine::ReceiptVerification verified;
    // The hash passed in belongs to the third use, well before the head: a hash kept from earlier
    // need only be found in the chain.
    ASSERT_TRUE(receipts.verify(verified, found[2].recordHash).ok());
    EXPECT_TRUE(verified.intact()) << verified.problem();
    EXPECT_EQ(verified.uses(), found.size());
    EXPECT_EQ(verified.receipts(), 7u);
}

TEST_F(SqliteStoreTest, OnlyEachPolicysLastPayloadIsKeptWhole)
{
    const auto storeOpened = testing_host::openStore(database(), Access::ReadWrite);
    SqliteConfigurationManager& store = *storeOpened;
    consentry::engine::ConsentReceipts receipts(store.ledger(), "test", "1");
    give(receipts, "Stats", "Allow");
    // The length is given because the text holds a zero byte: 11 characters of JSON, the zero and
    // 6 letters make 18. Without it the string would end after 11.
    const std::string first("{\"week\": 1}\0binary", 18);
    const std::string second = "{\"week\": 2}";
    // Each payload goes in an append of its own, so the second one meets a payload already kept
    // for the same policy and has to take its place.
    for (const std::string* payload : {&first, &second}) {
        ConsentUse use = useOf("Stats", useBases::consent, now());
        // The use carries the hash, and the payload travels beside it in the pair; the same hash
        // is later the key for reading it back.
        use.payloadSha256 = ConsentReceipt::sha256Hex(*payload);
        use.bytes = payload->size();
        Batch batch{{use, *payload}};
        ASSERT_TRUE(store.ledger().appendUses(batch, "", "").ok());
    }
    std::string bytes;
    ASSERT_TRUE(store.ledger().readPayload(ConsentReceipt::sha256Hex(second), bytes).ok());
    EXPECT_EQ(bytes, second);
    // The older one is known by its hash only.
    EXPECT_EQ(store.ledger().readPayload(ConsentReceipt::sha256Hex(first), bytes).code(),
              consentry::engine::Status::Code::NotFound);
    // Losing the payload leaves the use itself as it was, hash included.
    EXPECT_EQ(usesIn(store).front().payloadSha256, ConsentReceipt::sha256Hex(first));
    // What the table keeps must give the same record back: refused whole.
    Batch odd{{useOf("Stats", useBases::consent, now()), std::nullopt},
              {useOf("Stats", useBases::consent, "yesterday"), std::nullopt}};
    // The first use of this batch is valid. Were the batch not refused as one, that use would show
    // up in the count at the end.
    EXPECT_EQ(store.ledger().appendUses(odd, "", "").code(), consentry::engine::Status::Code::Invalid);
    // A lost race is a finding the ledger makes itself while appending, so a caller may not hand
    // it in as the basis.
    Batch forged{{useOf("Stats", useBases::lostRace, now()), std::nullopt}};
    EXPECT_EQ(store.ledger().appendUses(forged, "", "").code(), consentry::engine::Status::Code::Invalid);
    // Still the two uses with payloads; neither refused batch left anything behind.
    EXPECT_EQ(usesIn(store).size(), 2u);
}

// One way of altering the store by raw SQL. An empty sql leaves it untouched and is the case
// expected to verify as intact; a null problemPart skips the check of the message.
struct UseTamperCase {
    const char* label;
    std::string sql;  // run with the triggers dropped
    const char* problemPart;
    // Set for rows that touch a pruned use or the pruning record, which exist only when the store
    // was built with pruning.
    bool prunedOnly;
};

TEST_F(SqliteStoreTest, VerifyCatchesAUseRemovedOrChangedAndAPrunedUseKeepsItsLeaf)
{
    const std::string dropTriggers =
        "DROP TRIGGER receipts_are_not_changed; DROP TRIGGER receipts_are_not_removed;"
        "DROP TRIGGER uses_are_not_changed; DROP TRIGGER records_of_uses_are_not_removed;";
    // The chain: receipt 1, uses 2 to 5 (forty days old), receipt 6, and
    // two uses of now; pruned, uses 2 to 5 keep their places and leaves
    // with their content gone, and a pruning at 9 after the two says so.
    const auto old = consentry::engine::recordTime(std::chrono::system_clock::now() - std::chrono::hours(24 * 40));
    // Writes the chain described above and closes the store on return, so the raw SQL and the
    // read-only open that follow work on a finished file. A failed ASSERT in here leaves only the
    // lambda.
    const auto build = [&](bool prune) {
        const auto storeOpened = testing_host::openStore(database(), Access::ReadWrite);
        SqliteConfigurationManager& store = *storeOpened;
        consentry::engine::ConsentReceipts receipts(store.ledger(), "test", "1");
        give(receipts, "Stats", "Allow");
        Batch early;
        for (int i = 0; i < 4; ++i) {
            early.emplace_back(useOf("Stats", useBases::consent, old, "early"), std::nullopt);
        }
        ASSERT_TRUE(store.ledger().appendUses(early, "", "").ok());
        give(receipts, "Crash", "Allow");
        const std::string payload = "what went";
        ConsentUse withPayload = useOf("Stats", useBases::consent, now());
        withPayload.payloadSha256 = ConsentReceipt::sha256Hex(payload);
        Batch late{{useOf("Stats", useBases::consent, now()), std::nullopt}, {withPayload, payload}};
        // The first time passed is the cutoff, 30 days back; the second, 31 days back, is what the
        // oldest use must be older than before a pruning happens at all. Uses of 40 days pass
        // both, so the four early ones go.
        const auto window = std::chrono::system_clock::now() - std::chrono::hours(24 * 30);
        ASSERT_TRUE(store.ledger()
                        .appendUses(late, prune ? consentry::engine::recordTime(window) : "",
                                    prune ? consentry::engine::recordTime(window - std::chrono::hours(24)) : "")
                        .ok());
    };
    // Kind 0 is a use and kind 1 a pruning, so this gives 8 even when a pruning stands at 9.
    const std::string newestUse = "(SELECT max(number) FROM uses WHERE kind = 0)";
    // The tag leaves out the early uses and so gives 7; without it the lowest number would be 2.
    // The cast is needed because SQLite holds a text and a blob to be unequal even when their
    // bytes agree.
    const std::string firstLate = "(SELECT min(number) FROM uses WHERE kind = 0 AND tag = CAST('upload' AS BLOB))";
    // Receipts and uses are numbered in one sequence, hence receipt 6 between uses 5 and 7. Use 8
    // ends the unpruned chain but has the pruning after it in the pruned one, so its row matches
    // only the word "removed", common to both messages. It also carries the payload, which is
    // deleted with it.
    const UseTamperCase cases[] = {
        {"untouched", "", nullptr, false},
        {"removed use", "DELETE FROM uses WHERE number = " + firstLate, "a record before it was removed", false},
        {"changed destination", "UPDATE uses SET destination = CAST('elsewhere' AS BLOB) WHERE number = " + newestUse,
         "its fields were changed", false},
        {"changed bytes", "UPDATE uses SET bytes = 1 WHERE number = " + firstLate, "its fields were changed", false},
        {"changed payload", "UPDATE payloads SET bytes = CAST('something else' AS BLOB)", "payload kept under", false},
        {"removed newest use", "DELETE FROM uses WHERE number = " + newestUse + "; DELETE FROM payloads", "removed",
         false},
        {"removed receipt", "DELETE FROM receipts WHERE id = 6", "a record before it was removed", false},
        // What a pruned use keeps is what its hash covers, and its leaf.
        {"changed pruned use", "UPDATE uses SET content_sha256 = zeroblob(32) WHERE number = 3",
         "its fields were changed", true},
        {"removed pruned use", "DELETE FROM uses WHERE number = 3", "a record before it was removed", true},
        {"removed pruning", "DELETE FROM uses WHERE kind = 1", "the newest records were removed", true},
    };
    // Seven rows run against the unpruned store and all ten against the pruned one, 17 builds in
    // total.
    for (const bool pruned : {false, true}) {
        for (const UseTamperCase& row : cases) {
            if (row.prunedOnly && !pruned) {
                continue;
            }
            SCOPED_TRACE(std::string(row.label) + (pruned ? ", pruned" : ""));
            // Each row needs a new chain with the numbers its SQL relies on. On the first pass
            // there may be no file, which remove() reports as false without throwing.
            std::filesystem::remove(database());
            build(pruned);
            if (!row.sql.empty()) {
                rawSql(database(), dropTriggers + row.sql);
            }
            const auto storeOpened = testing_host::openStore(database(), Access::ReadOnly);
            SqliteConfigurationManager& store = *storeOpened;
            consentry::engine::ReceiptVerification result;
            ASSERT_TRUE(consentry::engine::ConsentReceipts(store.ledger(), "test", "1").verify(result).ok());
            EXPECT_EQ(result.intact(), row.sql.empty()) << result.problem();
            if (row.problemPart != nullptr) {
                EXPECT_THAT(result.problem(), HasSubstr(row.problemPart));
            }
            if (row.sql.empty()) {
                const std::vector<ConsentUse> uses = usesIn(store);
                // The verification counts pruned uses and the pruning itself as uses: 4 + 2 + 1 =
                // 7, and with the two receipts 9 leaves. Unpruned it is 6 and 8.
                EXPECT_EQ(result.receipts(), 2u);
                EXPECT_EQ(result.uses(), pruned ? 7u : 6u);
                EXPECT_EQ(result.treeSize(), pruned ? 9u : 8u);
                // The fixture dates uses in the past on purpose; a pruning
                // itself is never out of order.
                for (const std::string& warning : result.warnings()) {
                    EXPECT_THAT(warning, ::testing::Not(HasSubstr("pruning")));
                }
                // The pruned uses are no uses of anyone's any more.
                ASSERT_EQ(uses.size(), pruned ? 3u : 6u);
                if (pruned) {
                    EXPECT_TRUE(uses.back().isPruning());
                    // Four uses were dropped, but the upper bound is 6 rather than 5, because it
                    // is the place just before use 7 and receipt 6 lies in between.
                    EXPECT_EQ(uses.back().dropped, 4u);
                    EXPECT_EQ(uses.back().droppedUpTo, 6);  // every use before the first kept
                }
            }
        }
    }
}

TEST_F(SqliteStoreTest, APruningCannotExplainARemovedRecordAway)
{
    // The application's own forgery: a withdrawal and the uses after it
    // removed, and a pruning record of the old kind appended that accounts
    // for exactly those places.
    const auto old = consentry::engine::recordTime(std::chrono::system_clock::now() - std::chrono::hours(24 * 40));
    {
        const auto storeOpened = testing_host::openStore(database(), Access::ReadWrite);
        SqliteConfigurationManager& store = *storeOpened;
        consentry::engine::ConsentReceipts receipts(store.ledger(), "test", "1");
        give(receipts, "Stats", "Allow");
        ASSERT_TRUE(receipts.withdraw("Stats", "settings").ok());
        Batch after{{useOf("Stats", useBases::consent, now()), std::nullopt}};
        ASSERT_TRUE(store.ledger().appendUses(after, "", "").ok());
    }
    // The chain is the grant at 1, the withdrawal at 2 and the use at 3. Two dropped up to 3 would
    // cover places 2 and 3, though place 2 held a receipt.
    ConsentUse forged;
    forged.type = consentry::engine::useRecords::pruning;
    forged.recordVersion = 1;
    forged.time = now();
    forged.dropped = 2;
    forged.droppedUpTo = 3;
    forged.keptFrom = old;
    {
        // The head is the hash of the use at 3, so the forged record claims to follow it at place
        // 4.
        const auto storeOpened = testing_host::openStore(database(), Access::ReadOnly);
        SqliteConfigurationManager& store = *storeOpened;
        std::string head;
        std::size_t records = 0;
        ASSERT_TRUE(store.ledger().readHead(head, records).ok());
        forged.previousHash = head;
    }
    forged.recordHash = ConsentReceipt::sha256Hex(forged.canonicalRecord());
    rawSql(
        database(),
        "DROP TRIGGER receipts_are_not_removed; DELETE FROM receipts WHERE id = 2; DELETE FROM uses WHERE number = 3;"
        "INSERT INTO uses (number, kind, record_version, time, policy, tag, destination, bytes, basis, dropped,"
        " dropped_up_to, kept_from, previous_hash, record_hash) VALUES (4, 1, 1, 0, x'', x'', x'', 0, 0, 2, 3, 0,"
        " x'" +
            forged.previousHash + "', x'" + forged.recordHash + "')");
    const auto storeOpened = testing_host::openStore(database(), Access::ReadOnly);
    SqliteConfigurationManager& store = *storeOpened;
    consentry::engine::ReceiptVerification result;
    ASSERT_TRUE(consentry::engine::ConsentReceipts(store.ledger(), "test", "1").verify(result).ok());
    EXPECT_FALSE(result.intact());
    // Which check reports first is left open; the test asks that the store is not intact and that
    // the message tells of a removal, a change or a tree that does not fit.
    EXPECT_THAT(result.problem(), ::testing::AnyOf(HasSubstr("tree holds"), HasSubstr("were removed"),
                                                   HasSubstr("was removed"), HasSubstr("changed")));
}

TEST_F(SqliteStoreTest, AStoreMadeAnewContradictsTheHeadKeptElsewhere)
{
    // Stands for a head noted down outside the store: the number of records and the root of the
    // tree over them. The source is a label that reappears in the problem text.
    consentry::engine::TreeHead kept;
    {
        const auto storeOpened = testing_host::openStore(database(), Access::ReadWrite);
        SqliteConfigurationManager& store = *storeOpened;
        consentry::engine::ConsentReceipts receipts(store.ledger(), "test", "1");
        give(receipts, "Stats", "Allow");
        ASSERT_TRUE(receipts.withdraw("Stats", "settings").ok());
        ASSERT_TRUE(store.ledger().readTreeHead(kept.size, kept.root).ok());
        kept.source = "the journal";
    }
    // The application writes the store again without the withdrawal, as
    // many records as before: a chain and a tree that are whole in
    // themselves.
    std::filesystem::remove(database());
    const auto storeOpened = testing_host::openStore(database(), Access::ReadWrite);
    SqliteConfigurationManager& store = *storeOpened;
    consentry::engine::ConsentReceipts receipts(store.ledger(), "test", "1");
    give(receipts, "Stats", "Allow");
    give(receipts, "Crash", "Allow");
    // Checked without an outside head first, the rewritten store passes. Both stores hold two
    // records, so the size gives nothing away and it takes the root of the kept head to show the
    // difference.
    consentry::engine::ReceiptVerification result;
    ASSERT_TRUE(receipts.verify(result).ok());
    EXPECT_TRUE(result.intact()) << result.problem();
    ASSERT_TRUE(receipts.verify(result, "", {kept}).ok());
    EXPECT_FALSE(result.intact());
    EXPECT_THAT(result.problem(), HasSubstr("contradicts the checkpoint of 2 record(s) from the journal"));
    // And the genuine store's own later head proves consistent with it.
    give(receipts, "Other", "Deny");
    // Read after a third receipt, so this head has size 3 and comes from the same store it is
    // checked against. The variable hides the helper now() for the rest of the test.
    consentry::engine::TreeHead now;
    ASSERT_TRUE(store.ledger().readTreeHead(now.size, now.root).ok());
    now.source = "now";
    ASSERT_TRUE(receipts.verify(result, "", {now}).ok());
    EXPECT_TRUE(result.intact()) << result.problem();
    EXPECT_EQ(result.headsProven(), 1u);
}

// Pruning takes two times: one decides whether it happens, judged by the oldest use, and the other
// decides which uses go. The gap between them keeps a pruning record from being written for every
// use that crosses the window.
TEST_F(SqliteStoreTest, PruningWaitsUntilTheOldestUseIsPastTheWindowBySome)
{
    const auto storeOpened = testing_host::openStore(database(), Access::ReadWrite);
    SqliteConfigurationManager& store = *storeOpened;
    consentry::engine::ConsentReceipts receipts(store.ledger(), "test", "1");
    give(receipts, "Stats", "Allow");
    // The clock is read anew on each call; the ages below lie hours apart, so the small drift
    // between calls does not matter.
    const auto at = [](std::chrono::hours ago) {
        return consentry::engine::recordTime(std::chrono::system_clock::now() - ago);
    };
    Batch batch{{useOf("Stats", useBases::consent, at(std::chrono::hours(24 * 30 + 5))), std::nullopt},
                {useOf("Stats", useBases::consent, at(std::chrono::hours(24 * 30 + 2))), std::nullopt},
                {useOf("Stats", useBases::consent, at(std::chrono::hours(1))), std::nullopt}};
    ASSERT_TRUE(store.ledger().appendUses(batch, "", "").ok());
    // The oldest is past the window, but not by a day: nothing yet.
    Batch next{{useOf("Stats", useBases::consent, now()), std::nullopt}};
    // The oldest use is 30 days and 5 hours old, short of the 31 days asked for, so the three uses
    // and the new one all stay.
    ASSERT_TRUE(store.ledger().appendUses(next, at(std::chrono::hours(24 * 30)), at(std::chrono::hours(24 * 31))).ok());
    EXPECT_EQ(usesIn(store).size(), 4u);
    // By more than a day: both old ones go, in one pruning after the batch.
    next = {{useOf("Stats", useBases::consent, now()), std::nullopt}};
    // Now the threshold is 30 days and 4 hours, which the oldest use passes. The use of 30 days
    // and 2 hours does not pass it, but goes too because it is older than the 30-day cutoff. That
    // leaves 5 - 2 uses and one pruning.
    ASSERT_TRUE(
        store.ledger().appendUses(next, at(std::chrono::hours(24 * 30)), at(std::chrono::hours(24 * 30 + 4))).ok());
    std::vector<ConsentUse> left = usesIn(store);
    ASSERT_EQ(left.size(), 4u);  // the recent one, the two new ones, the pruning
    EXPECT_TRUE(left[3].isPruning());
    EXPECT_EQ(left[3].dropped, 2u);
    consentry::engine::ReceiptVerification result;
    ASSERT_TRUE(receipts.verify(result).ok());
    EXPECT_TRUE(result.intact()) << result.problem();
    for (const std::string& warning : result.warnings()) {
        EXPECT_THAT(warning, ::testing::Not(HasSubstr("pruning")));
    }
}

}  // namespace
}  // namespace store_tests

namespace store_tests {
namespace {

// Builds a store with its tree, notes the head, strips the tree away by SQL and opens it again.
// The head recomputed from the records alone must equal the one noted.
TEST_F(SqliteStoreTest, AStoreWrittenBeforeTheTreeIsGivenItsLeavesInSlices)
{
    consentry::engine::TreeHead before;
    {
        const auto storeOpened = testing_host::openStore(database(), Access::ReadWrite);
        SqliteConfigurationManager& store = *storeOpened;
        consentry::engine::ConsentReceipts receipts(store.ledger(), "test", "1");
        give(receipts, "Stats", "Allow");
        // More records than one slice gives leaves to.
        for (int batch = 0; batch < 2; ++batch) {
            Batch uses;
            for (int i = 0; i < 6000; ++i) {
                uses.emplace_back(useOf("Stats", useBases::consent, now()), std::nullopt);
            }
            ASSERT_TRUE(store.ledger().appendUses(uses, "", "").ok());
        }
        give(receipts, "Crash", "Deny");
        ASSERT_TRUE(store.ledger().readTreeHead(before.size, before.root).ok());
        before.source = "before";
    }
    // One receipt, two batches of 6000 uses and one more receipt. The schema version set below
    // makes the next writable open treat the store as an older one.
    ASSERT_EQ(before.size, 12002u);
    // As the version before kept it: no tree.
    rawSql(database(),
           "DROP TABLE tiles; DROP TABLE tree; DROP TRIGGER records_of_uses_are_not_removed;"
           "ALTER TABLE uses DROP COLUMN content_sha256;"
           "CREATE TRIGGER prunings_are_not_removed BEFORE DELETE ON uses WHEN old.kind = 1"
           "  BEGIN SELECT RAISE(ABORT, 'prunings are never removed'); END;"
           "PRAGMA user_version = 7;");
    {
        // A read-only open cannot add the missing tree, so asking for its head is refused rather
        // than answered with an empty one.
        const auto readerOpened = testing_host::openStore(database(), Access::ReadOnly);
        SqliteConfigurationManager& reader = *readerOpened;
        std::uint64_t size = 0;
        std::string root;
        EXPECT_EQ(reader.ledger().readTreeHead(size, root).code(), consentry::engine::Status::Code::Invalid);
    }
    // Opening for writing gives the old records their leaves, and the head is complete by the time
    // it is read here.
    const auto storeOpened = testing_host::openStore(database(), Access::ReadWrite);
    SqliteConfigurationManager& store = *storeOpened;
    consentry::engine::TreeHead after;
    ASSERT_TRUE(store.ledger().readTreeHead(after.size, after.root).ok());
    EXPECT_EQ(after.size, before.size);
    EXPECT_EQ(after.root, before.root);
    consentry::engine::ConsentReceipts receipts(store.ledger(), "test", "1");
    give(receipts, "Later", "Allow");
    consentry::engine::ReceiptVerification result;
    // Passing the head from before the tree was dropped proves that the rebuilt tree, with one
    // receipt more, still extends it.
    ASSERT_TRUE(receipts.verify(result, "", {before}).ok());
    EXPECT_TRUE(result.intact()) << result.problem();
    EXPECT_EQ(result.treeSize(), 12003u);
    // The newest receipt's leaf, and its proof in the tree as it stands.
    std::vector<ConsentReceipt> later;
    ASSERT_TRUE(receipts.history("Later", later).ok());
    ASSERT_EQ(later.size(), 1u);
    std::uint64_t index = 0;
    std::string canonical;
    ASSERT_TRUE(store.ledger().receiptLeaf(later.front().receiptId, index, canonical).ok());
    // Leaves are counted from zero, so the 12003rd record has index 12002.
    EXPECT_EQ(index, 12002u);
    EXPECT_EQ(canonical, later.front().canonicalRecord());
    std::vector<std::string> proof;
    // The proof is checked against the root that verify() computed, with the leaf hashed from the
    // canonical text; a leaf or root from another state of the tree would not fit.
    ASSERT_TRUE(store.ledger().inclusionProof(index, result.treeSize(), proof).ok());
    EXPECT_TRUE(consentry::tlog::verifyInclusion(index, result.treeSize(), consentry::tlog::leafHash(canonical), proof,
                                                 result.treeRoot()));
    // Shows that the first 12002 leaves of the present tree are those of the earlier head.
    ASSERT_TRUE(store.ledger().consistencyProof(before.size, result.treeSize(), proof).ok());
    EXPECT_TRUE(
        consentry::tlog::verifyConsistency(before.size, result.treeSize(), proof, before.root, result.treeRoot()));
    EXPECT_EQ(store.ledger().receiptLeaf("no-such-receipt", index, canonical).code(),
              consentry::engine::Status::Code::NotFound);
    // An index equal to the size is one past the last leaf, 12002, and is refused.
    EXPECT_EQ(store.ledger().inclusionProof(result.treeSize(), result.treeSize(), proof).code(),
              consentry::engine::Status::Code::Invalid);
}

}  // namespace
}  // namespace store_tests
