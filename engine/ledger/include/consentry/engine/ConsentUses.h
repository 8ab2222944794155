// ConsentUses: the record of what a host did under each consent, which the
// person can read (see ConsentUse.h for a record's fields).
//
// A host calls record() each time it acts under a policy, before it acts:
// it sends usage statistics, uploads a crash report. The call checks the
// policy's value at that instant, as the service reads it: when the value
// is not a given consent (by default Allow; see ConsentReceipts::setEvents())
// from the person, a grant for this time or an administrator, it records
// nothing and answers NotAllowed, and the host must not act. Otherwise the
// use is recorded, and the ledger names what allowed it as it writes the
// record (see ReceiptLedger::appendUses()): the consent's receipt, the grant
// for this time's, or the administrator; a consent withdrawn between the
// call and the write (in another process) is recorded as a race the use
// lost, which `history --check` flags.
//
// The check never waits for a lock: a policy this process has not read yet,
// while another process holds the store locked, reads undecided, and the
// use is refused (the side on which nothing goes without consent).
//
// The caller's thread only checks the value and queues the use; the records
// are written on a thread of this object's, a batch at a time: every 100 ms,
// and at once when 512 wait. Nothing is lost on a clean exit (the destructor
// writes what waits; flush() does so at any time). A process killed outright
// (SIGKILL, a power cut) loses the uses not yet committed: those recorded in
// the last 100 ms or so, at most 512 while the store keeps up, and the batch
// whose commit was under way. A store that cannot be written keeps the uses
// waiting, and tried again, up to 65,536; past that record() answers
// WriteFailed and records nothing.
//
// With a payload (exactly what went), its SHA-256 goes into the record; the
// bytes of each policy's last payload are kept as well, when at most
// payloadLimit (64 KiB), so that the person can open exactly what was sent;
// older payloads are kept as their hashes only. Uses are kept for the
// retention window (30 days unless set) and then dropped by a pruning record
// of the same chain, once a day at most.
//
// Thread safety: every operation may be called from any thread at once.
#ifndef CONSENTRY_ENGINE_CONSENTUSES_H
#define CONSENTRY_ENGINE_CONSENTUSES_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "consentry/engine/ConsentUse.h"
#include "consentry/engine/EngineExport.h"
#include "consentry/engine/Status.h"

namespace consentry::engine {

class ConsentStore;
class ReceiptLedger;

class CONSENTRY_ENGINE_EXPORT ConsentUses {
public:
    // The largest payload whose bytes are kept.
    static constexpr std::size_t payloadLimit = 64 * 1024;
    static constexpr std::chrono::hours defaultRetention{24 * 30};

    // Records in the ledger of `store`'s receipts; `store` must outlive
    // this object.
    explicit ConsentUses(ConsentStore& store);
    // Writes every use still waiting (a failure is logged).
    ~ConsentUses();
    ConsentUses(const ConsentUses&) = delete;
    ConsentUses& operator=(const ConsentUses&) = delete;

    // Checks the policy and records a use of `bytes` bytes sent to
    // `destination` by the feature `tag`. Ok: recorded (written soon after);
    // NotAllowed: the policy does not allow it now, nothing is recorded, and
    // the host must not act; WriteFailed: too many uses wait for a store
    // that cannot be written, nothing is recorded; Unavailable when the
    // store's ledger keeps no uses (ReceiptLedger::appendUses()); Invalid
    // for an empty policy name or destination.
    Status record(const std::string& policyName, const std::string& tag, const std::string& destination,
                  std::uint64_t bytes);
    // The same with exactly what went (its size is the use's bytes).
    Status recordPayload(const std::string& policyName, const std::string& tag, const std::string& destination,
                         std::string payload);
    // Writes every use recorded so far, and waits until it is committed:
    // Ok, or the store's failure (the uses stay waiting, and are tried
    // again).
    Status flush();

    // How long uses are kept (at least a second).
    void setRetention(std::chrono::milliseconds window);
    std::chrono::milliseconds retention() const;

    // The uses of `policyName` (of every policy when empty) and the
    // prunings, in the chain's order, each to `visit` until it returns
    // false; what waits to be written is not among them (flush() first).
    Status eachUse(const std::string& policyName, const std::function<bool(const ConsentUse&)>& visit) const;
    // The payload kept under `sha256`; NotFound when only its hash is kept.
    Status payload(const std::string& sha256, std::string& bytes) const;

    // Called on the writer's thread after each batch is committed, with how
    // many uses it held (a settings page reads them again); null for none.
    // It must not call this object.
    using WrittenListener = std::function<void(std::size_t uses)>;
    void setWrittenListener(WrittenListener listener);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

// What a person's settings page shows of one policy's uses: the last one,
// how many there were each day of the last days (by the local calendar,
// today last), and the last payload kept, exactly as it went. A value; kept
// behind a pointer.
class CONSENTRY_ENGINE_EXPORT UseSummary {
public:
    UseSummary();
    UseSummary(const UseSummary& other);
    UseSummary& operator=(const UseSummary& other);
    ~UseSummary();

    // Reads the uses of `policyName` in `ledger` (once through, in bounded
    // memory) over the last `days` days (1 to 366).
    static Status read(ReceiptLedger& ledger, const std::string& policyName, int days, UseSummary& summary);

    // The newest use; none when there is none.
    const std::optional<ConsentUse>& lastUse() const;
    // The uses of each day, the oldest day first and today last.
    const std::vector<int>& perDay() const;
    // The newest use that carried a payload, and the payload when it is
    // kept whole (the policy's last one, when at most 64 KiB).
    const std::optional<ConsentUse>& lastWithPayload() const;
    const std::optional<std::string>& lastPayload() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

}  // namespace consentry::engine

#endif
