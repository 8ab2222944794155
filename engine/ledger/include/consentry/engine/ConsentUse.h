// ConsentUse: one record of what a host did under a policy's consent (sent
// usage statistics, uploaded a crash report), or of uses dropped when their
// time was up, and the encoding its hash covers. Uses are records of the
// same hash chain as the consent receipts: a ledger chains them in the order
// they are written, among the receipts. A value: the engine's ConsentUses
// makes them, a ReceiptLedger keeps them.
#ifndef CONSENTRY_ENGINE_CONSENTUSE_H
#define CONSENTRY_ENGINE_CONSENTUSE_H

#include <cstdint>
#include <string>

#include "consentry/engine/EngineExport.h"

namespace consentry::engine {

// What a record of the uses is.
namespace useRecords {
inline constexpr const char* use = "use";
// Uses dropped because they were older than the host keeps them: how many,
// and up to which place in the chain, and from when uses are kept. It
// says what was done; what shows that nothing else went is the tree, in
// which every dropped use keeps its leaf (see prunedUse).
inline constexpr const char* pruning = "pruning";
// A use whose time was up: its content is gone, and what its record's
// hash covers is kept (recordVersion, time, contentSha256, previousHash),
// so that its leaf and its place in the chain still verify, and that it
// was a use, dated so, and nothing else, is proven by them.
inline constexpr const char* prunedUse = "pruned-use";
}  // namespace useRecords

// What allowed a use, as the ledger found it when it wrote the record.
namespace useBases {
// A consent the person gave: receiptId names its receipt.
inline constexpr const char* consent = "consent";
// A grant for this time only: receiptId names its receipt.
inline constexpr const char* thisTime = "this-time";
// An administrator's value: no receipt.
inline constexpr const char* administrator = "administrator";
// Allowed when the host asked, but by the time the record was written the
// consent had been withdrawn or refused (in another process, or by a
// decision that came meanwhile): receiptId names the receipt it lost to.
inline constexpr const char* lostRace = "lost-race";
}  // namespace useBases

struct CONSENTRY_ENGINE_EXPORT ConsentUse {
    // The version of this record's encoding, which decides what its hash
    // covers.
    // 2: a use's content is hashed on its own (contentSha256), so that a
    // pruned use keeps what its record's hash covers. Uses of version 1 are
    // kept whole.
    static constexpr int currentRecordVersion = 2;
    std::string type = useRecords::use;  // see useRecords
    int recordVersion = currentRecordVersion;
    std::string time;  // UTC, to the millisecond, as the host acted: 2026-12-22T19:48:01.050Z

    // A use's.
    std::string policyName;     // bytes, as the host named it
    std::string tag;            // the feature that acted, as the host names it
    std::string destination;    // where it went: a URL, a host, a file
    std::uint64_t bytes = 0;    // how many bytes went
    std::string payloadSha256;  // hex SHA-256 of exactly what went; "" when the host gave no payload
    std::string basis;          // see useBases
    std::string receiptId;      // the receipt the basis names ("" for none)

    // A pruning's: how many uses were dropped, every use up to the place
    // `droppedUpTo` in the chain, all dated before `keptFrom`.
    std::uint64_t dropped = 0;
    std::int64_t droppedUpTo = 0;
    std::string keptFrom;

    // A pruned use's: the hex SHA-256 of contentRecord() as it was.
    std::string contentSha256;

    std::string previousHash;  // recordHash of the record before it in the chain
    std::string recordHash;    // SHA-256 of canonicalRecord()

    // The documented encoding the chain hashes: the line "consentry-use\n"
    // (a pruning's: "consentry-pruning\n"), then each field as its length in
    // bytes in decimal, ":", its bytes and "\n": recordVersion and time,
    // then a use's hex SHA-256 of contentRecord() (version 1: the content's
    // fields themselves), or a pruning's dropped, droppedUpTo (in decimal)
    // and keptFrom; last previousHash. A pruned use encodes as the use did.
    std::string canonicalRecord() const;
    // A use's content as its hash covers it: the line
    // "consentry-use-content\n", then policyName, tag, destination, bytes
    // (in decimal), payloadSha256, basis and receiptId, each as above.
    std::string contentRecord() const;
    bool isPruning() const;
    bool isPrunedUse() const;
};

}  // namespace consentry::engine

#endif
