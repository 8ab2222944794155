// What the log costs: a record appended with its leaf, an inclusion and a
// consistency proof in a tree of a million records, verifying a million
// receipts beside the floor of reading and hashing them, and the bytes the
// tree keeps a record. The million-record stores are made once, through the
// store's own write path, in a folder that goes with the program.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <sqlite3.h>
#include <QUuid>

#include "LogBenchmarks.h"
#include "OpenStore.h"
#include "TempDirectory.h"
#include "TreeTiles.h"
#include "consentry/engine/ConsentReceipts.h"
#include "consentry/sqlitestore/SqliteConfigurationManager.h"

namespace {

using consentry::sqlitestore::SqliteConfigurationManager;
using Batch = std::vector<std::pair<consentry::engine::ConsentUse, std::optional<std::string>>>;

constexpr long million = 1000000;

consentry::engine::ConsentUse aUse()
{
    consentry::engine::ConsentUse use;
    use.policyName = "UsageStatistics";
    use.tag = "weekly";
    use.destination = "https://telemetry.example.org/v1/submit";
    use.bytes = 512;
    use.basis = consentry::engine::useBases::consent;
    use.time = consentry::engine::recordTime(std::chrono::system_clock::now());
    return use;
}

consentry::engine::ConsentReceipt aReceipt(long i)
{
    consentry::engine::ConsentReceipt receipt;
    receipt.receiptId = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    receipt.time = consentry::engine::recordTime(std::chrono::system_clock::now());
    receipt.policyName = i == 0 ? "UsageStatistics" : "Policy" + std::to_string(i % 100);
    receipt.language = "en";
    receipt.choices = {"Allow", "Deny"};
    receipt.answer = i % 3 == 1 ? "Deny" : "Allow";
    receipt.event = i % 3 == 1 ? "refused" : "given";
    receipt.actor = "fixed";
    receipt.method = "fixed";
    receipt.application = "bench";
    receipt.applicationVersion = "1";
    return receipt;
}

// A store of a million records: `uses` with one consent before them, or
// receipts alone.
struct MillionStore {
    testing_host::TempDirectory folder;
    std::string path;
    std::unique_ptr<SqliteConfigurationManager> store;

    explicit MillionStore(bool uses) : path(folder.path() + (uses ? "uses.db" : "receipts.db"))
    {
        store = testing_host::openStore(path, SqliteConfigurationManager::Access::ReadWrite);
        std::vector<consentry::engine::ConsentReceipt> chunk;
        if (uses) {
            chunk.push_back(aReceipt(0));
            store->ledger().appendReceipts(chunk, nullptr);
            for (long done = 1; done < million; done += 10000) {
                Batch batch;
                for (long i = done; i < std::min(million, done + 10000); ++i) {
                    batch.emplace_back(aUse(), std::nullopt);
                }
                store->ledger().appendUses(batch, "", "");
            }
            return;
        }
        for (long done = 0; done < million; done += 1000) {
            chunk.clear();
            for (long i = done; i < done + 1000; ++i) {
                chunk.push_back(aReceipt(i));
            }
            store->ledger().appendReceipts(chunk, nullptr);
        }
    }
};

// Made once, at the first benchmark that needs it, and removed as the
// program ends (each is some 200 MB).
MillionStore& millionUses()
{
    static MillionStore made(true);
    return made;
}

MillionStore& millionReceipts()
{
    static MillionStore made(false);
    return made;
}

// What the tree adds to an append: the store's own tree update of one
// record (its state read, the leaf hashed into its tile, the tiles above
// when one fills, the state moved on), in a transaction of an in-memory
// database of the store's tree tables; no disk to wait for, so nothing of
// it is hidden.
void TreeUpdateOfARecord(benchmark::State& state)
{
    sqlite3* database = nullptr;
    sqlite3_open(":memory:", &database);
    sqlite3_exec(database,
                 "CREATE TABLE tiles (id INTEGER PRIMARY KEY NOT NULL, hashes BLOB NOT NULL);"
                 "CREATE TABLE tree (id INTEGER PRIMARY KEY NOT NULL CHECK (id = 1), size INTEGER NOT NULL,"
                 " last_number INTEGER NOT NULL, run_number INTEGER NOT NULL, run_leaf INTEGER NOT NULL);"
                 "INSERT INTO tree VALUES (1, 0, 0, 1, 0);",
                 nullptr, nullptr, nullptr);
    consentry::engine::ConsentUse use = aUse();
    use.previousHash = std::string(64, '0');
    const std::string canonical = use.canonicalRecord();
    long long number = 0;
    std::string error;
    for (auto _ : state) {
        sqlite3_exec(database, "BEGIN", nullptr, nullptr, nullptr);
        if (!consentry::sqlitestore::tree::appendLeaf(database, ++number, canonical, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        sqlite3_exec(database, "COMMIT", nullptr, nullptr, nullptr);
    }
    sqlite3_close(database);
}
BENCHMARK(TreeUpdateOfARecord);

// The same transaction with nothing in it, beside it.
void EmptyTransaction(benchmark::State& state)
{
    sqlite3* database = nullptr;
    sqlite3_open(":memory:", &database);
    for (auto _ : state) {
        sqlite3_exec(database, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_exec(database, "COMMIT", nullptr, nullptr, nullptr);
    }
    sqlite3_close(database);
}
BENCHMARK(EmptyTransaction);

// A use appended whole, with its leaf, one transaction each, in a store in
// memory: what an append costs before the disk's wait, for the record.
void AppendRecordInMemory(benchmark::State& state)
{
    SqliteConfigurationManager store{SqliteConfigurationManager::InMemory{}};
    std::vector<consentry::engine::ConsentReceipt> given{aReceipt(0)};
    store.ledger().appendReceipts(given, nullptr);
    for (auto _ : state) {
        Batch one{{aUse(), std::nullopt}};
        if (!store.ledger().appendUses(one, "", "").ok()) {
            state.SkipWithError("the use was not written");
            return;
        }
    }
}
BENCHMARK(AppendRecordInMemory);

void InclusionProofAtAMillion(benchmark::State& state)
{
    SqliteConfigurationManager& store = *millionUses().store;
    std::mt19937_64 random(42);
    std::vector<std::string> proof;
    for (auto _ : state) {
        if (!store.ledger().inclusionProof(random() % million, million, proof).ok()) {
            state.SkipWithError("no proof");
            return;
        }
    }
}
BENCHMARK(InclusionProofAtAMillion)->Unit(benchmark::kMicrosecond);

void ConsistencyProofAtAMillion(benchmark::State& state)
{
    SqliteConfigurationManager& store = *millionUses().store;
    std::mt19937_64 random(7);
    std::vector<std::string> proof;
    for (auto _ : state) {
        if (!store.ledger().consistencyProof(1 + random() % (million - 1), million, proof).ok()) {
            state.SkipWithError("no proof");
            return;
        }
    }
}
BENCHMARK(ConsistencyProofAtAMillion)->Unit(benchmark::kMicrosecond);

// The tree's pages in the million-use store, a record.
void TreeBytesPerRecord(benchmark::State& state)
{
    const std::string path = millionUses().path;
    for (auto _ : state) {
        sqlite3* database = nullptr;
        sqlite3_open_v2(path.c_str(), &database, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* pages = nullptr;
        sqlite3_prepare_v2(database, "SELECT sum(pgsize) FROM dbstat WHERE name IN ('tiles', 'tree')", -1, &pages,
                           nullptr);
        const double bytes =
            sqlite3_step(pages) == SQLITE_ROW ? static_cast<double>(sqlite3_column_int64(pages, 0)) : 0;
        sqlite3_finalize(pages);
        sqlite3_close(database);
        state.counters["store_bytes"] = bytes / million;
    }
}
BENCHMARK(TreeBytesPerRecord)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);

// history --verify's walk of a million receipts: each link, hash and leaf,
// and the tree's root.
void VerifyAMillionReceipts(benchmark::State& state)
{
    SqliteConfigurationManager& store = *millionReceipts().store;
    consentry::engine::ConsentReceipts receipts(store.ledger(), "bench", "1");
    for (auto _ : state) {
        consentry::engine::ReceiptVerification result;
        if (!receipts.verify(result).ok() || !result.intact()) {
            state.SkipWithError(("not intact: " + result.problem()).c_str());
            return;
        }
    }
}
BENCHMARK(VerifyAMillionReceipts)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

// The floor beside it: `sqlite3 STORE 'select * from receipts' | openssl
// dgst -sha256`, the least that reads every receipt and hashes its bytes.
void ReadAndHashAMillionReceipts(benchmark::State& state)
{
    const std::string command =
        "sqlite3 '" + millionReceipts().path + "' 'select * from receipts' | openssl dgst -sha256 >/dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("sqlite3 or openssl failed");
            return;
        }
    }
}
BENCHMARK(ReadAndHashAMillionReceipts)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace consentry_bench {

std::vector<Comparison> logComparisons()
{
    return {
        {"TreeUpdateOfARecord", "EmptyTransaction",
         "what the tree adds to a record's append: the store's tree update of it, in its transaction",
         "the same transaction empty", Comparison::Within, 20000, 0},
        {"AppendRecordInMemory", "TreeUpdateOfARecord",
         "a use appended whole with its leaf, in a store in memory (not in the targets, for the record)",
         "the tree's share of it", Comparison::Reported, 0, 0},
        {"InclusionProofAtAMillion", "", "an inclusion proof of a record in a tree of 10^6 records", "",
         Comparison::Within, 1e6, 0},
        {"ConsistencyProofAtAMillion", "", "a consistency proof to a tree of 10^6 records", "", Comparison::Within, 1e6,
         0},
        {"VerifyAMillionReceipts", "ReadAndHashAMillionReceipts",
         "`history --verify` of 10^6 receipts (links, hashes, leaves, root)",
         "`sqlite3 STORE 'select * from receipts' | openssl dgst -sha256` on the same store", Comparison::AtMost, 1.5,
         0},
        {"TreeBytesPerRecord", "", "the tree's bytes in the store, a record (10^6 records)", "", Comparison::SizeAtMost,
         40, 0},
    };
}

}  // namespace consentry_bench
