// Journal: Consentry's entries in the system journal, so that an
// organisation collects every receipt, and every store or managed file
// refused, with the log pipeline it already runs (journald forwarding).
//
// Each receipt, once recorded, is also one structured entry: its event's
// MESSAGE_ID (below; a catalog installed for `journalctl -x` explains
// each), and the fields CONSENTRY_APPLICATION, CONSENTRY_POLICY,
// CONSENTRY_EVENT, CONSENTRY_ANSWER, CONSENTRY_RECEIPT_ID,
// CONSENTRY_TEXT_SHA256 (and CONSENTRY_TEXT_HASH, the same, which the
// catalog can name), CONSENTRY_LIFETIME ("until withdrawn", or "for this
// time only" for a grant for this time) and CONSENTRY_RECORD_HASH (the
// chain's head after it, for `history --verify --head`). Values are the receipt's exact bytes.
// Sending never blocks for long and writes nothing where no journal runs.
//
// On unless a host turns it off (setEnabled(false)), or the environment
// says CONSENTRY_JOURNAL=off. Every call may come from any thread.
#ifndef CONSENTRY_ENGINE_JOURNAL_H
#define CONSENTRY_ENGINE_JOURNAL_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "consentry/engine/ConsentReceipt.h"
#include "consentry/engine/EngineExport.h"
#include "consentry/engine/Status.h"

namespace consentry::engine::journal {

// The MESSAGE_IDs: stable, one per kind of entry.
namespace messageIds {
inline constexpr const char* given = "e1d6991fbbf24d4e97ceea41cc32a4fb";
inline constexpr const char* refused = "5afea19c86ce41ab9af860d4be22eedc";
inline constexpr const char* dismissed = "0531a3dc7f224cf2988694d52ed675ba";
inline constexpr const char* withdrawn = "56391fcd05bf4bab80de531aac0386d0";
inline constexpr const char* expired = "9f3d409869de4ae5b049b49c51a245e6";
inline constexpr const char* answered = "15d979e1e97c4ccf97db5829dfccbb6c";
inline constexpr const char* notApplied = "84edd434005949a38fca1e6e877660dc";
// A managed-policies file was not read (malformed, or not the machine's).
inline constexpr const char* managedFileRefused = "b33a726e6d0344edb5170d6ac928b92c";
// A store was not used to decide for the person (another user's, open to
// others, in a folder others can change).
inline constexpr const char* storeRefused = "94cff4e6209944efb2c5bbe8843ef7a7";
// A checkpoint of an application's log: its tree's size and root, signed.
inline constexpr const char* checkpoint = "3c7d5b3f0a8e4f6b9d2c1e7a5b4f8c90";
// Entries this process dropped while the journal took none (its queue was
// full); CONSENTRY_DROPPED says how many.
inline constexpr const char* entriesDropped = "5e0c2b8a9f3d4c71a6e4b2d8c0f7a913";
}  // namespace messageIds

// The MESSAGE_ID of a receipt's event; the one of "answered" for an event
// it does not know.
CONSENTRY_ENGINE_EXPORT const char* messageIdFor(const std::string& event);

CONSENTRY_ENGINE_EXPORT void setEnabled(bool enabled);
CONSENTRY_ENGINE_EXPORT bool enabled();

// One field of an entry: an upper-case name (letters, digits, "_"; not
// starting with "_") and its bytes.
struct Field {
    std::string name;
    std::string value;
};

// Sends one entry: queued for a thread of the process's own that sends
// the entries in order, so that a journal that stalls holds up nobody who
// records (the queue holds 4,096; what a full queue drops is counted and said
// in an entry of its own, entriesDropped, once the journal takes entries
// again). Unavailable when the journal is turned off, Invalid for a field
// name the journal does not take: nothing is queued then. At exit the
// process waits up to 5 s for the queue to go.
CONSENTRY_ENGINE_EXPORT Status send(const std::string& messageId, int priority, const std::string& message,
                                    const std::vector<Field>& fields);
// Waits until the entries queued so far are sent, or `limit` passed.
CONSENTRY_ENGINE_EXPORT void flush(std::chrono::milliseconds limit);
// The entry of a recorded receipt.
CONSENTRY_ENGINE_EXPORT Status sendReceipt(const ConsentReceipt& receipt);

// The entry of a checkpoint of the log `origin` (TransparencyLog): the
// fields CONSENTRY_LOG_ORIGIN, CONSENTRY_TREE_SIZE and CONSENTRY_CHECKPOINT
// (the signed note). The journal is where the application cannot take it
// back: it can add entries, never remove or change one.
CONSENTRY_ENGINE_EXPORT Status sendCheckpoint(const std::string& origin, std::uint64_t size, const std::string& note);

// A checkpoint entry as read back.
struct JournalCheckpoint {
    std::string note;
    std::string time;  // when the journal received it, UTC
};
// The checkpoint entries of the log `origin` in the journals this user may
// read, oldest first, keeping only those whose trusted fields (the ones
// journald itself sets, never the sender's) say they came from `uid` and
// from the program `executable` (_EXE; _COMM, the first 15 bytes of its
// name, where journald knew no _EXE). Any other entry that reads like one,
// sent by another user or another program, is left out, and counted in
// `ignored`. ReadFailed when no journal can be opened.
CONSENTRY_ENGINE_EXPORT Status readCheckpoints(const std::string& origin, unsigned uid, const std::string& executable,
                                               std::vector<JournalCheckpoint>& found, std::size_t& ignored);

}  // namespace consentry::engine::journal

#endif
