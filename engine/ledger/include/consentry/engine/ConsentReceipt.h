// ConsentReceipt: one record of what a person was shown and what they
// answered, and the encoding its hash covers. A value: the engine's
// ConsentReceipts makes them, a ReceiptLedger keeps them.
#ifndef CONSENTRY_ENGINE_CONSENTRECEIPT_H
#define CONSENTRY_ENGINE_CONSENTRECEIPT_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "consentry/engine/EngineExport.h"

namespace consentry::engine {

// The events a receipt records.
namespace events {
inline constexpr const char* given = "given";
inline constexpr const char* refused = "refused";
inline constexpr const char* dismissed = "dismissed";  // Esc, closing, end of input: no decision
inline constexpr const char* withdrawn = "withdrawn";
inline constexpr const char* answered = "answered";  // an answer the host named no event for
inline constexpr const char* expired = "expired";    // a decision outlived its validity, or its text changed
// An answer that was recorded but could not be stored (an administrator's
// value came while the person was asked, or the store refused the write):
// it never took effect.
inline constexpr const char* notApplied = "not-applied";
}  // namespace events

// How long a given consent lasts, when not until it is withdrawn.
namespace lifetimes {
inline constexpr const char* lasting = "";
inline constexpr const char* once = "once";  // for this time only: the decision is not stored
}  // namespace lifetimes

// What an expired receipt names as its method: why the decision expired.
namespace expiries {
inline constexpr const char* validity = "validity";  // older than the host's validity for it
// Dated later than now, past futureTolerance: its age, and so its validity,
// cannot be told (it was given under a clock that ran ahead, or this one
// went back).
inline constexpr const char* futureDated = "future-dated";
inline constexpr const char* textChanged = "text-changed";  // given on a text that has changed since
}  // namespace expiries

// The event a receipt of `answer` records when the host names no answers of
// its own (ConsentReceipts::setEvents()): Allow given, Deny refused, "Prompt"
// dismissed, anything else answered. Also what an older store's receipts,
// which kept only the answer, are brought up with.
CONSENTRY_ENGINE_EXPORT std::string defaultEventFor(const std::string& answer);
// Who made a receipt collected through `method`: "fixed" for a scripted
// answer (the method "fixed"), else "person".
CONSENTRY_ENGINE_EXPORT std::string actorFor(const std::string& method);
// The method, and the actor, of an answer the person's standing preference
// gave (DO_NOT_TRACK, their standing.json) without a question.
inline constexpr const char* standingPreference = "standing-preference";
// Appended to the method of an answer to a request the host called the
// person's own (ConsentStore::markUserInitiated(), ConsentClient::askForPerson):
// such a request passes DO_NOT_TRACK, standing refusals and the dismissal
// embargo, so its receipt says it was the host's claim ("dialog+user-initiated").
inline constexpr const char* userInitiatedSuffix = "+user-initiated";
inline bool claimedAsPersonsRequest(const std::string& method)
{
    const std::string suffix = userInitiatedSuffix;
    return method.size() > suffix.size() && method.compare(method.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A record's time as receipts and uses give it: UTC, to the millisecond
// (2026-12-22T19:48:01.050Z).
CONSENTRY_ENGINE_EXPORT std::string recordTime(std::chrono::system_clock::time_point at);
// The milliseconds since 1970 of a time exactly as recordTime() writes it;
// false for any other text.
CONSENTRY_ENGINE_EXPORT bool recordTimeMilliseconds(const std::string& time, std::int64_t& milliseconds);
// The milliseconds since 1970 of a record's time: recordTime()'s form, or
// the ISO 8601 date and time an older record kept (UTC unless it says
// otherwise); none for a text that is neither.
CONSENTRY_ENGINE_EXPORT std::optional<std::int64_t> recordTimeMillisecondsOf(const std::string& time);

struct CONSENTRY_ENGINE_EXPORT ConsentReceipt {
    std::string receiptId;  // a random UUID
    // The version of this record's encoding, which decides what its hash
    // covers; its own, apart from any store's schema.
    static constexpr int currentRecordVersion = 5;
    int recordVersion = currentRecordVersion;  // 2: brought up from a version-2 store
    std::string time;                          // UTC, to the millisecond: 2026-12-22T19:48:01.050Z
    std::string policyName;                    // bytes, as the request carried it
    std::string language;                      // the consent text's language folder
    std::string textSha256;                    // hex SHA-256 of the consent text's exact bytes ("" for a withdrawal)
    std::vector<std::string> choices;          // offered, in order; none holds a NUL
    std::string answer;                        // the value sent back ("Prompt" for none; "" for a withdrawal)
    std::string event;                         // see events
    std::string actor;                         // who made it: "person", or "fixed" for a scripted answer
    std::string method;                        // how: "dialog", "console", "fixed", or the host's word for a withdrawal
    std::string application;                   // the answering application's name
    std::string applicationVersion;
    std::string controller;  // the party that asks for consent, as the host names it
    std::string controllerContact;
    std::string jurisdiction;
    std::string purpose;       // what the policy's consent is for, as the host says it
    std::string previousHash;  // recordHash of the receipt before (64 zeros for the first)
    std::string recordHash;    // SHA-256 of canonicalRecord()
    std::string lifetime;      // see lifetimes; recorded from version 4
    // Hex SHA-256 of the labels the choices were shown with, as
    // ConsentLabels::shownFor() writes them (kept like the texts); "" when
    // none were shown. Recorded from version 5.
    std::string labelsSha256;

    // The documented encoding the chain hashes: the line
    // "consentry-receipt\n", then each field above from receiptId to
    // previousHash, in that order, as its length in bytes in decimal, ":",
    // its bytes and "\n" (the choices as one field, joined by NUL bytes;
    // recordVersion in decimal); from version 4, then lifetime the same way,
    // and from version 5 labelsSha256.
    std::string canonicalRecord() const;
    // The choices as the record holds them: joined by NUL bytes.
    static std::string joinedChoices(const std::vector<std::string>& choices);
    static std::vector<std::string> splitChoices(const std::string& field);
    // The hex SHA-256 of `bytes`, as receipts name texts and records.
    static std::string sha256Hex(const std::string& bytes);
};

}  // namespace consentry::engine

#endif
