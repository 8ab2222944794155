// A receipt ledger that hands every call to a SQLite store: a test derives
// from it to change one call (RefusingLedger, whose appends fail), or takes it as
// it is for a ledger that offers no more than ReceiptLedger (no receipt
// index). Header only.
#ifndef CONSENTRY_TESTS_FORWARDINGLEDGER_H
#define CONSENTRY_TESTS_FORWARDINGLEDGER_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "consentry/engine/ReceiptLedger.h"
#include "consentry/sqlitestore/SqliteConfigurationManager.h"

namespace testing_host {

class ForwardingLedger : public consentry::engine::ReceiptLedger {
public:
    using ConsentReceipt = consentry::engine::ConsentReceipt;
    using Status = consentry::engine::Status;

    explicit ForwardingLedger(consentry::sqlitestore::SqliteConfigurationManager& theStore) : store(theStore) {}
    Status appendReceipt(ConsentReceipt& receipt, const std::string* text, const std::string* labels) override
    {
        return store.appendReceipt(receipt, text, labels);
    }
    Status removeValueWithReceipt(const std::string& key, ConsentReceipt& receipt) override
    {
        return store.removeValueWithReceipt(key, receipt);
    }
    Status removeValueSetAtWithReceipt(const std::string& key, std::int64_t setAt, ConsentReceipt& receipt) override
    {
        return store.removeValueSetAtWithReceipt(key, setAt, receipt);
    }
    Status readReceipts(const std::string& policyName, std::vector<ConsentReceipt>& found) override
    {
        return store.readReceipts(policyName, found);
    }
    Status readReceiptsAndTexts(std::vector<ConsentReceipt>& found,
                                std::vector<std::pair<std::string, std::string>>& texts) override
    {
        return store.readReceiptsAndTexts(found, texts);
    }
    Status readConsentText(const std::string& sha256, std::string& bytes) override
    {
        return store.readConsentText(sha256, bytes);
    }

protected:
    consentry::sqlitestore::SqliteConfigurationManager& store;
};

// The SQLite store's receipts, but no receipt can be appended, as on a full
// disk.
class RefusingLedger : public ForwardingLedger {
public:
    using ForwardingLedger::ForwardingLedger;
    Status appendReceipt(ConsentReceipt&, const std::string*, const std::string*) override
    {
        return Status(Status::Code::WriteFailed, "the disk is full");
    }
};

}  // namespace testing_host

#endif
