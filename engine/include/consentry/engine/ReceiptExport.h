// Receipts in the shapes auditors read: Kantara Consent Receipt v1.1 (the
// one normative consent-receipt JSON) and JSON-LD records in the W3C Data
// Privacy Vocabulary's terms for ISO/IEC TS 27560 consent records. Each
// receipt becomes one JSON object, so that an export streams one per line.
// The store's own form (every field, bytes exact, the chain) stays the
// receipts themselves; docs/store-and-receipts.md maps each field.
#ifndef CONSENTRY_ENGINE_RECEIPTEXPORT_H
#define CONSENTRY_ENGINE_RECEIPTEXPORT_H

#include <string>
#include <vector>

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include "consentry/engine/ConsentReceipt.h"
#include "consentry/engine/ConsentUse.h"
#include "consentry/engine/EngineExport.h"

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
// consent text kept). A receipt with gaps is not exported: an export names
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
// "keptFrom", "recordVersion" and the two hashes. The exports (Kantara, DPV) carry no uses: neither format has a
// word for one.
ENGINE_EXPORT void writeUseJson(std::string& line, const ConsentUse& use);
// The same two records as one line of JSON each (no end of line) into
// `line`: byte for byte what Qt's compact writer writes of the objects
// above, without building them, so that an export streams at the speed its
// receipts are read.
ENGINE_EXPORT void writeKantaraJson(std::string& line, const ConsentReceipt& receipt,
                                    const QString& principal = QString::fromLatin1(localPrincipal));
ENGINE_EXPORT void writeDpvJson(std::string& line, const ConsentReceipt& receipt,
                                const QString& principal = QString::fromLatin1(localPrincipal));
// The DPV consent record of any receipt, with its @context inline.
ENGINE_EXPORT QJsonObject dpvConsentRecord(const ConsentReceipt& receipt,
                                           const QString& principal = QString::fromLatin1(localPrincipal));

}  // namespace consentry::engine

#endif
