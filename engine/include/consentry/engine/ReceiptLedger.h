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

#include <optional>

#include "consentry/engine/ConsentReceipt.h"
#include "consentry/engine/ConsentUse.h"
#include "consentry/engine/EngineExport.h"
#include "consentry/engine/RecordTree.h"
#include "consentry/engine/Status.h"

namespace consentry::engine {

class CONSENTRY_ENGINE_EXPORT ReceiptLedger {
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
    // The recordHash of the newest record, receipt or use (64 zeros for
    // none), and how many records there are, read at one instant. The default reads every receipt; a
    // ledger that can read the newest alone should.
    virtual Status readHead(std::string& recordHash, std::size_t& records);
    // The application whose receipts this ledger keeps, told as its
    // ConsentReceipts starts: a ledger that the person's own tools should
    // find (a file of theirs, open for writing) lists it in the per-user
    // registry (ApplicationRegistry). By default nothing.
    virtual void noteApplication(const std::string& application);
    // Removes each key and appends its receipt, as removeValueWithReceipt()
    // does, all in one transaction: all are committed, or none. The default
    // takes them one at a time (a failure part way leaves the first done).
    virtual Status removeValuesWithReceipts(std::vector<std::pair<std::string, ConsentReceipt>>& withdrawals);

    // The uses (see ConsentUse.h), chained among the receipts.
    //
    // Appends each use with its payload's bytes to keep (none: only its
    // hash is kept), all in one transaction, setting previousHash and
    // recordHash as appendReceipt() does. The ledger finds what allowed each
    // as it writes: for the basis "consent", the policy's newest receipt
    // that decided it (a grant for this time, and a not-applied answer,
    // decide nothing stored), named when it gave the consent, else the
    // basis becomes "lost-race", naming it; for "this-time", the newest
    // grant for this time. It keeps the last payload given for each policy,
    // replacing the one before. When the oldest use is dated before
    // `pruneWhenBefore`, every use dated before `keepFrom` is dropped, in
    // the chain's order up to the first that is not, with a pruning record
    // saying so, in the same transaction (payloads no use names go with
    // them); "" prunes nothing. Ok once durable; WriteFailed when not.
    // Unavailable (the default) for a ledger that keeps no uses. No uses
    // and no pruning must answer at once, writing nothing: it is how
    // ConsentUses asks whether the ledger keeps uses.
    virtual Status appendUses(std::vector<std::pair<ConsentUse, std::optional<std::string>>>& uses,
                              const std::string& keepFrom, const std::string& pruneWhenBefore);
    // Hands each use of `policyName` (of every policy when empty), and
    // every pruning, to `visit` in the chain's order until it returns false.
    // The default has none.
    using UseVisitor = std::function<bool(const ConsentUse& use)>;
    virtual Status walkUses(const std::string& policyName, const UseVisitor& visit);
    // The whole chain as of one instant, for verifying it: every kept text
    // into `texts` and every kept payload (SHA-256, bytes) into `payloads`,
    // then each record, receipt or use, in the chain's order, with its
    // place in the chain (`number`, growing by one from record to record;
    // what pruning dropped leaves gaps), until `visit` returns false. The
    // default: walkReceiptsAndTexts(), numbered 0 (not numbered).
    using ChainVisitor = std::function<bool(std::int64_t number, const ConsentReceipt* receipt, const ConsentUse* use)>;
    virtual Status walkChain(std::vector<std::pair<std::string, std::string>>& texts,
                             std::vector<std::pair<std::string, std::string>>& payloads, const ChainVisitor& visit);
    // The payload kept under `sha256`; NotFound (the default) when only its
    // hash is kept.
    virtual Status readPayload(const std::string& sha256, std::string& bytes);
    // The Merkle tree over the records (see RecordTree.h), or null (the
    // default) for a ledger that keeps none. walkChain() then hands over
    // pruned uses too (ConsentUse::isPrunedUse()), each in its place.
    virtual RecordTree* tree();
};

}  // namespace consentry::engine

#endif
