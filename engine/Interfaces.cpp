// The interfaces' one out-of-line member each, so that their vtables and
// typeinfo live in this library alone and a host's implementation in
// another library is the same type to the engine.
#include "consentry/engine/DecisionStore.h"
#include "consentry/engine/ReceiptIndex.h"
#include "consentry/engine/ReceiptLedger.h"

namespace consentry::engine {

DecisionStore::~DecisionStore() = default;

// Built on readStoredValue, so a store need only implement that. Both outputs keep what they held
// when the read fails; the caller has to test the status before using them.
Status DecisionStore::readValueSetAt(const std::string& key, std::string& value, std::int64_t& setAtMilliseconds)
{
    StoredValue stored;
    Status status = readStoredValue(key, stored);
    if (status.ok()) {
        value = std::move(stored.value);
        setAtMilliseconds = stored.setAtMilliseconds;
    }
    return status;
}

Status DecisionStore::readStoredValueNow(const std::string& key, StoredValue& stored)
{
    return readStoredValue(key, stored);
}

Status DecisionStore::readPrefixNow(const std::string& prefix, std::vector<std::pair<std::string, std::string>>& values)
{
    return readPrefix(prefix, values);
}

// Lists the prefix first, then reads each key again, because the listing gives only the value and
// the visitor is handed the whole StoredValue. What the visitor sees is therefore the second read,
// which may be newer than the listing. The status returned is that of the listing alone, and a
// visitor that stops early leaves it ok.
Status DecisionStore::walkPrefix(const std::string& prefix, const StoredValueVisitor& visit)
{
    std::vector<std::pair<std::string, std::string>> values;
    Status read = readPrefix(prefix, values);
    for (std::size_t i = 0; read.ok() && i < values.size(); ++i) {
        StoredValue stored;
        if (!readStoredValue(values[i].first, stored).ok()) {
            continue;  // removed since: not under the prefix any more
        }
        if (!visit(values[i].first, stored)) {
            break;
        }
    }
    return read;
}

ReceiptLedger::~ReceiptLedger() = default;
ReceiptIndex::~ReceiptIndex() = default;

Status ReceiptLedger::walkReceipts(const std::string& policyName, const ReceiptVisitor& visit)
{
    std::vector<ConsentReceipt> all;
    Status read = readReceipts(policyName, all);
    // The visit is the last part of the loop's condition: it runs only for a good read and an
    // index in range, and its false ends the walk.
    for (std::size_t i = 0; read.ok() && i < all.size() && visit(all[i]); ++i) {
    }
    return read;
}

// The texts are filled before the first visit, so a visitor may look up a receipt's text in them
// while it walks.
Status ReceiptLedger::walkReceiptsAndTexts(std::vector<std::pair<std::string, std::string>>& texts,
                                           const ReceiptVisitor& visit)
{
    std::vector<ConsentReceipt> all;
    Status read = readReceiptsAndTexts(all, texts);
    for (std::size_t i = 0; read.ok() && i < all.size() && visit(all[i]); ++i) {
    }
    return read;
}

Status ReceiptLedger::readHead(std::string& recordHash, std::size_t& receipts)
{
    std::vector<ConsentReceipt> all;
    Status read = readReceipts(std::string(), all);
    // An empty ledger and a failed read both give 64 zeros and a count of 0; only the status tells
    // them apart.
    recordHash = read.ok() && !all.empty() ? all.back().recordHash : std::string(64, '0');
    receipts = read.ok() ? all.size() : 0;
    return read;
}

void ReceiptLedger::noteApplication(const std::string&) {}

// Works in the order given and stops at the first failure. Removals made before it stay made: of
// three, a failure at the second leaves the first removed and the third untried.
Status ReceiptLedger::removeValuesWithReceipts(std::vector<std::pair<std::string, ConsentReceipt>>& withdrawals)
{
    for (auto& [key, receipt] : withdrawals) {
        if (Status removed = removeValueWithReceipt(key, receipt); !removed.ok()) {
            return removed;
        }
    }
    return Status();
}

Status ReceiptLedger::readNumbering(std::int64_t& issued, std::int64_t& newest)
{
    // Set before the refusal, so that the caller never reads unset numbers.
    issued = newest = 0;
    return Status(Status::Code::Unavailable, "this ledger keeps no numbers of its receipts");
}

Status ReceiptLedger::appendUses(std::vector<std::pair<ConsentUse, std::optional<std::string>>>&, const std::string&,
                                 const std::string&)
{
    return Status(Status::Code::Unavailable, "this ledger keeps no uses");
}

// Succeeds without a visit, where appendUses refuses: to a reader, a ledger that keeps no uses is
// one with none.
Status ReceiptLedger::walkUses(const std::string&, const UseVisitor&)
{
    return Status();
}

Status ReceiptLedger::walkChain(std::vector<std::pair<std::string, std::string>>& texts,
                                std::vector<std::pair<std::string, std::string>>& payloads, const ChainVisitor& visit)
{
    payloads.clear();
    // The visitor's result is passed on, so its false ends this walk too. It gets 0 and a null
    // third argument with every receipt here.
    return walkReceiptsAndTexts(texts, [&](const ConsentReceipt& receipt) { return visit(0, &receipt, nullptr); });
}

Status ReceiptLedger::readPayload(const std::string& sha256, std::string&)
{
    return Status(Status::Code::NotFound, "no payload is kept under " + sha256);
}

// Null unless a ledger overrides it, so callers must test the result.
RecordTree* ReceiptLedger::tree()
{
    return nullptr;
}

RecordTree::~RecordTree() = default;

}  // namespace consentry::engine
