// The walk that verifies a ledger's records: their chain, their kept texts
// and payloads, their leaves in the tree, and the tree heads held outside
// the store. Not installed: ConsentReceipts::verify() is its face.
#ifndef CONSENTRY_ENGINE_CHAINVERIFICATION_H
#define CONSENTRY_ENGINE_CHAINVERIFICATION_H

#include <string>
#include <vector>

#include "consentry/engine/ConsentReceipts.h"

namespace consentry::engine {

Status verifyChain(ReceiptLedger& ledger, ReceiptVerification& verification, const std::string& head,
                   const std::vector<TreeHead>& witnessed);

}  // namespace consentry::engine

#endif
