#include "consentry/sqlitestore/SqliteConfigurationManager.h"

#include <climits>
#include <cstdlib>

#include "Logger.h"
#include "StoreCore.h"
#include "consentry/engine/ApplicationRegistry.h"

namespace consentry::sqlitestore {

namespace {

using Code = Status::Code;

// The store's result codes, with the reason its calling thread noted.
Status statusOf(const StoreCore& core, int result, Code failure)
{
    switch (result) {
        case 0:
            return Status();
        case 1:
            return failure == Code::ReadFailed ? Status(Code::NotFound, std::string())
                                               : Status(failure, core.lastError());
        case 3:
            return Status(Code::Conflict, "the value changed meanwhile: nothing was written");
        case 4:
            return Status(Code::Invalid, core.lastError());
        default:
            return Status(Code::ReadFailed, core.lastError());
    }
}

}  // namespace

SqliteConfigurationManager::SqliteConfigurationManager(const std::string& path, Access access,
                                                       std::chrono::milliseconds busyTimeout)
    : d(std::make_unique<StoreCore>(path, access, busyTimeout))
{}

std::unique_ptr<SqliteConfigurationManager> SqliteConfigurationManager::open(const std::string& path, Access access,
                                                                             Status& status,
                                                                             std::chrono::milliseconds busyTimeout)
{
    try {
        auto store = std::make_unique<SqliteConfigurationManager>(path, access, busyTimeout);
        status = store->d->untrusted().empty() ? Status() : Status(Code::Untrusted, store->d->untrusted());
        return store;
    } catch (const StoreError& problem) {
        status = Status(access == Access::ReadOnly ? Code::ReadFailed : Code::WriteFailed, problem.what());
        return nullptr;
    }
}

SqliteConfigurationManager::SqliteConfigurationManager(InMemory memory) : d(std::make_unique<StoreCore>(memory)) {}

SqliteConfigurationManager::~SqliteConfigurationManager() = default;

int SqliteConfigurationManager::setValue(const std::string& key, const std::string& value, int flags)
{
    return d->setValue(key, value, flags);
}

int SqliteConfigurationManager::getValue(const std::string& key, std::string& value, int flags)
{
    return d->getValue(key, value, flags);
}

Status SqliteConfigurationManager::readValue(const std::string& key, std::string& value)
{
    return statusOf(*d, d->getValue(key, value, 0), Code::ReadFailed);
}

Status SqliteConfigurationManager::readStoredValue(const std::string& key, StoredValue& stored)
{
    return statusOf(*d, d->getStoredValue(key, stored), Code::ReadFailed);
}

Status SqliteConfigurationManager::readStoredValueNow(const std::string& key, StoredValue& stored)
{
    return statusOf(*d, d->getStoredValueNow(key, stored), Code::ReadFailed);
}

Status SqliteConfigurationManager::readValueSetAt(const std::string& key, std::string& value,
                                                  std::int64_t& setAtMilliseconds)
{
    return statusOf(*d, d->getValueSetAt(key, value, setAtMilliseconds), Code::ReadFailed);
}

Status SqliteConfigurationManager::writeValue(const std::string& key, const std::string& value,
                                              const std::string& textSha256)
{
    return statusOf(*d, d->setStoredValue(key, value, textSha256), Code::WriteFailed);
}

Status SqliteConfigurationManager::readPrefix(const std::string& prefix,
                                              std::vector<std::pair<std::string, std::string>>& values)
{
    return statusOf(*d, d->valuesWithPrefix(prefix, values), Code::ReadFailed);
}

Status SqliteConfigurationManager::readPrefixNow(const std::string& prefix,
                                                 std::vector<std::pair<std::string, std::string>>& values)
{
    return statusOf(*d, d->valuesWithPrefix(prefix, values, false), Code::ReadFailed);
}

Status SqliteConfigurationManager::walkPrefix(const std::string& prefix, const StoredValueVisitor& visit)
{
    return statusOf(*d, d->walkValues(prefix, visit), Code::ReadFailed);
}

Status SqliteConfigurationManager::removeValue(const std::string& key)
{
    return statusOf(*d, d->removeValue(key), Code::WriteFailed);
}

Status SqliteConfigurationManager::writeValues(const std::vector<std::pair<std::string, std::string>>& values)
{
    return statusOf(*d, d->setValues(values), Code::WriteFailed);
}

consentry::engine::RecordTree* SqliteConfigurationManager::tree()
{
    return this;
}

Status SqliteConfigurationManager::readTreeHead(std::uint64_t& size, std::string& root)
{
    return statusOf(*d, d->treeHead(size, root), Code::ReadFailed);
}

Status SqliteConfigurationManager::readLeaves(std::uint64_t from, std::uint64_t count, std::vector<std::string>& hashes)
{
    return statusOf(*d, d->treeLeaves(from, count, hashes), Code::ReadFailed);
}

Status SqliteConfigurationManager::inclusionProof(std::uint64_t index, std::uint64_t size,
                                                  std::vector<std::string>& proof)
{
    return statusOf(*d, d->treeProof(index, size, false, proof), Code::ReadFailed);
}

Status SqliteConfigurationManager::consistencyProof(std::uint64_t size1, std::uint64_t size2,
                                                    std::vector<std::string>& proof)
{
    return statusOf(*d, d->treeProof(size1, size2, true, proof), Code::ReadFailed);
}

Status SqliteConfigurationManager::receiptLeaf(const std::string& receiptId, std::uint64_t& index,
                                               std::string& canonical)
{
    return statusOf(*d, d->receiptLeaf(receiptId, index, canonical), Code::ReadFailed);
}

Status SqliteConfigurationManager::appendReceipt(ConsentReceipt& receipt, const std::string* text,
                                                 const std::string* labels)
{
    return statusOf(*d, d->appendReceipt(receipt, text, labels), Code::WriteFailed);
}

Status SqliteConfigurationManager::appendReceipts(std::vector<ConsentReceipt>& receipts, const std::string* text)
{
    return statusOf(*d, d->appendReceipts(receipts, text), Code::WriteFailed);
}

Status SqliteConfigurationManager::removeValuesWithReceipts(
    std::vector<std::pair<std::string, ConsentReceipt>>& withdrawals)
{
    return statusOf(*d, d->removeValuesWithReceipts(withdrawals), Code::WriteFailed);
}

Status SqliteConfigurationManager::removeValueWithReceipt(const std::string& key, ConsentReceipt& receipt)
{
    return statusOf(*d, d->removeValueWithReceipt(key, receipt), Code::WriteFailed);
}

Status SqliteConfigurationManager::removeValueSetAtWithReceipt(const std::string& key, std::int64_t setAtMilliseconds,
                                                               ConsentReceipt& receipt)
{
    return statusOf(*d, d->removeValueSetAtWithReceipt(key, setAtMilliseconds, receipt), Code::WriteFailed);
}

Status SqliteConfigurationManager::readReceipts(const std::string& policyName, std::vector<ConsentReceipt>& found)
{
    return statusOf(*d, d->receipts(policyName, found), Code::ReadFailed);
}

Status SqliteConfigurationManager::readReceiptsAndTexts(std::vector<ConsentReceipt>& found,
                                                        std::vector<std::pair<std::string, std::string>>& texts)
{
    return statusOf(*d, d->receiptsAndTexts(found, texts), Code::ReadFailed);
}

Status SqliteConfigurationManager::readConsentText(const std::string& sha256, std::string& bytes)
{
    return statusOf(*d, d->consentText(sha256, bytes), Code::ReadFailed);
}

Status SqliteConfigurationManager::readNumbering(std::int64_t& issued, std::int64_t& newest)
{
    return statusOf(*d, d->receiptNumbering(issued, newest), Code::ReadFailed);
}

Status SqliteConfigurationManager::walkReceipts(const std::string& policyName, const ReceiptVisitor& visit)
{
    return statusOf(
        *d, d->walkReceipts(policyName, nullptr, [&](ConsentReceipt& receipt, long long) { return visit(receipt); }),
        Code::ReadFailed);
}

Status SqliteConfigurationManager::readNewestReceipts(const std::string& policyName, std::size_t most,
                                                      std::vector<ConsentReceipt>& found)
{
    return statusOf(*d, d->newestReceipts(policyName, most, found), Code::ReadFailed);
}

Status SqliteConfigurationManager::walkReceiptsAndTexts(std::vector<std::pair<std::string, std::string>>& texts,
                                                        const ReceiptVisitor& visit)
{
    return statusOf(*d, d->walkReceipts("", &texts, [&](ConsentReceipt& receipt, long long) { return visit(receipt); }),
                    Code::ReadFailed);
}

Status SqliteConfigurationManager::appendUses(
    std::vector<std::pair<consentry::engine::ConsentUse, std::optional<std::string>>>& uses,
    const std::string& keepFrom, const std::string& pruneWhenBefore)
{
    return statusOf(*d, d->appendUses(uses, keepFrom, pruneWhenBefore), Code::WriteFailed);
}

Status SqliteConfigurationManager::walkUses(const std::string& policyName, const UseVisitor& visit)
{
    return statusOf(*d, d->walkUses(policyName, visit), Code::ReadFailed);
}

Status SqliteConfigurationManager::walkChain(std::vector<std::pair<std::string, std::string>>& texts,
                                             std::vector<std::pair<std::string, std::string>>& payloads,
                                             const ChainVisitor& visit)
{
    return statusOf(*d, d->walkChain(texts, payloads, visit), Code::ReadFailed);
}

Status SqliteConfigurationManager::readPayload(const std::string& sha256, std::string& bytes)
{
    const int found = d->payload(sha256, bytes);
    return found == 1 ? Status(Code::NotFound, "no payload is kept under " + sha256)
                      : statusOf(*d, found, Code::ReadFailed);
}

Status SqliteConfigurationManager::readHead(std::string& recordHash, std::size_t& receipts)
{
    return statusOf(*d, d->receiptHead(recordHash, receipts), Code::ReadFailed);
}

Status SqliteConfigurationManager::readForReceiptCheck(const std::string& prefix,
                                                       const PolicyReceiptsVisitor& eachDecided,
                                                       const NewestReceiptVisitor& eachNewest)
{
    return statusOf(*d, d->valuesForCheck(prefix, eachDecided, eachNewest), Code::ReadFailed);
}

Status SqliteConfigurationManager::readValuesAndReceipts(const std::string& prefix,
                                                         std::vector<std::pair<std::string, std::string>>& values,
                                                         std::vector<ConsentReceipt>& found)
{
    return statusOf(*d, d->valuesAndReceipts(prefix, values, found), Code::ReadFailed);
}

std::uint64_t SqliteConfigurationManager::addWatcher(const std::string& prefix, ChangeHandler handler)
{
    return d->addWatcher(prefix, std::move(handler));
}

void SqliteConfigurationManager::removeWatcher(std::uint64_t identifier)
{
    d->removeWatcher(identifier);
}

void SqliteConfigurationManager::noteApplication(const std::string& application)
{
    // Off for a program that makes stores nobody uses (a benchmark's).
    const char* registry = std::getenv("CONSENTRY_REGISTRY");
    if (!d->writable() || (registry != nullptr && std::string(registry) == "off")) {
        return;
    }
    char resolved[PATH_MAX];
    if (::realpath(d->path().c_str(), resolved) == nullptr) {
        return;  // gone meanwhile: nothing to list
    }
    // Off the caller's thread (a host starting, on its GUI thread, waits for
    // nobody's lock): the store's end waits for it.
    const std::string path = resolved;
    const std::string list = consentry::engine::ApplicationRegistry::defaultPath();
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
