// ReceiptIndex: a ledger that can find a policy's newest receipt without
// reading its history. The SQLite store reads it through its policy index;
// ConsentReceipts::newest() uses it when the ledger offers it, and walks the
// policy's receipts when not. Every call may come from any thread.
#ifndef CONSENTRY_ENGINE_RECEIPTINDEX_H
#define CONSENTRY_ENGINE_RECEIPTINDEX_H

#include <optional>
#include <string>

#include "consentry/engine/ConsentReceipt.h"
#include "consentry/engine/EngineExport.h"
#include "consentry/engine/Status.h"

namespace consentry::engine {

class ENGINE_EXPORT ReceiptIndex {
public:
    virtual ~ReceiptIndex();

    // The newest receipt of `policyName` into `found`; none when it has none.
    virtual Status readNewestReceipt(const std::string& policyName, std::optional<ConsentReceipt>& found) = 0;
};

}  // namespace consentry::engine

#endif
