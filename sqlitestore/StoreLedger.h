// StoreLedger: the SQLite store's records, receipts and uses chained in one
// order with the tree over them, behind SqliteLedger, which forwards to it.
// Not installed. It works through the core's connection and its turn
// (StoreCore.h), in files of its own: the receipts (StoreReceipts.cpp), the
// uses and the chain's walks (StoreUses.cpp), the tree (StoreTree.cpp), and
// an older store's records brought up (StoreSchema.cpp).
#ifndef CONSENTRY_SQLITESTORE_STORELEDGER_H
#define CONSENTRY_SQLITESTORE_STORELEDGER_H

#include "StoreCore.h"

namespace consentry::sqlitestore {

// The receipts a walk reads: identifiers after `after` up to `upTo`, `most`
// of them (-1: all).
struct ReceiptRange {
    long long after = 0;
    long long upTo = std::numeric_limits<long long>::max();
    long long most = -1;
};

class StoreLedger {
public:
    explicit StoreLedger(StoreCore& owner) : core(owner) {}
    StoreLedger(const StoreLedger&) = delete;
    StoreLedger& operator=(const StoreLedger&) = delete;

    // Where chaining an older store's receipts stands: the last row read,
    // and the hash the next one is chained to.
    struct ChainPosition {
        long long lastId = 0;
        std::string previousHash = std::string(64, '0');
    };

    // Appends `receipt`, and `text` under its SHA-256 when given (a text is
    // kept once), chained to the last receipt: previousHash and recordHash
    // are set here, in the same write transaction, so that two processes
    // cannot fork the chain. WriteFailed when not committed (read-only
    // store, full disk, busy), saying why.
    Status appendReceipt(ConsentReceipt& receipt, const std::string* text, const std::string* labels);
    // Each receipt as appendReceipt() appends it, all in one transaction.
    Status appendReceipts(std::vector<ConsentReceipt>& receipts, const std::string* text);
    // Removes exactly `key` and appends `receipt` (as appendReceipt() does)
    // in one transaction: both are committed, or neither.
    Status removeValueWithReceipt(const std::string& key, ConsentReceipt& receipt);
    // Each key removed with its receipt, all in one transaction (or none).
    Status removeValuesWithReceipts(std::vector<std::pair<std::string, ConsentReceipt>>& withdrawals);
    // The same, only while `key` still holds the value written at
    // `setAtMilliseconds`: Conflict when the key holds another value by
    // now, or none (nothing is written). So that of two processes that find the same stale value, one
    // records it.
    Status removeValueSetAtWithReceipt(const std::string& key, std::int64_t setAtMilliseconds, ConsentReceipt& receipt);
    // The receipts of `policyName` (of every policy when empty), oldest
    // first. A store of an older
    // schema, opened read-only, shows its receipts with what they kept.
    Status receipts(const std::string& policyName, std::vector<ConsentReceipt>& found);
    Status newestReceipts(const std::string& policyName, std::size_t most, std::vector<ConsentReceipt>& found);
    // Every receipt and every kept text (SHA-256 as stored, bytes), read in
    // one read transaction.
    Status receiptsAndTexts(std::vector<ConsentReceipt>& found,
                            std::vector<std::pair<std::string, std::string>>& texts);
    // Hands each receipt of `policyName` (of every policy when empty) to
    // `visit`, oldest first, until it returns false; with the kept texts
    // into `texts` first when given, all read as of one instant.
    using ReceiptVisitor = std::function<bool(ConsentReceipt& receipt, long long id)>;
    Status walkReceipts(const std::string& policyName, std::vector<std::pair<std::string, std::string>>* texts,
                        const ReceiptVisitor& visit);
    // What a check of the decisions needs (see
    // SqliteLedger::readForReceiptCheck()).
    using PolicyReceiptsVisitor = SqliteLedger::PolicyReceiptsVisitor;
    using NewestReceiptVisitor = SqliteLedger::NewestReceiptVisitor;
    Status valuesForCheck(const std::string& prefix, const PolicyReceiptsVisitor& eachDecided,
                          const NewestReceiptVisitor& eachNewest);
    // The bytes kept under `sha256`; NotFound for none.
    Status consentText(const std::string& sha256, std::string& bytes);
    Status receiptNumbering(std::int64_t& issued, std::int64_t& newest);

    // The uses (StoreUses.cpp; see SqliteConfigurationManager.h): Invalid
    // for uses refused, as the others.
    Status appendUses(std::vector<std::pair<consentry::engine::ConsentUse, std::optional<std::string>>>& uses,
                      const std::string& keepFrom, const std::string& pruneWhenBefore);
    using UseVisitor = consentry::engine::ReceiptLedger::UseVisitor;
    Status walkUses(const std::string& policyName, const UseVisitor& visit);
    using ChainVisitor = consentry::engine::ReceiptLedger::ChainVisitor;
    Status walkChain(std::vector<std::pair<std::string, std::string>>& texts,
                     std::vector<std::pair<std::string, std::string>>& payloads, const ChainVisitor& visit);
    // NotFound for none.
    Status payload(const std::string& sha256, std::string& bytes);
    Status receiptHead(std::string& recordHash, std::size_t& receipts);

    // The tree over the records (StoreTree.cpp; see consentry/engine/RecordTree.h).
    // Invalid for a size or an index beyond the tree, or a store that keeps
    // none yet.
    Status treeHead(std::uint64_t& size, std::string& root);
    Status treeLeaves(std::uint64_t from, std::uint64_t count, std::vector<std::string>& hashes);
    // An inclusion proof of leaf `first` (consistency: from `first` leaves)
    // in the tree of `size` leaves.
    Status treeProof(std::uint64_t first, std::uint64_t size, bool consistency, std::vector<std::string>& proof);
    // NotFound for no such receipt; Invalid as above.
    Status receiptLeaf(const std::string& receiptId, std::uint64_t& index, std::string& canonical);

private:
    // Brings an older store's records up, within the core's upgrade.
    friend class StoreCore;

    // The core, bringing the store up with the turn held, vouches that the
    // ledger's turn is that one: they are one turn, named two ways.
    void turnHeld() const CONSENTRY_ASSERT_CAPABILITY(core.d->mutex) { core.d->mutex.assertHeld(); }

    // Fills in what schema 3 adds for the receipts of an older store after
    // `position`, `most` of them (-1: all), and chains them; within a write
    // transaction of upgradeSchema()'s. `read`: how many rows it read.
    bool chainOlderReceipts(std::string& message, ChainPosition& position, long long most, long long& read)
        CONSENTRY_REQUIRES(core.d->mutex);
    // The newest record of the chain, receipt or use: its hash (the chain's
    // start for none) and its number (0). In a transaction the caller holds.
    bool chainHeadLocked(std::string& recordHash, long long& number) CONSENTRY_REQUIRES(core.d->mutex);
    // A page of the uses after `after` (of `policyName` and the prunings,
    // or all when empty), at most `most`, with their numbers.
    // `withPruned`: pruned uses too (only the whole chain's walks want them).
    bool readUsesLocked(const std::string& policyName, long long after, long long upTo, long long most,
                        std::vector<std::pair<consentry::engine::ConsentUse, long long>>& page, bool withPruned = false)
        CONSENTRY_REQUIRES(core.d->mutex);
    // The tree's row (TreeTiles.h).
    using TreeState = tree::State;
    bool treeStateLocked(TreeState& state) CONSENTRY_REQUIRES(core.d->mutex);
    // Runs `read` over the tree's state and nodes in one read transaction,
    // the turn held: 0; 2 when the store could not be read; 4 when `read`
    // refused (saying why), when the store keeps no tree yet (unless
    // `noTreeIsEmpty`), or when nothing is stored (when `emptyIsInvalid`).
    using TreeReader =
        std::function<bool(const TreeState& state, consentry::tlog::tiles::Nodes& nodes, std::string& why)>;
    int readTree(const TreeReader& read, bool noTreeIsEmpty, bool emptyIsInvalid);
    // Tile (level, tile) as a tree of `size` leaves has it: only the hashes
    // it holds at that size.
    bool readTileLocked(int level, std::uint64_t tile, std::uint64_t size, std::string& hashes)
        CONSENTRY_REQUIRES(core.d->mutex);
    // Appends the leaf of record `number`, whose canonical encoding is
    // `canonical`, in the record's own transaction.
    bool appendLeafLocked(long long number, const std::string& canonical) CONSENTRY_REQUIRES(core.d->mutex);
    // The tree's tables and the uses' column for pruned content, each made
    // when not there yet.
    bool treeColumnsLocked(std::string& message) CONSENTRY_REQUIRES(core.d->mutex);
    // Gives the next `most` records without a leaf theirs, in the chain's
    // order (an older store's, as it is brought up). `leafed`: how many.
    bool leafOlderRecordsLocked(long long most, long long& leafed, std::string& message)
        CONSENTRY_REQUIRES(core.d->mutex);
    // A record of the chain as a page of it reads.
    struct ChainRecord {
        long long number = 0;
        std::optional<ConsentReceipt> receipt;
        std::optional<consentry::engine::ConsentUse> use;
    };
    // The records numbered after `after` up to `upTo`, in the chain's
    // order, as far as both a page of `most` receipts and one of `most`
    // uses (pruned ones among them) reach: up to `through`.
    bool chainPageLocked(long long after, long long upTo, long long most, std::vector<ChainRecord>& page,
                         long long& through) CONSENTRY_REQUIRES(core.d->mutex);
    // Drops the uses dated before `keepFrom`, with their pruning record,
    // when the oldest is dated before `pruneWhenBefore` (milliseconds).
    // Its record is dated `dated` (milliseconds), or now when negative.
    bool pruneUsesLocked(std::int64_t keepFrom, std::int64_t pruneWhenBefore, std::int64_t dated, std::string& head,
                         long long& next) CONSENTRY_REQUIRES(core.d->mutex);
    // The bytes `sql` selects for `key` (?1), from a store of schema
    // `sinceVersion` or later: 0 found, 1 none, 2 failed.
    int keptBytes(const char* sql, const std::string& key, int sinceVersion, std::string& bytes);
    // The two halves of appendReceipt(), in a transaction the caller holds.
    bool appendReceiptLocked(ConsentReceipt& receipt, const std::string* text, const std::string* labels)
        CONSENTRY_REQUIRES(core.d->mutex);
    // With `ids`, also each receipt's row identifier.
    // Whether the store has a receipts table yet (false: reading failed).
    bool receiptsTableLocked(bool& exists) CONSENTRY_REQUIRES(core.d->mutex);
    // The SELECT of the receipts' columns for this store's schema, then `rest`.
    std::string receiptSelectLocked(const char* rest) const CONSENTRY_REQUIRES(core.d->mutex);
    // `newestOfEachPolicy`: only the newest receipt of each policy (the
    // range is not used then).
    // With `receiptId`, only the receipt of that identifier.
    bool visitReceiptsLocked(const std::string& policyName, const ReceiptVisitor& visit,
                             bool newestOfEachPolicy = false, const ReceiptRange& range = ReceiptRange(),
                             const std::string* receiptId = nullptr) CONSENTRY_REQUIRES(core.d->mutex);
    bool readTextsLocked(std::vector<std::pair<std::string, std::string>>& texts) CONSENTRY_REQUIRES(core.d->mutex);
    bool readReceiptsLocked(const std::string& policyName, std::vector<ConsentReceipt>& found,
                            std::vector<long long>* ids = nullptr) CONSENTRY_REQUIRES(core.d->mutex);

    StoreCore& core;
};

}  // namespace consentry::sqlitestore

#endif
