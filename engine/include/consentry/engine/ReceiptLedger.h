// ReceiptLedger: where consent receipts are kept, so that the engine's
// receipts (ConsentReceipts) work over any store. SqliteConfigurationManager
// keeps them in the same database as the decisions; a host with a store of
// its own implements these calls beside its DecisionStore.
//
// A ledger only ever appends. It chains each receipt to the one before it
// in the same transaction as the append (previousHash, then recordHash from
// ConsentReceipt::canonicalRecord()), so that two writers cannot fork the
// chain; and it removes a decision together with the receipt that records
// why, or neither. Every call may come from any thread.
#ifndef CONSENTRY_ENGINE_RECEIPTLEDGER_H
#define CONSENTRY_ENGINE_RECEIPTLEDGER_H

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "consentry/engine/ConsentReceipt.h"
#include "consentry/engine/EngineExport.h"
#include "consentry/engine/Status.h"

namespace consentry::engine {

class ENGINE_EXPORT ReceiptLedger {
public:
    virtual ~ReceiptLedger();

    // Appends `receipt`, and `text` under its textSha256 and `labels` under
    // its labelsSha256 when given (each kept once, among the same kept
    // texts), setting previousHash and recordHash. Ok once durable;
    // WriteFailed when not.
    virtual Status appendReceipt(ConsentReceipt& receipt, const std::string* text, const std::string* labels) = 0;
    // Removes exactly `key` and appends `receipt`, in one transaction.
    virtual Status removeValueWithReceipt(const std::string& key, ConsentReceipt& receipt) = 0;
    // The same, only while `key` still holds the value written at
    // `setAtMilliseconds`: Conflict (nothing written) when it holds another
    // by now, or none.
    virtual Status removeValueSetAtWithReceipt(const std::string& key, std::int64_t setAtMilliseconds,
                                               ConsentReceipt& receipt) = 0;
    // The receipts of `policyName` (of every policy when empty), oldest first.
    virtual Status readReceipts(const std::string& policyName, std::vector<ConsentReceipt>& found) = 0;
    // Every receipt and every kept text (SHA-256, bytes), read together.
    virtual Status readReceiptsAndTexts(std::vector<ConsentReceipt>& found,
                                        std::vector<std::pair<std::string, std::string>>& texts) = 0;
    // Hands each receipt of `policyName` (of every policy when empty) to
    // `visit`, oldest first, until it returns false, so that a whole history
    // is read in bounded memory. The default reads them all first
    // (readReceipts()); a ledger that can hand them over as it reads should.
    using ReceiptVisitor = std::function<bool(const ConsentReceipt& receipt)>;
    virtual Status walkReceipts(const std::string& policyName, const ReceiptVisitor& visit);
    // Every kept text into `texts`, then every receipt to `visit`, as of one
    // instant (the default: readReceiptsAndTexts()).
    virtual Status walkReceiptsAndTexts(std::vector<std::pair<std::string, std::string>>& texts,
                                        const ReceiptVisitor& visit);
    // The bytes kept under `sha256`; NotFound when none are.
    virtual Status readConsentText(const std::string& sha256, std::string& bytes) = 0;
    // How the ledger numbered its receipts, read at one instant: the
    // largest number it ever gave one (`issued`), and the number of the
    // newest it holds (`newest`); both 0 for none. A ledger whose numbers
    // never go back tells so of a cut at the end of the chain, which the
    // chain itself cannot show. Unavailable (the default) for a ledger
    // that keeps no such numbers.
    virtual Status readNumbering(std::int64_t& issued, std::int64_t& newest);
    // The recordHash of the newest receipt (64 zeros for none) and how many
    // there are, read at one instant. The default reads every receipt; a
    // ledger that can read the newest alone should.
    virtual Status readHead(std::string& recordHash, std::size_t& receipts);
    // The application whose receipts this ledger keeps, told as its
    // ConsentReceipts starts: a ledger that the person's own tools should
    // find (a file of theirs, open for writing) lists it in the per-user
    // registry (ApplicationRegistry). By default nothing.
    virtual void noteApplication(const std::string& application);
    // Removes each key and appends its receipt, as removeValueWithReceipt()
    // does, all in one transaction: all are committed, or none. The default
    // takes them one at a time (a failure part way leaves the first done).
    virtual Status removeValuesWithReceipts(std::vector<std::pair<std::string, ConsentReceipt>>& withdrawals);
};

}  // namespace consentry::engine

#endif
