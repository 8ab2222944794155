// StoreCore: the SQLite store's working parts behind SqliteConfigurationManager,
// which forwards to it. Not installed. Its jobs live in files of their own:
// the connection and the file's identity (StoreConnection.cpp), the schema
// and its migrations (StoreSchema.cpp), values and the read cache with the
// commit counter (StoreValues.cpp), the receipt ledger (StoreReceipts.cpp)
// and the watchers (StoreWatchers.cpp). Operations return a Status; the
// parts of one note why it failed in the operation's own FailureNote.
#ifndef CONSENTRY_SQLITESTORE_STORECORE_H
#define CONSENTRY_SQLITESTORE_STORECORE_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FolderWatch.h"
#include "MerkleProofs.h"
#include "StoreParts.h"
#include "TreeTiles.h"
#include "consentry/engine/ConsentReceipt.h"
#include "consentry/engine/DecisionStore.h"
#include "consentry/sqlitestore/SqliteConfigurationManager.h"

struct sqlite3_stmt;

namespace consentry::sqlitestore {

using consentry::engine::ConsentReceipt;
using consentry::engine::Status;
using consentry::engine::StoredValue;

// The receipts a walk reads: identifiers after `after` up to `upTo`, `most`
// of them (-1: all).
struct ReceiptRange {
    long long after = 0;
    long long upTo = std::numeric_limits<long long>::max();
    long long most = -1;
};

// Why the operation under way on this thread failed, as its parts note it
// (noteError(), noteFailure()): each operation of a store keeps a note of
// its own while it runs, the innermost one taking what is noted, so that
// no other operation and no other store reads it.
class FailureNote {
public:
    FailureNote();
    ~FailureNote();
    FailureNote(const FailureNote&) = delete;
    FailureNote& operator=(const FailureNote&) = delete;

    // Into the innermost note of the calling thread; nowhere when none.
    static void note(std::string why);
    const std::string& why() const { return text; }

private:
    FailureNote* const outer;
    std::string text;
};

class StoreCore {
public:
    using Access = SqliteConfigurationManager::Access;
    using InMemory = SqliteConfigurationManager::InMemory;
    using ChangeHandler = SqliteConfigurationManager::ChangeHandler;

    // The schema this code writes; `PRAGMA user_version` of its databases.
    // Opening an older one for writing brings it up to this version.
    static constexpr int schemaVersion = SqliteConfigurationManager::schemaVersion;
    static constexpr std::chrono::milliseconds defaultBusyTimeout = SqliteConfigurationManager::defaultBusyTimeout;

    // Where chaining an older store's receipts stands: the last row read,
    // and the hash the next one is chained to.
    struct ChainPosition {
        long long lastId = 0;
        std::string previousHash = std::string(64, '0');
    };

    // Throws StoreError, with the path and the reason, when the file cannot
    // be opened as this store (see above), or cannot be written when opened
    // ReadWrite.
    StoreCore(const std::string& path, Access access, std::chrono::milliseconds busyTimeout = defaultBusyTimeout);
    // A private store in memory, readable and writable, that ends with the
    // object: for tests, and for showing decisions kept elsewhere.
    explicit StoreCore(InMemory);
    ~StoreCore();
    // Runs `work` (a registration in the person's list) on a thread of its
    // own, after the one before; the store's end waits for it.
    void register_(std::function<void()> work);
    void finishRegistering();
    StoreCore(const StoreCore&) = delete;
    StoreCore& operator=(const StoreCore&) = delete;

    // Ok once committed; WriteFailed (read-only store, full disk, busy past
    // the timeout), saying why.
    Status setValue(const std::string& key, const std::string& value, int flags);
    // Ok with the stored bytes; NotFound when the key is not held;
    // ReadFailed, saying why. With the file locked past the busy
    // timeout, a key read or written here before answers as it last did.
    Status getValue(const std::string& key, std::string& value, int flags);

    // getValue() with what is kept beside the value; as fast.
    Status getStoredValue(const std::string& key, StoredValue& stored);
    // getStoredValue() that waits for no lock.
    Status getStoredValueNow(const std::string& key, StoredValue& stored);
    // getValue() with when the value was written, and nothing else to copy.
    Status getValueSetAt(const std::string& key, std::string& value, std::int64_t& setAtMilliseconds);
    // setValue() of a person's answer to the consent text `textSha256`.
    Status setStoredValue(const std::string& key, const std::string& value, const std::string& textSha256);

    // Removes exactly `key`: Ok once it is gone (or was never there).
    Status removeValue(const std::string& key);
    // Writes all pairs in one transaction: all are committed, or none.
    Status setValues(const std::vector<std::pair<std::string, std::string>>& values);
    // Every key that starts with `prefix`, in byte order, with its value.
    Status valuesWithPrefix(const std::string& prefix, std::vector<std::pair<std::string, std::string>>& values,
                            bool mayWait = true);
    // Hands each key under `prefix`, in byte order, with what is kept beside
    // it, to `visit` until it returns false; in one read transaction.
    using StoredValueVisitor = std::function<bool(const std::string& key, const StoredValue& stored)>;
    Status walkValues(const std::string& prefix, const StoredValueVisitor& visit);

    // The receipts' table and the consent texts (see ConsentReceipts.h).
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

    // A key under the watched prefix changed: `value` is its new value, or
    // none when it was removed.
    // Calls `handler` for every key starting with `prefix` whose value
    // changes from what it is now, by this object, by another in this
    // process or by another process; on a thread of the store's, one call
    // at a time, soon after the commit (a key changed twice in quick
    // succession may be told once, with its latest value). Returns an
    // identifier for removeWatcher(), or 0 when the store cannot be read
    // now (saying why).
    std::uint64_t addWatcher(const std::string& prefix, ChangeHandler handler);
    // Once it returns, the handler is not running (unless it is the caller)
    // and will not be called again.
    void removeWatcher(std::uint64_t identifier);

    // True when this object created the database file and its schema.
    bool createdDatabase() const;
    // True for a file opened for writing (not a store in memory).
    bool writable() const;
    // Why this store, opened read-only, is not the person's own, or "".
    // Set as it opens; read right after.
    const std::string& untrusted() const;
    // The file's path; empty for a store in memory.
    const std::string& path() const;

private:
    void open(Access access) CONSENTRY_REQUIRES(d->mutex);
    // What a read answers from memory, if it can: 0 or 1, or none.
    std::optional<int> rememberedValue(const std::string& key, std::string& value, std::int64_t* setAt,
                                       std::string* textSha256) const;
    // Every read of a value: `setAt` and `textSha256` are filled in as well
    // when given.
    // `mayWait` false: no wait for a lock another thread or process holds;
    // what was last committed here, or 2, instead.
    int readValue(const std::string& key, std::string& value, std::int64_t* setAt, std::string* textSha256,
                  bool mayWait = true);
    // Notices, at most once a second unless `now`, a file that was removed,
    // replaced, truncated or written by another program, and opens the file
    // again when it must. The turn is held.
    void freshenLocked(bool now) CONSENTRY_REQUIRES(d->mutex);
    void reopenLocked() CONSENTRY_REQUIRES(d->mutex);
    // After a commit that changed settings: tells readers everywhere, and
    // this object's watchers.
    void committedLocked() CONSENTRY_REQUIRES(d->mutex);
    // The cause of a failure of the connection, named when it is one of the
    // states the store knows.
    std::string causeOfFailure(const std::string& sqliteMessage) const CONSENTRY_REQUIRES(d->mutex);
    // The watchers' thread, its scan of what changed, and its end.
    // The watch thread, woken: scans when anything may have changed.
    void woken(const consentry::common::FolderWatch::Wakeup& wakeup);
    void scanForChanges();
    // Tells one watcher what changed since it was last told: false when the
    // store could not be read (tried again at the next look).
    bool tellWatcher(std::uint64_t identifier);
    void tellWatchers();
    void stopWatching();
    std::string shownPath() const;
    void openExisting(Access access) CONSENTRY_REQUIRES(d->mutex);
    // Before a read: what to answer at once, if anything. `whenEmpty` when
    // nothing is stored; 2, with the reason noted, when a file that appeared
    // for a reader opened before it is not this store (a reader opened
    // before the file held a store opens it once it does).
    std::optional<int> nothingToReadLocked(int whenEmpty) CONSENTRY_REQUIRES(d->mutex);
    // Before each page of a walk read a page at a time: for the first, what
    // nothingToReadLocked(0) says, the file's opening noted in `openings`;
    // for a later one, 2 (with the reason) when the file was replaced since.
    std::optional<int> pageStartLocked(bool first, std::uint64_t& openings) CONSENTRY_REQUIRES(d->mutex);
    void upgradeSchema() CONSENTRY_REQUIRES(d->mutex);
    // Fills in what schema 3 adds for the receipts of an older store after
    // `position`, `most` of them (-1: all), and chains them; within a write
    // transaction of upgradeSchema()'s. `read`: how many rows it read.
    bool chainOlderReceipts(std::string& message, ChainPosition& position, long long most, long long& read)
        CONSENTRY_REQUIRES(d->mutex);
    // The newest record of the chain, receipt or use: its hash (the chain's
    // start for none) and its number (0). In a transaction the caller holds.
    bool chainHeadLocked(std::string& recordHash, long long& number) CONSENTRY_REQUIRES(d->mutex);
    // A page of the uses after `after` (of `policyName` and the prunings,
    // or all when empty), at most `most`, with their numbers.
    // `withPruned`: pruned uses too (only the whole chain's walks want them).
    bool readUsesLocked(const std::string& policyName, long long after, long long upTo, long long most,
                        std::vector<std::pair<consentry::engine::ConsentUse, long long>>& page, bool withPruned = false)
        CONSENTRY_REQUIRES(d->mutex);
    // The tree's row (TreeTiles.h).
    using TreeState = tree::State;
    bool treeStateLocked(TreeState& state) CONSENTRY_REQUIRES(d->mutex);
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
        CONSENTRY_REQUIRES(d->mutex);
    // Appends the leaf of record `number`, whose canonical encoding is
    // `canonical`, in the record's own transaction.
    bool appendLeafLocked(long long number, const std::string& canonical) CONSENTRY_REQUIRES(d->mutex);
    // The tree's tables and the uses' column for pruned content, each made
    // when not there yet.
    bool treeColumnsLocked(std::string& message) CONSENTRY_REQUIRES(d->mutex);
    // Gives the next `most` records without a leaf theirs, in the chain's
    // order (an older store's, as it is brought up). `leafed`: how many.
    bool leafOlderRecordsLocked(long long most, long long& leafed, std::string& message) CONSENTRY_REQUIRES(d->mutex);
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
                         long long& through) CONSENTRY_REQUIRES(d->mutex);
    // Drops the uses dated before `keepFrom`, with their pruning record,
    // when the oldest is dated before `pruneWhenBefore` (milliseconds).
    // Its record is dated `dated` (milliseconds), or now when negative.
    bool pruneUsesLocked(std::int64_t keepFrom, std::int64_t pruneWhenBefore, std::int64_t dated, std::string& head,
                         long long& next) CONSENTRY_REQUIRES(d->mutex);
    // The bytes `sql` selects for `key` (?1), from a store of schema
    // `sinceVersion` or later: 0 found, 1 none, 2 failed.
    int keptBytes(const char* sql, const std::string& key, int sinceVersion, std::string& bytes);
    // The two halves of appendReceipt(), in a transaction the caller holds.
    bool appendReceiptLocked(ConsentReceipt& receipt, const std::string* text, const std::string* labels)
        CONSENTRY_REQUIRES(d->mutex);
    // With `ids`, also each receipt's row identifier.
    // Whether the store has a receipts table yet (false: reading failed).
    bool receiptsTableLocked(bool& exists) CONSENTRY_REQUIRES(d->mutex);
    // The SELECT of the receipts' columns for this store's schema, then `rest`.
    std::string receiptSelectLocked(const char* rest) const CONSENTRY_REQUIRES(d->mutex);
    // `newestOfEachPolicy`: only the newest receipt of each policy (the
    // range is not used then).
    // With `receiptId`, only the receipt of that identifier.
    bool visitReceiptsLocked(const std::string& policyName, const ReceiptVisitor& visit,
                             bool newestOfEachPolicy = false, const ReceiptRange& range = ReceiptRange(),
                             const std::string* receiptId = nullptr) CONSENTRY_REQUIRES(d->mutex);
    bool readTextsLocked(std::vector<std::pair<std::string, std::string>>& texts) CONSENTRY_REQUIRES(d->mutex);
    bool readReceiptsLocked(const std::string& policyName, std::vector<ConsentReceipt>& found,
                            std::vector<long long>* ids = nullptr) CONSENTRY_REQUIRES(d->mutex);
    bool readValuesLocked(const std::string& prefix, std::vector<std::pair<std::string, std::string>>& values)
        CONSENTRY_REQUIRES(d->mutex);
    // Runs `work` in a transaction ("BEGIN IMMEDIATE" to write, "BEGIN" to
    // read); commits when it returns true, else rolls back. The mutex is held.
    bool inTransactionLocked(const char* begin, const std::function<bool()>& work, const char* failure)
        CONSENTRY_REQUIRES(d->mutex);
    [[noreturn]] void fail(const std::string& what) const;
    // Refuses (for a writer) or notes (for a reader) a store that is not the
    // person's own, and makes the person's own private again.
    void judgeOwnership(Access access) CONSENTRY_REQUIRES(d->mutex);
    // The reason of the last failed call on the connection, for `operation`.
    void noteError(const std::string& operation) CONSENTRY_REQUIRES(d->mutex);
    // False, with the reason noted, when the store was opened read-only.
    bool writableLocked() CONSENTRY_REQUIRES(d->mutex);
    // One statement of the connection that writes `key` (and `value` when
    // given); the mutex is held. 0, or 1 with `error` set.
    int writeLocked(sqlite3_stmt* statement, const std::string& key, const std::string* value,
                    const std::string& textSha256 = std::string()) CONSENTRY_REQUIRES(d->mutex);
    // Fills in what schema 4 adds for the values of an older store; within
    // upgradeSchema()'s transaction.
    bool dateOlderValues(std::string& message) CONSENTRY_REQUIRES(d->mutex);

    // Remembers a value once the connection has committed or read it.
    void rememberLocked(const std::string& key, const StoredValue* stored) CONSENTRY_REQUIRES(d->mutex);
    // Notes why the operation under way failed (FailureNote).
    void noteFailure(std::string text) { FailureNote::note(std::move(text)); }
    // Runs an operation's `work`, whose result is 0 or a failure code (1: not
    // held, or not written; 2: not read; 3: changed meanwhile; 4: refused),
    // and says what it came to: `failure` for 1 and what was noted meanwhile.
    template <typename Work>
    static Status noted(Status::Code failure, Work&& work)
    {
        FailureNote note;
        return statusOf(work(), failure, note.why());
    }
    static Status statusOf(int result, Status::Code failure, const std::string& why);

    // Everything the store keeps (StoreParts.h).
    std::unique_ptr<CoreState> d;
};

}  // namespace consentry::sqlitestore

#endif
