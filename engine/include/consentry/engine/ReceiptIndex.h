// ReceiptIndex: a ledger that can find a policy's newest receipts without
// reading its history. The SQLite store reads them through its indexes;
// ConsentReceipts::newest() uses it when the ledger offers it, and walks the
// receipts when not. Every call may come from any thread.
#ifndef CONSENTRY_ENGINE_RECEIPTINDEX_H
#define CONSENTRY_ENGINE_RECEIPTINDEX_H

#include <cstddef>
#include <string>
#include <vector>

#include "consentry/engine/ConsentReceipt.h"
#include "consentry/engine/EngineExport.h"
#include "consentry/engine/Status.h"

namespace consentry::engine {

class CONSENTRY_ENGINE_EXPORT ReceiptIndex {
public:
    virtual ~ReceiptIndex();

    // The newest `most` receipts of `policyName` (of every policy when
    // empty) into `found`, oldest first; fewer when it has fewer.
    virtual Status readNewestReceipts(const std::string& policyName, std::size_t most,
                                      std::vector<ConsentReceipt>& found) = 0;
};

}  // namespace consentry::engine

#endif
