// The SQLite store. The uses: chained among the receipts, naming what allowed each as the chain stood when written,
// the last payload of a policy kept, a tampered use caught by verify, and pruning told apart from tampering.
#include "StoreFixture.h"

#include "consentry/engine/ConsentUse.h"

namespace store_tests {
namespace {

using consentry::engine::ConsentReceipt;
using consentry::engine::ConsentUse;
namespace useBases = consentry::engine::useBases;
using Batch = std::vector<std::pair<ConsentUse, std::optional<std::string>>>;

// Fills only what a host reports about a use. receiptId, recordHash and payloadSha256 stay unset,
// so a test that reads back the first two sees what the store worked out. The default tag matters:
// the tampering test finds its late uses by "upload" and gives the old ones "early".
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

// Goes through recordTime because appendUses refuses a time in another form, as the "yesterday"
// case below shows.
std::string now()
{
    return consentry::engine::recordTime(std::chrono::system_clock::now());
}

// A receipt of `answer` for `policy` (lasting unless `lifetime`).
void give(consentry::engine::ConsentReceipts& receipts, const std::string& policy, const std::string& answer,
          const std::string& lifetime = "")
{
    ConsentReceipt receipt;
    receipt.policyName = policy;
    receipt.answer = answer;
    // The event follows from the answer, so a receipt whose event must differ, such as
    // "not-applied", has to be built by hand.
    receipt.event = receipts.eventFor(answer);
    receipt.lifetime = lifetime;
    // A failed ASSERT leaves only this helper. The test is marked failed, but the caller carries
    // on with a shorter chain.
    ASSERT_TRUE(receipts.record(receipt).ok());
}

// Collects uses in chain order, oldest first, which the tests rely on when they take front(),
// back() or a fixed index. An empty policy means the uses of every policy, pruning records
// included.
std::vector<ConsentUse> usesIn(SqliteConfigurationManager& store, const std::string& policy = std::string())
{
    std::vector<ConsentUse> found;
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a function
    // that returns one.
    EXPECT_TRUE(store
                    .walkUses(policy,
                              [&](const ConsentUse& use) {
                                  found.push_back(use);
                                  // Returning true asks the walk to go on to the next use.
                                  return true;
                              })
                    .ok());
    return found;
}

// The index counts within one policy's history, oldest first, and not along the whole chain. Past
// the end it gives an empty string instead of reading out of range.
std::string receiptIdOf(consentry::engine::ConsentReceipts& receipts, const std::string& policy, std::size_t index)
{
    std::vector<ConsentReceipt> found;
    EXPECT_TRUE(receipts.history(policy, found).ok());
    return index < found.size() ? found[index].receiptId : std::string();
}

TEST_F(SqliteStoreTest, AUseNamesWhatAllowedItAsTheChainStoodWhenItWasWritten)
{
    SqliteConfigurationManager store(database(), Access::ReadWrite);
    consentry::engine::ConsentReceipts receipts(store, "test", "1");
    give(receipts, "Stats", "Allow");
    give(receipts, "Crash", "Allow");
    give(receipts, "Crash", "Allow", "once");  // a grant for this time decides nothing stored
    // A later Deny that never took effect. The Stats use below must still name receipt 0, the
    // Allow, and not this one at index 1.
    consentry::engine::ConsentReceipt notApplied;
    notApplied.policyName = "Stats";
    notApplied.answer = "Deny";
    notApplied.event = "not-applied";
    ASSERT_TRUE(receipts.record(notApplied).ok());
    give(receipts, "Refused", "Deny");
    // Adds a third Crash receipt, index 2, after the lasting grant at 0 and the one for this time
    // at 1. The chain now holds six receipts.
    ASSERT_TRUE(receipts.withdraw("Crash", "test").ok());
    // One use for each way a basis can resolve. Both Crash uses are written after the withdrawal:
    // the one for this time still names its own grant, while the one claiming stored consent finds
    // the withdrawal and is written as a lost race.
    Batch batch{{useOf("Stats", useBases::consent, now()), std::nullopt},
                {useOf("Crash", useBases::thisTime, now()), std::nullopt},
                {useOf("Crash", useBases::consent, now()), std::nullopt},
                {useOf("Managed", useBases::administrator, now()), std::nullopt},
                {useOf("Refused", useBases::consent, now()), std::nullopt},
                {useOf("Nobody", useBases::consent, now()), std::nullopt}};
    // Two empty strings in place of the times mean that this append prunes nothing.
    ASSERT_TRUE(store.appendUses(batch, "", "").ok());

    struct Expected {
        const char* basis;
        std::string receiptId;
    };
    // Rows stand in the order of the batch, since the loop below compares the two by index.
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
        // The hash is computed again from the fields as read back, so a field the table did not
        // keep exactly would show here as a mismatch.
        EXPECT_EQ(found[i].recordHash, ConsentReceipt::sha256Hex(found[i].canonicalRecord()));
    }
    EXPECT_EQ(usesIn(store, "Crash").size(), 2u);
    // The uses are records of the chain: the next receipt follows them.
    give(receipts, "Stats", "Deny");
    std::vector<ConsentReceipt> stats;
    ASSERT_TRUE(receipts.history("Stats", stats).ok());
    EXPECT_EQ(stats.back().previousHash, found.back().recordHash);
    std::string head;
    std::size_t records = 0;
    ASSERT_TRUE(receipts.head(head, records).ok());
    EXPECT_EQ(head, stats.back().recordHash);
    // Six receipts before the batch and the Deny after it make 7. With the 6 uses the chain holds
    // 13 records.
    EXPECT_EQ(records, 7u + found.size());
    consentry::engine::ReceiptVerification verified;
    // The hash passed in belongs to a record in the middle of the chain. It is no longer the head,
    // and verify must still accept the chain as one that grew from it.
    ASSERT_TRUE(receipts.verify(verified, found[2].recordHash).ok());
    EXPECT_TRUE(verified.intact()) << verified.problem();
    EXPECT_EQ(verified.uses(), found.size());
    EXPECT_EQ(verified.receipts(), 7u);
}

TEST_F(SqliteStoreTest, OnlyEachPolicysLastPayloadIsKeptWhole)
{
    SqliteConfigurationManager store(database(), Access::ReadWrite);
    consentry::engine::ConsentReceipts receipts(store, "test", "1");
    give(receipts, "Stats", "Allow");
    // The length is given because the literal holds a NUL: 11 bytes of JSON, the NUL and 6 letters
    // make 18. Without it the string would end after 11 bytes and the test would not cover binary
    // payloads.
    const std::string first("{\"week\": 1}\0binary", 18);
    const std::string second = "{\"week\": 2}";
    // Each payload goes in a batch of its own, so the second append meets a payload already kept
    // for Stats and has to replace it.
    for (const std::string* payload : {&first, &second}) {
        ConsentUse use = useOf("Stats", useBases::consent, now());
        use.payloadSha256 = ConsentReceipt::sha256Hex(*payload);
        use.bytes = payload->size();
        Batch batch{{use, *payload}};
        ASSERT_TRUE(store.appendUses(batch, "", "").ok());
    }
    std::string bytes;
    ASSERT_TRUE(store.readPayload(ConsentReceipt::sha256Hex(second), bytes).ok());
    EXPECT_EQ(bytes, second);
    // The older one is known by its hash only.
    EXPECT_EQ(store.readPayload(ConsentReceipt::sha256Hex(first), bytes).code(),
              consentry::engine::Status::Code::NotFound);
    // Dropping the payload leaves the use itself as it was. Its hash is part of the record and
    // still tells what was sent.
    EXPECT_EQ(usesIn(store).front().payloadSha256, ConsentReceipt::sha256Hex(first));
    // What the table keeps must give the same record back: refused whole.
    Batch odd{{useOf("Stats", useBases::consent, now()), std::nullopt},
              {useOf("Stats", useBases::consent, "yesterday"), std::nullopt}};
    EXPECT_EQ(store.appendUses(odd, "", "").code(), consentry::engine::Status::Code::Invalid);
    // A lost race is a finding of the store when it compares a use with the chain, so a caller may
    // not claim it.
    Batch forged{{useOf("Stats", useBases::lostRace, now()), std::nullopt}};
    EXPECT_EQ(store.appendUses(forged, "", "").code(), consentry::engine::Status::Code::Invalid);
    // Still the two uses from the loop. The first use of the odd batch was valid by itself, yet it
    // was not kept either.
    EXPECT_EQ(usesIn(store).size(), 2u);
}

// One way to damage the database. An empty sql leaves it untouched and a null problemPart expects
// no problem; the two go together.
struct UseTamperCase {
    const char* label;
    std::string sql;  // run with the triggers dropped
    const char* problemPart;
};

TEST_F(SqliteStoreTest, VerifyCatchesAUseRemovedOrChangedAndTellsPruningApart)
{
    // The triggers refuse the very changes these cases make, so they are dropped in the same run,
    // ahead of the case's own statement.
    const std::string dropTriggers =
        "DROP TRIGGER receipts_are_not_changed; DROP TRIGGER receipts_are_not_removed;"
        "DROP TRIGGER uses_are_not_changed; DROP TRIGGER prunings_are_not_removed;";
    // The chain: receipt 1, uses 2 to 5 (forty days old), receipt 6, and
    // two uses of now; pruned, uses 2 to 5 are dropped by a pruning at 7
    // that comes before the two.
    const auto old = consentry::engine::recordTime(std::chrono::system_clock::now() - std::chrono::hours(24 * 40));
    // Builds the chain in a fresh file, with or without the pruning. The store is closed when the
    // lambda ends, before rawSql changes the file behind its back.
    const auto build = [&](bool prune) {
        SqliteConfigurationManager store(database(), Access::ReadWrite);
        consentry::engine::ConsentReceipts receipts(store, "test", "1");
        give(receipts, "Stats", "Allow");
        Batch early;
        for (int i = 0; i < 4; ++i) {
            early.emplace_back(useOf("Stats", useBases::consent, old, "early"), std::nullopt);
        }
        // Appended without pruning, so the old uses are really in the chain before a later append
        // drops them.
        ASSERT_TRUE(store.appendUses(early, "", "").ok());
        give(receipts, "Crash", "Allow");
        const std::string payload = "what went";
        ConsentUse withPayload = useOf("Stats", useBases::consent, now());
        withPayload.payloadSha256 = ConsentReceipt::sha256Hex(payload);
        Batch late{{useOf("Stats", useBases::consent, now()), std::nullopt}, {withPayload, payload}};
        // The window is 30 days, and pruning starts once the oldest use is past 31. At 40 days the
        // early uses are beyond both, so all four go.
        const auto window = std::chrono::system_clock::now() - std::chrono::hours(24 * 30);
        ASSERT_TRUE(store
                        .appendUses(late, prune ? consentry::engine::recordTime(window) : "",
                                    prune ? consentry::engine::recordTime(window - std::chrono::hours(24)) : "")
                        .ok());
    };
    const std::string newest = "(SELECT max(number) FROM uses)";
    // Kind 0 leaves out the pruning record, which has kind 1, and the tag leaves out the early
    // uses. The same use is hit in both builds: number 7 unpruned, 8 pruned. The cast is needed
    // because SQLite never finds a text equal to a blob.
    const std::string firstLate = "(SELECT min(number) FROM uses WHERE kind = 0 AND tag = CAST('upload' AS BLOB))";
    // Nothing links back to the newest record, so its removal leaves no broken link, unlike a
    // removal in the middle. That case also empties payloads, so that no payload is left without
    // its use.
    const UseTamperCase cases[] = {
        {"untouched", "", nullptr},
        {"removed use", "DELETE FROM uses WHERE number = " + firstLate, "no pruning dropped it"},
        {"changed destination", "UPDATE uses SET destination = CAST('elsewhere' AS BLOB) WHERE number = " + newest,
         "its fields were changed"},
        {"changed bytes", "UPDATE uses SET bytes = 1 WHERE number = " + firstLate, "its fields were changed"},
        {"changed payload", "UPDATE payloads SET bytes = CAST('something else' AS BLOB)", "payload kept under"},
        {"removed newest use", "DELETE FROM uses WHERE number = " + newest + "; DELETE FROM payloads",
         "the newest 1 record(s) were removed"},
    };
    for (const bool pruned : {false, true}) {
        for (const UseTamperCase& row : cases) {
            SCOPED_TRACE(std::string(row.label) + (pruned ? ", pruned" : ""));
            // Each case damages its database for good, so the next one starts from no file.
            std::filesystem::remove(database());
            build(pruned);
            if (!row.sql.empty()) {
                rawSql(database(), dropTriggers + row.sql);
            }
            SqliteConfigurationManager store(database(), Access::ReadOnly);
            consentry::engine::ReceiptVerification result;
            // The status only says that verify could run. Damage is reported in the result, so a
            // tampered chain still returns ok here.
            ASSERT_TRUE(consentry::engine::ConsentReceipts(store, "test", "1").verify(result).ok());
            EXPECT_EQ(result.intact(), row.sql.empty()) << result.problem();
            if (row.problemPart != nullptr) {
                EXPECT_THAT(result.problem(), HasSubstr(row.problemPart));
            }
            if (row.sql.empty()) {
                const std::vector<ConsentUse> uses = usesIn(store);
                EXPECT_EQ(result.receipts(), 2u);
                // Unpruned, four early and two late uses make 6. Pruned, the pruning record counts
                // as a use beside the two late ones, which makes 3.
                EXPECT_EQ(result.uses(), pruned ? 3u : 6u);
                // ASSERT, since front() below must not be called on an empty list.
                ASSERT_EQ(uses.size(), pruned ? 3u : 6u);
                if (pruned) {
                    // Said in the chain: four dropped, up to place 5.
                    EXPECT_TRUE(uses.front().isPruning());
                    EXPECT_EQ(uses.front().dropped, 4u);
                    EXPECT_EQ(uses.front().droppedUpTo, 5);
                }
            }
        }
    }
    // Pruned, and then what pruning did not drop removed as well: a receipt
    // inside the pruned places, or a pruning record itself.
    for (const char* sql : {"DELETE FROM receipts WHERE id = 1", "DELETE FROM uses WHERE kind = 1"}) {
        // The pruning says four dropped up to place 5, so one of those five places must still be
        // filled, by receipt 1. Without that receipt the numbers no longer add up; without the
        // pruning record nothing explains the gap from 2 to 5.
        SCOPED_TRACE(sql);
        std::filesystem::remove(database());
        build(true);
        rawSql(database(), dropTriggers + sql);
        SqliteConfigurationManager store(database(), Access::ReadOnly);
        consentry::engine::ReceiptVerification result;
        ASSERT_TRUE(consentry::engine::ConsentReceipts(store, "test", "1").verify(result).ok());
        EXPECT_FALSE(result.intact());
        EXPECT_THAT(result.problem(), ::testing::AnyOf(HasSubstr("records it did not drop were removed"),
                                                       HasSubstr("no pruning dropped it"), HasSubstr("were removed")));
    }
}

TEST_F(SqliteStoreTest, PruningWaitsUntilTheOldestUseIsPastTheWindowBySome)
{
    SqliteConfigurationManager store(database(), Access::ReadWrite);
    consentry::engine::ConsentReceipts receipts(store, "test", "1");
    give(receipts, "Stats", "Allow");
    const auto at = [](std::chrono::hours ago) {
        return consentry::engine::recordTime(std::chrono::system_clock::now() - ago);
    };
    // Ages in hours are 725, 722 and 1, against a window of 720.
    Batch batch{{useOf("Stats", useBases::consent, at(std::chrono::hours(24 * 30 + 5))), std::nullopt},
                {useOf("Stats", useBases::consent, at(std::chrono::hours(24 * 30 + 2))), std::nullopt},
                {useOf("Stats", useBases::consent, at(std::chrono::hours(1))), std::nullopt}};
    ASSERT_TRUE(store.appendUses(batch, "", "").ok());
    // The oldest is past the window, but not by a day: nothing yet.
    Batch next{{useOf("Stats", useBases::consent, now()), std::nullopt}};
    // The second time is the limit the oldest use must pass before anything is pruned: 725 hours
    // is short of 744, so this append only adds its own use.
    ASSERT_TRUE(store.appendUses(next, at(std::chrono::hours(24 * 30)), at(std::chrono::hours(24 * 31))).ok());
    EXPECT_EQ(usesIn(store).size(), 4u);
    // By more than a day: both old ones go, in one pruning.
    next = {{useOf("Stats", useBases::consent, now()), std::nullopt}};
    // Now the limit is 724 hours and the oldest, at 725, passes it. What goes is then decided by
    // the window alone, so the use at 722 hours is dropped too, though it is not past the limit
    // itself.
    ASSERT_TRUE(store.appendUses(next, at(std::chrono::hours(24 * 30)), at(std::chrono::hours(24 * 30 + 4))).ok());
    std::vector<ConsentUse> left = usesIn(store);
    ASSERT_EQ(left.size(), 4u);  // two kept, the pruning, the new one
    // The pruning is written ahead of the use whose append caused it, so it stands at index 2 and
    // the new use at 3.
    EXPECT_TRUE(left[2].isPruning());
    EXPECT_EQ(left[2].dropped, 2u);
    consentry::engine::ReceiptVerification result;
    // The chain must verify across the places of the two dropped uses, which the pruning record
    // accounts for.
    ASSERT_TRUE(receipts.verify(result).ok());
    EXPECT_TRUE(result.intact()) << result.problem();
}

}  // namespace
}  // namespace store_tests
