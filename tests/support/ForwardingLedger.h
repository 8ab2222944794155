// A receipt ledger that hands every call of ReceiptLedger to a SQLite
// store's: a test derives from it to change one call (RefusingLedger, whose
// appends fail), or takes it as it is for a ledger that offers no more than
// ReceiptLedger (no receipt index). Header only.
#ifndef CONSENTRY_TESTS_FORWARDINGLEDGER_H
#define CONSENTRY_TESTS_FORWARDINGLEDGER_H

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "consentry/engine/ReceiptLedger.h"
#include "consentry/sqlitestore/SqliteConfigurationManager.h"

namespace testing_host {

// Every override goes straight to the store's ledger and none calls another override here. A
// derived class that changes appendReceipt therefore changes that call alone; removals that carry
// a receipt still reach the store.
class ForwardingLedger : public consentry::engine::ReceiptLedger {
public:
    using ConsentReceipt = consentry::engine::ConsentReceipt;
    using Status = consentry::engine::Status;

    // Keeps a reference and owns nothing, so the store must outlive this ledger.
    explicit ForwardingLedger(consentry::sqlitestore::SqliteConfigurationManager& theStore) : store(theStore) {}
    // The two pointers are handed on as they come, null included, and the receipt is passed by
    // reference, so what the store fills in reaches the caller.
    Status appendReceipt(ConsentReceipt& receipt, const std::string* text, const std::string* labels) override
    {
        return store.ledger().appendReceipt(receipt, text, labels);
    }
    Status removeValueWithReceipt(const std::string& key, ConsentReceipt& receipt) override
    {
        return store.ledger().removeValueWithReceipt(key, receipt);
    }
    Status removeValueSetAtWithReceipt(const std::string& key, std::int64_t setAt, ConsentReceipt& receipt) override
    {
        return store.ledger().removeValueSetAtWithReceipt(key, setAt, receipt);
    }
    Status readReceipts(const std::string& policyName, std::vector<ConsentReceipt>& found) override
    {
        return store.ledger().readReceipts(policyName, found);
    }
    Status readReceiptsAndTexts(std::vector<ConsentReceipt>& found,
                                std::vector<std::pair<std::string, std::string>>& texts) override
    {
        return store.ledger().readReceiptsAndTexts(found, texts);
    }
    Status readConsentText(const std::string& sha256, std::string& bytes) override
    {
        return store.ledger().readConsentText(sha256, bytes);
    }
    // The visitor is passed through unwrapped, so the store's ledger calls it directly and its
    // outcome is not altered here.
    Status walkReceipts(const std::string& policyName, const ReceiptVisitor& visit) override
    {
        return store.ledger().walkReceipts(policyName, visit);
    }
    Status walkReceiptsAndTexts(std::vector<std::pair<std::string, std::string>>& texts,
                                const ReceiptVisitor& visit) override
    {
        return store.ledger().walkReceiptsAndTexts(texts, visit);
    }
    // Both outputs have the same type, so swapping them would still compile; keep the order of the
    // interface.
    Status readNumbering(std::int64_t& issued, std::int64_t& newest) override
    {
        return store.ledger().readNumbering(issued, newest);
    }
    Status readHead(std::string& recordHash, std::size_t& records) override
    {
        return store.ledger().readHead(recordHash, records);
    }
    // The list is passed by reference without a copy, so changes the store makes to the receipts
    // in it are visible to the caller.
    Status removeValuesWithReceipts(std::vector<std::pair<std::string, ConsentReceipt>>& withdrawals) override
    {
        return store.ledger().removeValuesWithReceipts(withdrawals);
    }
    // keepFrom and pruneWhenBefore are both strings, and the compiler would not notice if they
    // changed places.
    Status appendUses(std::vector<std::pair<consentry::engine::ConsentUse, std::optional<std::string>>>& uses,
                      const std::string& keepFrom, const std::string& pruneWhenBefore) override
    {
        return store.ledger().appendUses(uses, keepFrom, pruneWhenBefore);
    }
    Status walkUses(const std::string& policyName, const UseVisitor& visit) override
    {
        return store.ledger().walkUses(policyName, visit);
    }
    Status walkChain(std::vector<std::pair<std::string, std::string>>& texts,
                     std::vector<std::pair<std::string, std::string>>& payloads, const ChainVisitor& visit) override
    {
        return store.ledger().walkChain(texts, payloads, visit);
    }
    Status readPayload(const std::string& sha256, std::string& bytes) override
    {
        return store.ledger().readPayload(sha256, bytes);
    }
    // Returns the store's own tree, so work done through it goes past the overrides of this class
    // and of those derived from it.
    consentry::engine::RecordTree* tree() override { return store.ledger().tree(); }

protected:
    // Protected so that a derived ledger can reach the store directly for the call it changes.
    consentry::sqlitestore::SqliteConfigurationManager& store;
};

// The SQLite store's receipts, but no receipt can be appended, as on a full
// disk.
class RefusingLedger : public ForwardingLedger {
public:
    using ForwardingLedger::ForwardingLedger;
    // Returns before anything reaches the store: no row is written and the caller's receipt is
    // left as it was. The other calls still work, which lets a test see how its subject copes when
    // appending alone fails.
    Status appendReceipt(ConsentReceipt&, const std::string*, const std::string*) override
    {
        return Status(Status::Code::WriteFailed, "the disk is full");
    }
};

}  // namespace testing_host

#endif
