// SqliteConfigurationManager: a durable configuration store in one SQLite
// database file, shared by threads and by processes.
//
// Keys and values are byte strings, kept as BLOBs: any bytes in (NUL
// included), the same bytes out, and "Policies/x", "Policies//x" and
// "Policies/x/" are three keys. A setValue() that returned 0 is committed
// with a synchronous rollback journal: it survives the process being killed
// at any instant and a power cut, and the next read on any thread or in any
// process sees it. A process killed mid-write leaves a journal that the next
// writer rolls back as it opens; locks die with their process, so nothing
// stalls.
//
// Processes that meet on the file wait on SQLite's busy handler, at most
// the busy timeout (10 s unless the constructor is given another); an
// operation still blocked after that fails (WriteFailed or ReadFailed). A read waits at most
// that long in all, its turn at the connection included, whatever other
// threads wait too; and a read of a key that this store has read or written
// before answers its last committed value when the lock cannot be had in
// time, so that a busy file never reads as an undecided policy.
//
// Opening never changes a file it does not recognise: a path that is not a
// regular file, a file that is not a database, a database of another
// application, one of a newer schema, or (for a writer, which checks the
// whole file when it opens) a corrupt one make open() fail, saying why,
// and stay as they were. A missing file is created (with its
// schema) only when opened ReadWrite, readable and writable by its owner
// alone (0600). Opened ReadOnly, the store never writes to the file, not
// even to recover from a writer that was killed mid-write (the next writer
// does); a missing file reads as an empty store until another process
// creates it. A path is a file's path, never an SQLite URI nor SQLite's
// name for memory: a private store in memory has its own constructor.
//
// Reads are answered from memory while the file is unchanged: every commit
// through this store, in any process of the file's owner, counts in memory
// those processes share, so the next read anywhere sees it once the write
// has returned, without a system call on the way. A write made by another
// program, or by a process that cannot share that memory (another user, a
// sandbox with its own), and a file removed, replaced or truncated are
// noticed within a second. A read that cannot use memory goes to the file.
//
// Watchers (addWatcher()) are told of every key under their prefix that
// changes, here or in another process, within a fraction of a second.
//
// The same database keeps the consent receipts: the store's ledger() (a
// SqliteLedger) is the engine's ReceiptLedger (see
// consentry/engine/ConsentReceipts.h), and the store its DecisionStore.
//
// The store implements the host's ConfigurationManager and needs nothing
// else of the host: it works behind any host's accessors.
//
// Thread safety: every operation may be called from any thread at once;
// reads answered from memory run side by side, and one connection serves the
// rest in turn.
#ifndef CONSENTRY_SQLITESTORE_SQLITECONFIGURATIONMANAGER_H
#define CONSENTRY_SQLITESTORE_SQLITECONFIGURATIONMANAGER_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ConfigurationManager.h"
#include "consentry/engine/DecisionStore.h"
#include "consentry/engine/ReceiptIndex.h"
#include "consentry/engine/ReceiptLedger.h"
#include "consentry/sqlitestore/SqliteStoreExport.h"

namespace consentry::sqlitestore {

class StoreCore;
class SqliteLedger;

// What the deprecated constructor throws where open() says why.
class CONSENTRY_SQLITESTORE_EXPORT StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The store's consent receipts, uses and the tree over them, in its
// database: the engine's ReceiptLedger, RecordTree and ReceiptIndex
// (consentry/engine/ReceiptLedger.h). Reached through
// SqliteConfigurationManager::ledger(); it lives as long as the store.
class CONSENTRY_SQLITESTORE_EXPORT SqliteLedger : public consentry::engine::ReceiptLedger,
                                                  public consentry::engine::RecordTree,
                                                  public consentry::engine::ReceiptIndex {
public:
    using ConsentReceipt = consentry::engine::ConsentReceipt;
    using Status = consentry::engine::Status;

    ~SqliteLedger() override;
    SqliteLedger(const SqliteLedger&) = delete;
    SqliteLedger& operator=(const SqliteLedger&) = delete;

    // Each append is chained in the same write transaction as the append so that two processes
    // cannot fork the chain. A store of an older schema, opened read-only,
    // shows its receipts with what they kept.
    Status appendReceipt(ConsentReceipt& receipt, const std::string* text, const std::string* labels) override;
    // Appends each receipt (with `text` as the consent text of those that
    // name it), chained and given its leaf as appendReceipt() does, all in
    // one transaction: for bringing a history in, or making a large store
    // to measure, without a disk's wait for each.
    Status appendReceipts(std::vector<ConsentReceipt>& receipts, const std::string* text);
    Status removeValueWithReceipt(const std::string& key, ConsentReceipt& receipt) override;
    Status removeValueSetAtWithReceipt(const std::string& key, std::int64_t setAtMilliseconds,
                                       ConsentReceipt& receipt) override;
    Status readReceipts(const std::string& policyName, std::vector<ConsentReceipt>& found) override;
    Status readReceiptsAndTexts(std::vector<ConsentReceipt>& found,
                                std::vector<std::pair<std::string, std::string>>& texts) override;
    Status readConsentText(const std::string& sha256, std::string& bytes) override;
    Status readNumbering(std::int64_t& issued, std::int64_t& newest) override;
    Status readHead(std::string& recordHash, std::size_t& receipts) override;
    // A store opened for writing lists `application` with its file in the
    // person's registry (ApplicationRegistry), so that their tools find it,
    // on a thread of its own: the caller never waits for the registry's lock
    // (another process's, for seconds when many start at once); the store's
    // end waits for it. A failure is logged, and changes nothing else.
    // CONSENTRY_REGISTRY=off
    // in the environment leaves the registry alone (for stores nobody uses,
    // such as a benchmark's).
    void noteApplication(const std::string& application) override;
    // In one transaction.
    Status removeValuesWithReceipts(std::vector<std::pair<std::string, ConsentReceipt>>& withdrawals) override;
    // The uses, chained among the receipts in the same write transaction.
    // A use takes the next place in the chain's numbering, so receipts and
    // uses number one chain; a use a pruning drops keeps its place and its
    // leaf, with only what its hash covers (a use of record version 1 is
    // kept whole). Only a time as recordTime() writes it, and the bases of
    // useBases, are taken (Invalid, nothing written).
    Status appendUses(std::vector<std::pair<consentry::engine::ConsentUse, std::optional<std::string>>>& uses,
                      const std::string& keepFrom, const std::string& pruneWhenBefore) override;
    // A page at a time, as walkReceipts() reads.
    Status walkUses(const std::string& policyName, const UseVisitor& visit) override;
    Status walkChain(std::vector<std::pair<std::string, std::string>>& texts,
                     std::vector<std::pair<std::string, std::string>>& payloads, const ChainVisitor& visit) override;
    Status readPayload(const std::string& sha256, std::string& bytes) override;
    // The tree over the records, kept in the same database as tiles of 256
    // hashes (about 33 bytes a record), a leaf appended in each record's own
    // write transaction. A store of an older schema, opened read-only, keeps
    // none yet: tree() is still this object, and its calls answer Invalid.
    consentry::engine::RecordTree* tree() override;
    Status readTreeHead(std::uint64_t& size, std::string& root) override;
    Status readLeaves(std::uint64_t from, std::uint64_t count, std::vector<std::string>& hashes) override;
    Status inclusionProof(std::uint64_t index, std::uint64_t size, std::vector<std::string>& proof) override;
    Status consistencyProof(std::uint64_t size1, std::uint64_t size2, std::vector<std::string>& proof) override;
    Status receiptLeaf(const std::string& receiptId, std::uint64_t& index, std::string& canonical) override;
    // A page at a time, each in a short read transaction of its own, and
    // handed over once the store is let go: `visit` may take its time (a
    // pager), and may call the store, without holding off any writer. The
    // walk covers the receipts there when it began (with their texts).
    Status walkReceipts(const std::string& policyName, const ReceiptVisitor& visit) override;
    // Through the policy index (or the receipts' numbering): `most` rows
    // read at any length of history.
    Status readNewestReceipts(const std::string& policyName, std::size_t most,
                              std::vector<consentry::engine::ConsentReceipt>& found) override;
    Status walkReceiptsAndTexts(std::vector<std::pair<std::string, std::string>>& texts,
                                const ReceiptVisitor& visit) override;
    // What a check of the decisions against their receipts needs, in
    // memory bounded by a page: each value under `prefix`, in key order,
    // with its policy's receipts, to `eachDecided`; then the newest receipt
    // of every policy, with the value its key holds (none when none), to
    // `eachNewest`. Read a page at a time, each decision with its receipts
    // in one read transaction (a decision committed with its receipt by
    // another process is seen with it, or not at all), and handed over once
    // the store is let go.
    using PolicyReceiptsVisitor = std::function<void(const std::string& policyName, const std::string& value,
                                                     const std::vector<ConsentReceipt>& receipts)>;
    using NewestReceiptVisitor =
        std::function<void(const ConsentReceipt& newest, const std::optional<std::string>& held)>;
    Status readForReceiptCheck(const std::string& prefix, const PolicyReceiptsVisitor& eachDecided,
                               const NewestReceiptVisitor& eachNewest);

private:
    friend class SqliteConfigurationManager;
    CONSENTRY_SQLITESTORE_NO_EXPORT explicit SqliteLedger(StoreCore& core);

    StoreCore* const d;
};

class CONSENTRY_SQLITESTORE_EXPORT SqliteConfigurationManager : public ConfigurationManager,
                                                                public consentry::engine::DecisionStore {
public:
    using ConsentReceipt = consentry::engine::ConsentReceipt;
    using Status = consentry::engine::Status;
    using StoredValue = consentry::engine::StoredValue;

    enum class Access { ReadOnly, ReadWrite };

    // The schema this code writes; `PRAGMA user_version` of its databases.
    // Opening an older one for writing brings it up to this version.
    static constexpr int schemaVersion = 8;
    static constexpr std::chrono::milliseconds defaultBusyTimeout{10000};

    // Opens the store at `path`: null, with `status` saying why (ReadFailed
    // for a reader, WriteFailed for a writer; the message names the path and
    // the reason), when the file cannot be opened as this store (see above),
    // or cannot be written when opened ReadWrite.
    //
    // What is stored decides for the person, so a store must be the
    // person's own: owned by the effective uid (or root), reached through
    // folders that only they or root can change (a sticky folder such as
    // /tmp may be passed on the way, not hold the store: others could plant
    // its journal there). A writer refuses any other (WriteFailed, naming
    // the file, its owner and the rule); a writer that finds the person's
    // own file open to group or others makes it 0600 again and logs it. A
    // reader opens it all the same and returns it with Untrusted, saying
    // why: what it shows may not be the person's.
    static std::unique_ptr<SqliteConfigurationManager> open(const std::string& path, Access access, Status& status,
                                                            std::chrono::milliseconds busyTimeout = defaultBusyTimeout);
    // open() that throws StoreError where open() says why: kept for this
    // release only. A member store is a std::unique_ptr that open() fills.
    [[deprecated("use SqliteConfigurationManager::open(), which says why in a Status")]] SqliteConfigurationManager(
        const std::string& path, Access access, std::chrono::milliseconds busyTimeout = defaultBusyTimeout);
    // A private store in memory, readable and writable, that ends with the
    // object: for tests, and for showing decisions kept elsewhere.
    struct InMemory {};
    explicit SqliteConfigurationManager(InMemory);
    ~SqliteConfigurationManager() override;
    SqliteConfigurationManager(const SqliteConfigurationManager&) = delete;
    SqliteConfigurationManager& operator=(const SqliteConfigurationManager&) = delete;

    // The host's seam. setValue(): 0 once committed; 1 when the write failed
    // (read-only store, full disk, busy past the timeout). getValue(): 0 with
    // the stored bytes; 1 when the key is not held; 2 when it could not be
    // read. With the file locked past the busy timeout, a key read or
    // written here before answers as it last did. writeValue() and
    // readValue() are the same with the reason of a failure.
    int setValue(const std::string& key, const std::string& value, int flags) override;
    int getValue(const std::string& key, std::string& value, int flags) override;

    // The engine's DecisionStore (see there): as fast as getValue().
    Status readValue(const std::string& key, std::string& value) override;
    Status readStoredValue(const std::string& key, StoredValue& stored) override;
    Status readStoredValueNow(const std::string& key, StoredValue& stored) override;
    Status readValueSetAt(const std::string& key, std::string& value, std::int64_t& setAtMilliseconds) override;
    Status writeValue(const std::string& key, const std::string& value, const std::string& textSha256) override;
    Status readPrefix(const std::string& prefix, std::vector<std::pair<std::string, std::string>>& values) override;
    Status readPrefixNow(const std::string& prefix, std::vector<std::pair<std::string, std::string>>& values) override;
    // A page at a time, as walkReceipts() reads; each value as it stands
    // when its page is read.
    Status walkPrefix(const std::string& prefix, const StoredValueVisitor& visit) override;

    // Removes exactly `key`; Ok once it is gone (or was never there).
    Status removeValue(const std::string& key);
    // Writes all pairs in one transaction: all are committed, or none.
    Status writeValues(const std::vector<std::pair<std::string, std::string>>& values);

    // The consent receipts, uses and their tree, in the same database: the
    // engine's ReceiptLedger (see SqliteLedger), as long as the store lives.
    SqliteLedger& ledger();

    // Calls `handler` for every key starting with `prefix` whose value
    // changes from what it is now, by this object, by another in this
    // process or by another process; on a thread of the store's, one call
    // at a time, soon after the commit (a key changed twice in quick
    // succession may be told once, with its latest value). Returns an
    // identifier for removeWatcher(), or 0 when the store cannot be read
    // now. Once removeWatcher() returns, the handler is not running (unless
    // it is the caller) and will not be called again. The store numbers its
    // changes, so a watcher reads only what changed, whatever the number of
    // values; when the file itself is replaced, every value of the new file
    // is told (a key only the old file held is not).
    std::uint64_t addWatcher(const std::string& prefix, ChangeHandler handler) override;
    void removeWatcher(std::uint64_t identifier) override;

    // True when this object created the database file and its schema.
    bool createdDatabase() const;
    // The file's path; empty for a store in memory.
    const std::string& path() const;

private:
    CONSENTRY_SQLITESTORE_NO_EXPORT explicit SqliteConfigurationManager(std::unique_ptr<StoreCore> core);

    std::unique_ptr<StoreCore> d;
    std::unique_ptr<SqliteLedger> receipts;
};

}  // namespace consentry::sqlitestore

#endif
