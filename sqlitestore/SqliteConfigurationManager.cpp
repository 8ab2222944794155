/*
 * Puts a key/value store and a ledger of receipts, uses and proofs in front of one StoreCore. The
 * manager owns that core and hands its own calls straight to it; the ledger keeps a plain pointer
 * to the same core and goes through the core's ledger() for its records. Results come back as the
 * core's Status, except in setValue() and getValue(), which reduce it to an int. A manager comes
 * from a constructor, which lets StoreError out, or from open(), which turns it into a Status;
 * ledger() then gives access to the receipts.
 */
#include "consentry/sqlitestore/SqliteConfigurationManager.h"

#include <climits>
#include <cstdlib>

#include "Logger.h"
#include "StoreLedger.h"
#include "consentry/engine/ApplicationRegistry.h"

namespace consentry::sqlitestore {

namespace {

using Code = Status::Code;

}  // namespace

// The other constructors end here. The ledger is built from *d, not from core, which the move has
// already emptied, so the class must declare d before receipts: members are initialised in
// declaration order. The core must not be null, since *d is taken at once.
SqliteConfigurationManager::SqliteConfigurationManager(std::unique_ptr<StoreCore> core)
    : d(std::move(core)), receipts(new SqliteLedger(*d))
{}

// A StoreError thrown while the core is made leaves through this constructor; callers that want a
// Status use open().
SqliteConfigurationManager::SqliteConfigurationManager(const std::string& path, Access access,
                                                       std::chrono::milliseconds busyTimeout)
    : SqliteConfigurationManager(std::make_unique<StoreCore>(path, access, busyTimeout))
{}

// Check both results: null always comes with a failure status, but a manager can also come back
// with a status that is not ok. That is the Untrusted case, where the store did open and the
// status carries the core's reason.
std::unique_ptr<SqliteConfigurationManager> SqliteConfigurationManager::open(const std::string& path, Access access,
                                                                             Status& status,
                                                                             std::chrono::milliseconds busyTimeout)
{
    std::unique_ptr<StoreCore> core;
    // Only StoreError becomes a Status; another exception, such as std::bad_alloc, still reaches
    // the caller.
    try {
        core = std::make_unique<StoreCore>(path, access, busyTimeout);
    } catch (const StoreError& problem) {
        // The code follows what the caller wanted to do: the same unusable file gives ReadFailed
        // when opened ReadOnly and WriteFailed when opened ReadWrite.
        status = Status(access == Access::ReadOnly ? Code::ReadFailed : Code::WriteFailed, problem.what());
        return nullptr;
    }
    // Has to come before the return, which moves the core away and leaves the local pointer null.
    status = core->untrusted().empty() ? Status() : Status(Code::Untrusted, core->untrusted());
    return std::unique_ptr<SqliteConfigurationManager>(new SqliteConfigurationManager(std::move(core)));
}

// The tag argument alone picks this overload; there is no path, access mode or timeout to give.
SqliteConfigurationManager::SqliteConfigurationManager(InMemory memory)
    : SqliteConfigurationManager(std::make_unique<StoreCore>(memory))
{}

SqliteConfigurationManager::~SqliteConfigurationManager() = default;

// The ledger belongs to the manager, so the reference must not be kept past the manager's life.
SqliteLedger& SqliteConfigurationManager::ledger()
{
    return *receipts;
}

// Borrows the core without owning it; the core has to outlive the ledger.
SqliteLedger::SqliteLedger(StoreCore& core) : d(&core) {}

SqliteLedger::~SqliteLedger() = default;

// Any failure becomes 1 and its reason is dropped here; writeValue() returns the whole Status.
int SqliteConfigurationManager::setValue(const std::string& key, const std::string& value, int flags)
{
    return d->setValue(key, value, flags).ok() ? 0 : 1;
}

// Keeps an absent key apart from a store that failed: NotFound gives 1, while any other failure,
// ReadFailed for instance, gives 2. A caller that treats both as "no value" would take an
// unreadable store for an empty one.
int SqliteConfigurationManager::getValue(const std::string& key, std::string& value, int flags)
{
    const Status read = d->getValue(key, value, flags);
    return read.ok() ? 0 : read.code() == Code::NotFound ? 1 : 2;
}

Status SqliteConfigurationManager::readValue(const std::string& key, std::string& value)
{
    return d->getValue(key, value, 0);
}

Status SqliteConfigurationManager::readStoredValue(const std::string& key, StoredValue& stored)
{
    return d->getStoredValue(key, stored);
}

Status SqliteConfigurationManager::readStoredValueNow(const std::string& key, StoredValue& stored)
{
    return d->getStoredValueNow(key, stored);
}

Status SqliteConfigurationManager::readValueSetAt(const std::string& key, std::string& value,
                                                  std::int64_t& setAtMilliseconds)
{
    return d->getValueSetAt(key, value, setAtMilliseconds);
}

Status SqliteConfigurationManager::writeValue(const std::string& key, const std::string& value,
                                              const std::string& textSha256)
{
    return d->setStoredValue(key, value, textSha256);
}

Status SqliteConfigurationManager::readPrefix(const std::string& prefix,
                                              std::vector<std::pair<std::string, std::string>>& values)
{
    return d->valuesWithPrefix(prefix, values);
}

Status SqliteConfigurationManager::readPrefixNow(const std::string& prefix,
                                                 std::vector<std::pair<std::string, std::string>>& values)
{
    return d->valuesWithPrefix(prefix, values, false);
}

// Values go to the visitor instead of into a vector of the caller's, as readPrefix() does it.
Status SqliteConfigurationManager::walkPrefix(const std::string& prefix, const StoredValueVisitor& visit)
{
    return d->walkValues(prefix, visit);
}

Status SqliteConfigurationManager::removeValue(const std::string& key)
{
    return d->removeValue(key);
}

Status SqliteConfigurationManager::writeValues(const std::vector<std::pair<std::string, std::string>>& values)
{
    return d->setValues(values);
}

// The ledger is its own record tree, so the pointer is never null, lives as long as the ledger and
// must not be deleted.
consentry::engine::RecordTree* SqliteLedger::tree()
{
    return this;
}

Status SqliteLedger::readTreeHead(std::uint64_t& size, std::string& root)
{
    return d->ledger().treeHead(size, root);
}

Status SqliteLedger::readLeaves(std::uint64_t from, std::uint64_t count, std::vector<std::string>& hashes)
{
    return d->ledger().treeLeaves(from, count, hashes);
}

// Shares treeProof() with consistencyProof(); only the flag tells them apart. inclusionProof(3, 8)
// asks for treeProof(3, 8, false), consistencyProof(3, 8) for treeProof(3, 8, true). Both take two
// integers, so a wrong flag would still compile.
Status SqliteLedger::inclusionProof(std::uint64_t index, std::uint64_t size, std::vector<std::string>& proof)
{
    return d->ledger().treeProof(index, size, false, proof);
}

Status SqliteLedger::consistencyProof(std::uint64_t size1, std::uint64_t size2, std::vector<std::string>& proof)
{
    return d->ledger().treeProof(size1, size2, true, proof);
}

Status SqliteLedger::receiptLeaf(const std::string& receiptId, std::uint64_t& index, std::string& canonical)
{
    return d->ledger().receiptLeaf(receiptId, index, canonical);
}

Status SqliteLedger::appendReceipt(ConsentReceipt& receipt, const std::string* text, const std::string* labels)
{
    return d->ledger().appendReceipt(receipt, text, labels);
}

Status SqliteLedger::appendReceipts(std::vector<ConsentReceipt>& receipts, const std::string* text)
{
    return d->ledger().appendReceipts(receipts, text);
}

Status SqliteLedger::removeValuesWithReceipts(std::vector<std::pair<std::string, ConsentReceipt>>& withdrawals)
{
    return d->ledger().removeValuesWithReceipts(withdrawals);
}

Status SqliteLedger::removeValueWithReceipt(const std::string& key, ConsentReceipt& receipt)
{
    return d->ledger().removeValueWithReceipt(key, receipt);
}

Status SqliteLedger::removeValueSetAtWithReceipt(const std::string& key, std::int64_t setAtMilliseconds,
                                                 ConsentReceipt& receipt)
{
    return d->ledger().removeValueSetAtWithReceipt(key, setAtMilliseconds, receipt);
}

Status SqliteLedger::readReceipts(const std::string& policyName, std::vector<ConsentReceipt>& found)
{
    return d->ledger().receipts(policyName, found);
}

Status SqliteLedger::readReceiptsAndTexts(std::vector<ConsentReceipt>& found,
                                          std::vector<std::pair<std::string, std::string>>& texts)
{
    return d->ledger().receiptsAndTexts(found, texts);
}

Status SqliteLedger::readConsentText(const std::string& sha256, std::string& bytes)
{
    return d->ledger().consentText(sha256, bytes);
}

Status SqliteLedger::readNumbering(std::int64_t& issued, std::int64_t& newest)
{
    return d->ledger().receiptNumbering(issued, newest);
}

// The lambda fits the caller's visitor to the core's, dropping the second argument and passing the
// visitor's answer back. It holds visit by reference, so it is good only during this call.
Status SqliteLedger::walkReceipts(const std::string& policyName, const ReceiptVisitor& visit)
{
    return d->ledger().walkReceipts(policyName, nullptr,
                                    [&](ConsentReceipt& receipt, long long) { return visit(receipt); });
}

Status SqliteLedger::readNewestReceipts(const std::string& policyName, std::size_t most,
                                        std::vector<ConsentReceipt>& found)
{
    return d->ledger().newestReceipts(policyName, most, found);
}

// The same core walk as walkReceipts(), with the texts passed where that one passes null.
Status SqliteLedger::walkReceiptsAndTexts(std::vector<std::pair<std::string, std::string>>& texts,
                                          const ReceiptVisitor& visit)
{
    return d->ledger().walkReceipts("", &texts, [&](ConsentReceipt& receipt, long long) { return visit(receipt); });
}

Status SqliteLedger::appendUses(std::vector<std::pair<consentry::engine::ConsentUse, std::optional<std::string>>>& uses,
                                const std::string& keepFrom, const std::string& pruneWhenBefore)
{
    return d->ledger().appendUses(uses, keepFrom, pruneWhenBefore);
}

Status SqliteLedger::walkUses(const std::string& policyName, const UseVisitor& visit)
{
    return d->ledger().walkUses(policyName, visit);
}

Status SqliteLedger::walkChain(std::vector<std::pair<std::string, std::string>>& texts,
                               std::vector<std::pair<std::string, std::string>>& payloads, const ChainVisitor& visit)
{
    return d->ledger().walkChain(texts, payloads, visit);
}

Status SqliteLedger::readPayload(const std::string& sha256, std::string& bytes)
{
    Status found = d->ledger().payload(sha256, bytes);
    // Only NotFound gets a new message, one that names the hash; success and other failures pass
    // unchanged.
    return found.code() == Code::NotFound ? Status(Code::NotFound, "no payload is kept under " + sha256) : found;
}

Status SqliteLedger::readHead(std::string& recordHash, std::size_t& receipts)
{
    return d->ledger().receiptHead(recordHash, receipts);
}

Status SqliteLedger::readForReceiptCheck(const std::string& prefix, const PolicyReceiptsVisitor& eachDecided,
                                         const NewestReceiptVisitor& eachNewest)
{
    return d->ledger().valuesForCheck(prefix, eachDecided, eachNewest);
}

// Keep the returned number: removeWatcher() takes it to end the watch.
std::uint64_t SqliteConfigurationManager::addWatcher(const std::string& prefix, ChangeHandler handler)
{
    return d->addWatcher(prefix, std::move(handler));
}

void SqliteConfigurationManager::removeWatcher(std::uint64_t identifier)
{
    d->removeWatcher(identifier);
}

// Lists the application with this store's path in the registry. Nothing is returned: a store that
// is not listed is skipped silently, and a failed listing is only logged.
void SqliteLedger::noteApplication(const std::string& application)
{
    // Off for a program that makes stores nobody uses (a benchmark's).
    const char* registry = std::getenv("CONSENTRY_REGISTRY");
    // A store that is not writable is never listed. The null test must come first, as std::string
    // cannot be built from a null pointer. Only the exact value "off" counts: "OFF" or "0" still
    // lists the store.
    if (!d->writable() || (registry != nullptr && std::string(registry) == "off")) {
        return;
    }
    char resolved[PATH_MAX];
    // Makes the path absolute and free of symbolic links, so the entry does not depend on this
    // process's working directory. realpath() needs a buffer of PATH_MAX bytes.
    if (::realpath(d->path().c_str(), resolved) == nullptr) {
        return;  // gone meanwhile: nothing to list
    }
    // Off the caller's thread (a host starting, on its GUI thread, waits for
    // nobody's lock): the store's end waits for it.
    const std::string path = resolved;
    const std::string list = consentry::engine::ApplicationRegistry::defaultPath();
    // Captured by value, because the task may run after this function has returned and its locals
    // are gone.
    d->register_([application, path, list] {
        if (const Status added = consentry::engine::ApplicationRegistry(list).add({application, application, path});
            !added.ok()) {
            Logger::getDefaultInstance()->logError("consentry: " + application +
                                                   " is not listed with its store: " + added.message());
        }
    });
}

bool SqliteConfigurationManager::createdDatabase() const
{
    return d->createdDatabase();
}

const std::string& SqliteConfigurationManager::path() const
{
    return d->path();
}

}  // namespace consentry::sqlitestore
