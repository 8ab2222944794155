// ConsentReceipts: the record of what a person was shown and what they
// answered, kept in a ReceiptLedger (with the SQLite store, in the same
// database as the decisions).
//
// A user-interface component calls answer() with the request it is
// answering: the receipt is committed first and only then is the answer
// posted, so no decision made through it lacks its receipt. Each receipt
// names its event (given, refused, dismissed, withdrawn, expired), its
// lifetime (a grant for this time only is "once"), who made it, and
// the exact bytes of the consent text, which are kept once under their
// SHA-256 so that what was shown can be reproduced after the message file
// changed or went. withdraw() removes a decision and appends its
// "withdrawn" receipt in one transaction.
//
// The receipts are only ever appended to (the SQLite ledger refuses updates
// and deletions), and each carries the SHA-256 of the receipt before it, so
// that verify() finds a receipt that was changed, removed, reordered or
// inserted by someone who went around the store. Anyone who can write the
// file can still build a whole new chain: an export kept elsewhere, or the
// chain's head written to a log, anchors it.
//
// The answer is posted through the host's MessageDispatcher, whichever host
// the process has.
//
// Thread safety: every operation may be called from any thread at once.
#ifndef CONSENTRY_ENGINE_CONSENTRECEIPTS_H
#define CONSENTRY_ENGINE_CONSENTRECEIPTS_H

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "consentry/engine/ConsentReceipt.h"
#include "consentry/engine/EngineExport.h"
#include "consentry/engine/ReceiptLedger.h"
#include "consentry/engine/RecordTree.h"
#include "consentry/engine/Status.h"

class LocalMessage;

namespace consentry::engine {

struct StoredValue;

// The host's side of every receipt: who asks, and where. A value; kept behind
// a pointer, so that a party added later changes nothing of its size.
class CONSENTRY_ENGINE_EXPORT ReceiptParties {
public:
    ReceiptParties();
    ReceiptParties(const ReceiptParties& other);
    ReceiptParties& operator=(const ReceiptParties& other);
    ~ReceiptParties();

    ReceiptParties& setController(std::string name);
    ReceiptParties& setControllerContact(std::string contact);
    ReceiptParties& setJurisdiction(std::string jurisdiction);
    // What the policy's consent is for; a policy not given has none.
    ReceiptParties& setPurpose(const std::string& policyName, std::string purpose);

    const std::string& controller() const;
    const std::string& controllerContact() const;
    const std::string& jurisdiction() const;
    // "" for a policy with no purpose given.
    std::string purposeOf(const std::string& policyName) const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

// What verify() found. A value; kept behind a pointer, so that what it says
// can grow without changing its size.
class CONSENTRY_ENGINE_EXPORT ReceiptVerification {
public:
    ReceiptVerification();
    ReceiptVerification(const ReceiptVerification& other);
    ReceiptVerification& operator=(const ReceiptVerification& other);
    ~ReceiptVerification();

    bool intact() const;
    std::size_t receipts() const;     // how many receipts were walked
    std::size_t uses() const;         // how many uses and prunings were walked, chained among them
    std::size_t texts() const;        // how many stored texts were checked
    const std::string& head() const;  // recordHash of the last record (64 zeros for none)
    // With !intact(): the 1-based position in the chain of the first bad
    // record (0 when what is wrong is a kept text no receipt names), a
    // receipt's identifier (a use's time and policy), and what is wrong
    // with it.
    std::size_t position() const;
    const std::string& receiptId() const;
    const std::string& problem() const;
    // What is odd but breaks no link, one line each: a receipt dated before
    // the one chained before it (a clock that went back, or one that ran
    // ahead before), or dated in the future. The chain's order is the order
    // of recording; times are what each writer's clock said.
    const std::vector<std::string>& warnings() const;
    // With verify(result, head): the 1-based position of the record whose
    // recordHash is that head; 0 when the chain holds none.
    std::size_t headPosition() const;
    // For a ledger that keeps the tree (ReceiptLedger::tree()): how many
    // leaves the records walked make, and their root (32 bytes), as
    // recomputed from the records themselves; 0 and "" for one that keeps
    // none.
    std::uint64_t treeSize() const;
    const std::string& treeRoot() const;
    // How many of the tree heads given to verify() the store was proven
    // consistent with (all of them, when intact()).
    std::size_t headsProven() const;

private:
    friend struct ChainVerifier;
    struct Private;
    std::unique_ptr<Private> d;
};

class CONSENTRY_ENGINE_EXPORT ConsentReceipts {
public:
    // The ledger must outlive this object. The application's name and
    // version and the parties go into every receipt.
    ConsentReceipts(ReceiptLedger& ledger, std::string application, std::string applicationVersion,
                    ReceiptParties parties = ReceiptParties());
    ~ConsentReceipts();
    ConsentReceipts(const ConsentReceipts&) = delete;
    ConsentReceipts& operator=(const ConsentReceipts&) = delete;

    // Which answers count as a given and which as a refused consent (by
    // default Allow and Deny). "Prompt" is always dismissed; any other
    // answer is recorded as "answered".
    void setEvents(std::vector<std::string> givenAnswers, std::vector<std::string> refusedAnswers);
    std::string eventFor(const std::string& answer) const;

    // Commits a receipt for `request` (a "GetPolicyConsent" with a
    // PolicyEntityPayload), with the consent text's bytes, and then posts the
    // "PolicyConsentResponse" with `answer` to its sender topic. The actor is
    // "fixed" for the method "fixed", else "person"; `lifetime` (see
    // lifetimes) goes into the receipt, and `labelsShown`, the labels the
    // choices read as (ConsentLabels::shownFor()), is kept with it when
    // given. Ok when both were done; WriteFailed
    // when the receipt could not be committed, and nothing was posted;
    // PostRefused when the receipt was committed but the post was refused.
    Status answer(const LocalMessage& request, const std::string& answer, const std::vector<std::string>& choices,
                  const std::string& method, const std::string& language,
                  const std::string& lifetime = lifetimes::lasting, const std::string* labelsShown = nullptr);

    // Removes the policy's decision and appends its "withdrawn" receipt, by
    // a person through `method`, in one transaction. Ok once committed (also
    // when no decision was stored).
    Status withdraw(const std::string& policyName, const std::string& method);
    // withdraw() of each policy, all in one transaction: every decision goes
    // with its receipt, or none does.
    Status withdrawAll(const std::vector<std::string>& policyNames, const std::string& method);

    // Records that `decision`, the policy's stored decision, expired
    // (`reason`: see expiries), and removes it, in one transaction, only
    // while the policy still holds that decision: Conflict, with nothing
    // written, when it holds another by now (another process recorded it,
    // or the person answered again).
    Status expire(const std::string& policyName, const StoredValue& decision, const std::string& reason);
    // Records that `answer`, answered on the text of `textSha256` and
    // recorded already, could not be stored and never took effect (`why`,
    // the store's words, goes to the log, not the chain; the receipt's
    // method names the cause: "administrator" when an administrator's
    // value holds the policy, else "store").
    Status notApplied(const std::string& policyName, const std::string& answer, const std::string& textSha256,
                      const std::string& cause);
    // Appends one receipt, with `text` as its consent text's bytes and
    // `labels` as the labels shown (labelsSha256 names them) when given; its
    // identifier, time, application, parties and chain are stamped here.
    Status record(ConsentReceipt receipt, const std::string* text = nullptr, const std::string* labels = nullptr);
    // The receipts of `policyName` (of every policy when empty), oldest
    // first.
    Status history(const std::string& policyName, std::vector<ConsentReceipt>& receipts) const;
    // The same, each handed to `visit` as it is read, until it returns
    // false: a whole history in bounded memory.
    Status eachReceipt(const std::string& policyName, const std::function<bool(const ConsentReceipt&)>& visit) const;
    // The newest `most` receipts of `policyName` (of every policy when
    // empty), oldest first: read through the ledger's index when it is a
    // ReceiptIndex (the SQLite store is), whatever the history's length.
    Status newest(const std::string& policyName, std::size_t most, std::vector<ConsentReceipt>& found) const;
    // The exact bytes of the consent text with this SHA-256; NotFound when
    // it is not kept.
    Status text(const std::string& sha256, std::string& bytes) const;
    // The chain's head: the recordHash of the newest record, receipt or use
    // (64 zeros for none), and how many records there are. Kept elsewhere
    // (a log, an audit), it lets verify() tell a chain cut after it, or
    // rebuilt.
    Status head(std::string& recordHash, std::size_t& records) const;
    // Walks the chain and the stored texts; Ok when they could be read (see
    // `result` for what was found). Besides each link and hash it reads the
    // clues a cut at the end leaves, which no link shows: a ledger that
    // numbered receipts past the newest it holds (readNumbering()), and a
    // kept text or labels that no receipt names.
    Status verify(ReceiptVerification& result) const;
    // The same, and intact only when the chain holds the receipt whose
    // recordHash is `head` (a head kept elsewhere: a log, an audit) and is
    // intact up to it and after it. A chain cut before that receipt, or
    // rebuilt, holds no such receipt: not intact, saying so.
    Status verify(ReceiptVerification& result, const std::string& head) const;
    // The same, for a ledger that keeps the tree, and intact only when the
    // records give the root of each head in `witnessed` at its size (heads
    // of checkpoints kept where the application cannot reach them: the
    // journal, witnesses, an auditor's file). The first one the store
    // contradicts is named.
    Status verify(ReceiptVerification& result, const std::string& head, const std::vector<TreeHead>& witnessed) const;
    // Where the receipts are kept (and the uses under them, ConsentUses).
    ReceiptLedger& ledger() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

// Withdraws each of `policyNames` with its receipt, as withdrawAll() does, a
// slice of them a transaction (each a few milliseconds), pausing between
// slices so that the application and other readers get the store meanwhile:
// for a person's reset of many decisions, which one transaction would hold
// the store for minutes. `withdrawn` is told each slice once committed, and
// may stop the rest by returning false. On a failure, what the slices before
// it withdrew stays withdrawn, and the failure is returned.
CONSENTRY_ENGINE_EXPORT Status
withdrawInSlices(ConsentReceipts& receipts, const std::vector<std::string>& policyNames, const std::string& method,
                 const std::function<bool(const std::vector<std::string>& slice)>& withdrawn);

}  // namespace consentry::engine

#endif
