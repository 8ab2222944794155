// Receipts in the shapes auditors read: Kantara Consent Receipt v1.1 (the
// one normative consent-receipt JSON) and JSON-LD records in the W3C Data
// Privacy Vocabulary's terms for ISO/IEC TS 27560 consent records. Each
// receipt becomes one JSON object, so that an export streams one per line.
// The store's own form (every field, bytes exact, the chain) stays the
// receipts themselves; docs/store-and-receipts.md maps each field.
#ifndef CONSENTRY_ENGINE_RECEIPTEXPORT_H
#define CONSENTRY_ENGINE_RECEIPTEXPORT_H

#include <memory>
#include <string>
#include <vector>

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include "consentry/engine/ConsentReceipt.h"
#include "consentry/engine/ConsentUse.h"
#include "consentry/engine/EngineExport.h"
#include "consentry/engine/Status.h"

namespace consentry::dpv {
struct Facts;
}

namespace consentry::engine {

// Who a receipt's consent came from, as the exports name them: a store is
// one person's own, and names nobody; a pseudonym stands for them.
inline constexpr const char* localPrincipal = "local-person";

// The --json rule for bytes, the same in every JSON output of the SDK's
// tools: a string when they are UTF-8 (and do not start with a byte order
// mark, which a JSON reader drops), else an object {"base64": "..."} of the
// bytes themselves, so that no byte is replaced and two names that differ
// only in bytes that are not text stay two.
ENGINE_EXPORT QJsonValue jsonBytes(const std::string& bytes);

// Kantara's format records a consent given, and has no word for a refusal,
// a dismissal, a withdrawal or an expiry: only "given" receipts are
// exported in it (an auditor who needs the others reads the DPV records).
ENGINE_EXPORT bool hasKantaraReceipt(const ConsentReceipt& receipt);
// What a Kantara receipt of `receipt` would lack that the format requires to
// mean something, and that only the host can say: "controller",
// "controllerContact", "jurisdiction" (the host's parties), "notice" (no
// consent text kept), "text" (a field that is not UTF-8, which the format
// cannot hold). A receipt with gaps is not exported: an export names
// them once instead of writing "" for a party nobody named. For the e-mail
// and the telephone, which a receipt does not record, the line says "not
// given by the controller" (the contact itself when it is an e-mail).
ENGINE_EXPORT std::vector<std::string> kantaraGaps(const ConsentReceipt& receipt);
// The Kantara Consent Receipt v1.1 of a "given" receipt.
ENGINE_EXPORT QJsonObject kantaraReceipt(const ConsentReceipt& receipt,
                                         const QString& principal = QString::fromLatin1(localPrincipal));
// The receipt as one line of JSON (no end of line) into `line`, which is
// cleared first (its room is kept, for the next): every field under its
// name, keys in byte order; a field kept as bytes is a string when it is
// UTF-8, else {"base64": "..."} (so is one that starts with a byte order
// mark, which a JSON reader drops). Byte for byte what Qt's compact writer
// writes of the same values, without building a document: a history of a
// million receipts is written at the speed it is read.
ENGINE_EXPORT void writeReceiptJson(std::string& line, const ConsentReceipt& receipt);
// A use, or a pruning, as one line of JSON (no end of line) into `line`,
// cleared first, keys in byte order, fields kept as bytes as in
// writeReceiptJson(): a use's "type" ("use"), "time", "policy", "tag",
// "destination", "bytes", "payloadSha256" ("" for none), "basis",
// "receiptId", "recordVersion", "previousHash" and "recordHash"; a
// pruning's "type" ("pruning"), "time", "dropped", "droppedUpTo",
// "keptFrom", "recordVersion" and the two hashes. No use is a line of the
// exports (neither format has a word for one); a DPV record names the
// destinations of its uses as recipients.
ENGINE_EXPORT void writeUseJson(std::string& line, const ConsentUse& use);
// The Kantara receipt as one line of JSON (no end of line) into `line`:
// byte for byte what Qt's compact writer writes of kantaraReceipt(), without
// building it, so that an export streams at the speed its receipts are read.
// The format holds text only: a receipt with a field that is not UTF-8 has
// the gap "text" (kantaraGaps()) and is not exported, never with its bytes
// replaced.
ENGINE_EXPORT void writeKantaraJson(std::string& line, const ConsentReceipt& receipt,
                                    const QString& principal = QString::fromLatin1(localPrincipal));

// What only the host can say of the processing a policy's consent is for,
// which the DPV records need and no receipt holds: the personal data, where
// and how long it is stored, who receives it, the rights and where they are
// exercised, the legal basis, the controller's identifier and postal
// address. They are the host's facts as it states them when it exports,
// not a record of the day each receipt was made. The form, the host file's
// "processing" member, is in docs/store-and-receipts.md.
class ENGINE_EXPORT ProcessingFacts {
public:
    ProcessingFacts();
    ~ProcessingFacts();
    ProcessingFacts(const ProcessingFacts& other);
    ProcessingFacts& operator=(const ProcessingFacts& other);

    // Reads `processing` (the host file's member) into `facts`; Invalid,
    // naming the member and what is wrong, and `facts` unchanged, when it is
    // not of that form.
    static Status fromJson(const QJsonValue& processing, ProcessingFacts& facts);

private:
    friend class DpvRecords;
    std::shared_ptr<const dpv::Facts> facts;
};

// The receipts as JSON-LD consent records in the W3C Data Privacy
// Vocabulary's model of ISO/IEC TS 27560 (the DPV guide's record, field by
// field), one line each. Every field the guide requires is written from the
// receipt, from the host's ProcessingFacts, from the uses recorded under
// the receipt, or from the SDK's own behaviour (how a consent is withdrawn,
// how long each event holds); one that none of them gives is left out and
// named, once, by gaps(): no fact is invented. Bytes that are not UTF-8
// are kept as base64 literals (xsd:base64Binary), never replaced.
// Receipts are given oldest first: a withdrawal refers to the notice of the
// consent it ends.
class ENGINE_EXPORT DpvRecords {
public:
    explicit DpvRecords(ProcessingFacts facts = ProcessingFacts(),
                        const QString& principal = QString::fromLatin1(localPrincipal));
    ~DpvRecords();
    DpvRecords(const DpvRecords&) = delete;
    DpvRecords& operator=(const DpvRecords&) = delete;

    // A use's destination, named by the receipt it was recorded under: a
    // recipient of that consent's processing. Given before the receipt.
    void addRecipient(const std::string& receiptId, const std::string& destination);
    // The record of `receipt` as one line of JSON (no end of line) into
    // `line`, which is cleared first.
    void write(std::string& line, const ConsentReceipt& receipt);
    // The fields some line had to leave out, each named once, in the order
    // first met: "personal data", "storage condition", "recipients",
    // "jurisdiction", "controller", "controller contact", "controller
    // address", "notice" and "notice language".
    std::vector<std::string> gaps() const;

private:
    struct State;
    std::unique_ptr<State> state;
};

// The DPV record of one receipt, alone (no facts, no uses), as a line and
// as an object.
ENGINE_EXPORT void writeDpvJson(std::string& line, const ConsentReceipt& receipt,
                                const QString& principal = QString::fromLatin1(localPrincipal));
ENGINE_EXPORT QJsonObject dpvConsentRecord(const ConsentReceipt& receipt,
                                           const QString& principal = QString::fromLatin1(localPrincipal));

}  // namespace consentry::engine

#endif
