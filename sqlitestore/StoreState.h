// The SQLite store's state and the small pieces its parts share. Not
// installed: only StoreCore's own files include it.
#ifndef CONSENTRY_SQLITESTORE_STORESTATE_H
#define CONSENTRY_SQLITESTORE_STORESTATE_H

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include <sqlite3.h>
#include <QUuid>

#include "CommitCounter.h"
#include "SqliteSupport.h"

#include "Locks.h"
#include "Logger.h"
#include "ReadMostly.h"
#include "StoreCore.h"
#include "TrustedPath.h"

namespace consentry::sqlitestore {

using namespace support;
using Code = Status::Code;
namespace events = consentry::engine::events;

namespace detail {

// "Cnsy": tells our databases from every other SQLite file.
inline constexpr int applicationId = 0x436e7379;

// What each schema version adds to the one before; a database of version N
// has had steps 1 to N applied, and opening it for writing applies the rest.
inline const char* const schemaSteps[] = {
    // 1: the settings.
    "CREATE TABLE settings (key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL) WITHOUT ROWID;",
    // 2: consent receipts, only ever appended to.
    "CREATE TABLE receipts ("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  time TEXT NOT NULL,"
    "  policy BLOB NOT NULL,"
    "  language BLOB NOT NULL,"
    "  text_sha256 TEXT NOT NULL,"
    "  choices BLOB NOT NULL,"
    "  answer BLOB NOT NULL,"
    "  method TEXT NOT NULL,"
    "  application BLOB NOT NULL,"
    "  application_version BLOB NOT NULL);"
    "CREATE INDEX receipts_by_policy ON receipts (policy, id);"
    "CREATE TRIGGER receipts_are_not_changed BEFORE UPDATE ON receipts"
    "  BEGIN SELECT RAISE(ABORT, 'consent receipts are never changed'); END;"
    "CREATE TRIGGER receipts_are_not_removed BEFORE DELETE ON receipts"
    "  BEGIN SELECT RAISE(ABORT, 'consent receipts are never removed'); END;",
    // 3: each receipt's identifier, record version, event, actor and
    // parties, its place in the hash chain, and the consent texts' bytes.
    // The receipts of an older store are filled in and chained in code.
    "ALTER TABLE receipts ADD COLUMN receipt_id TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE receipts ADD COLUMN schema_version INTEGER NOT NULL DEFAULT 2;"
    "ALTER TABLE receipts ADD COLUMN event TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE receipts ADD COLUMN actor TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE receipts ADD COLUMN controller BLOB NOT NULL DEFAULT x'';"
    "ALTER TABLE receipts ADD COLUMN controller_contact BLOB NOT NULL DEFAULT x'';"
    "ALTER TABLE receipts ADD COLUMN jurisdiction BLOB NOT NULL DEFAULT x'';"
    "ALTER TABLE receipts ADD COLUMN purpose BLOB NOT NULL DEFAULT x'';"
    "ALTER TABLE receipts ADD COLUMN previous_hash TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE receipts ADD COLUMN record_hash TEXT NOT NULL DEFAULT '';"
    "CREATE TABLE texts (sha256 TEXT PRIMARY KEY NOT NULL, bytes BLOB NOT NULL) WITHOUT ROWID;"
    "CREATE TRIGGER texts_are_not_changed BEFORE UPDATE ON texts"
    "  BEGIN SELECT RAISE(ABORT, 'consent texts are never changed'); END;"
    "CREATE TRIGGER texts_are_not_removed BEFORE DELETE ON texts"
    "  BEGIN SELECT RAISE(ABORT, 'consent texts are never removed'); END;",
    // 4: when each value was written and the consent text it answers, so
    // that a decision's age and text are known without the receipts; each
    // receipt's lifetime ("once" for a grant for this time only). The values
    // of an older store are dated in code.
    "ALTER TABLE settings ADD COLUMN set_at INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE settings ADD COLUMN text_sha256 TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE receipts ADD COLUMN lifetime TEXT NOT NULL DEFAULT '';",
    // 5: the labels each receipt's choices were shown with, kept among the
    // texts under their hash.
    "ALTER TABLE receipts ADD COLUMN labels_sha256 TEXT NOT NULL DEFAULT '';",
    // 6: the last change of each key, numbered, kept by triggers whoever
    // writes, so that a watcher reads what changed since it last looked
    // instead of every value it watches. A removed key keeps its row: that
    // is how a watcher learns of the removal. (An upsert, not OR REPLACE: a
    // trigger's conflict clause gives way to the statement that fired it.)
    "CREATE TABLE changes (key BLOB PRIMARY KEY NOT NULL, seq INTEGER NOT NULL) WITHOUT ROWID;"
    "CREATE INDEX changes_by_seq ON changes (seq);"
    "CREATE TRIGGER settings_insert_noted AFTER INSERT ON settings BEGIN"
    "  INSERT INTO changes (key, seq) VALUES (new.key, (SELECT coalesce(max(seq), 0) + 1 FROM changes))"
    "  ON CONFLICT (key) DO UPDATE SET seq = excluded.seq; END;"
    "CREATE TRIGGER settings_update_noted AFTER UPDATE OF key, value ON settings"
    "  WHEN old.value IS NOT new.value OR old.key IS NOT new.key BEGIN"
    "  INSERT INTO changes (key, seq) VALUES (old.key, (SELECT coalesce(max(seq), 0) + 1 FROM changes))"
    "  ON CONFLICT (key) DO UPDATE SET seq = excluded.seq;"
    "  INSERT INTO changes (key, seq) SELECT new.key, (SELECT coalesce(max(seq), 0) + 1 FROM changes)"
    "  WHERE old.key IS NOT new.key ON CONFLICT (key) DO UPDATE SET seq = excluded.seq; END;"
    "CREATE TRIGGER settings_delete_noted AFTER DELETE ON settings BEGIN"
    "  INSERT INTO changes (key, seq) VALUES (old.key, (SELECT coalesce(max(seq), 0) + 1 FROM changes))"
    "  ON CONFLICT (key) DO UPDATE SET seq = excluded.seq; END;",
    // 7: what hosts did under each consent, chained among the receipts:
    // a use's number is its place in the chain, taken from the receipts'
    // own numbering (each use moves it on), so that receipts and uses
    // number one chain. Kept compact, since a host records many: hashes as
    // their 32 bytes, the time in milliseconds, the receipt by its row.
    // Uses are dropped when their time is up (never a pruning record); the
    // last payload of each policy is kept whole.
    "CREATE TABLE uses ("
    "  number INTEGER PRIMARY KEY NOT NULL,"
    "  kind INTEGER NOT NULL,"  // 0 a use, 1 a pruning
    "  record_version INTEGER NOT NULL,"
    "  time INTEGER NOT NULL,"
    "  policy BLOB NOT NULL,"
    "  tag BLOB NOT NULL,"
    "  destination BLOB NOT NULL,"
    "  bytes INTEGER NOT NULL,"
    "  payload_sha256 BLOB,"
    "  basis INTEGER NOT NULL,"  // see useBasisCodes
    "  receipt INTEGER,"
    "  dropped INTEGER,"
    "  dropped_up_to INTEGER,"
    "  kept_from INTEGER,"
    "  previous_hash BLOB NOT NULL,"
    "  record_hash BLOB NOT NULL);"
    "CREATE TABLE payloads (policy BLOB PRIMARY KEY NOT NULL, sha256 BLOB NOT NULL, bytes BLOB NOT NULL)"
    "  WITHOUT ROWID;"
    "CREATE TRIGGER uses_are_not_changed BEFORE UPDATE ON uses"
    "  BEGIN SELECT RAISE(ABORT, 'uses are never changed'); END;"
    "CREATE TRIGGER prunings_are_not_removed BEFORE DELETE ON uses WHEN old.kind = 1"
    "  BEGIN SELECT RAISE(ABORT, 'prunings are never removed'); END;",
    // 8: the Merkle tree over every record, in the chain's order, as tiles
    // of 256 hashes (see tlog/MerkleProofs.h), each made whole (8 KiB) when
    // its first hash is written and filled in place; the tree's size, the
    // number of the record that has the last leaf, and where the numbers
    // and the leaves last went on together (`run_number` has leaf
    // `run_leaf`, and each number after it the next leaf). A pruned use
    // keeps its row, kind 2, with only what its record's hash covers: the
    // hash of its content (`content_sha256`) stands for the content.
    // The records of an older store are given their leaves in code.
    "CREATE TABLE IF NOT EXISTS tiles (id INTEGER PRIMARY KEY NOT NULL, hashes BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS tree (id INTEGER PRIMARY KEY NOT NULL CHECK (id = 1), size INTEGER NOT NULL,"
    "  last_number INTEGER NOT NULL, run_number INTEGER NOT NULL, run_leaf INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO tree (id, size, last_number, run_number, run_leaf) VALUES (1, 0, 0, 1, 0);"
    "CREATE TRIGGER IF NOT EXISTS tiles_are_not_removed BEFORE DELETE ON tiles"
    "  BEGIN SELECT RAISE(ABORT, 'the tree is never cut'); END;"
    "CREATE TRIGGER IF NOT EXISTS tiles_are_not_changed BEFORE UPDATE ON tiles"
    "  BEGIN SELECT RAISE(ABORT, 'the tree is only added to'); END;"
    "DROP TRIGGER IF EXISTS prunings_are_not_removed;"
    "CREATE TRIGGER IF NOT EXISTS records_of_uses_are_not_removed BEFORE DELETE ON uses WHEN old.kind <> 0"
    "  BEGIN SELECT RAISE(ABORT, 'prunings and pruned uses are never removed'); END;",
};

// The first schema whose changes are numbered (see step 6).
inline constexpr int changesNumbered = 6;
// The first schema that keeps uses (see step 7).
inline constexpr int usesKept = 7;
// The first schema that keeps the tree (see step 8).
inline constexpr int treeKept = 8;
// A uses row's kind.
inline constexpr int useKind = 0;
inline constexpr int pruningKind = 1;
inline constexpr int prunedUseKind = 2;
// A use's basis as the uses table keeps it: its index here.
inline const char* const useBasisCodes[] = {
    consentry::engine::useBases::consent,
    consentry::engine::useBases::thisTime,
    consentry::engine::useBases::administrator,
    consentry::engine::useBases::lostRace,
};

// The chain's start: what the first receipt names as the one before it.
inline const std::string chainStart(64, '0');

inline const char* const receiptColumns5 =
    "SELECT receipt_id, schema_version, time, policy, language, text_sha256, choices, answer, event, actor, method,"
    " application, application_version, controller, controller_contact, jurisdiction, purpose, previous_hash,"
    " record_hash, id, lifetime, labels_sha256 FROM receipts";

inline const char* const receiptColumns4 =
    "SELECT receipt_id, schema_version, time, policy, language, text_sha256, choices, answer, event, actor, method,"
    " application, application_version, controller, controller_contact, jurisdiction, purpose, previous_hash,"
    " record_hash, id, lifetime, '' FROM receipts";

inline const char* const receiptColumns3 =
    "SELECT receipt_id, schema_version, time, policy, language, text_sha256, choices, answer, event, actor, method,"
    " application, application_version, controller, controller_contact, jurisdiction, purpose, previous_hash,"
    " record_hash, id, '', '' FROM receipts";

inline const char* const receiptColumns2 =
    "SELECT '', 2, time, policy, language, text_sha256, choices, answer, '', '', method, application,"
    " application_version, x'', x'', x'', x'', '', '', id, '', '' FROM receipts";

static_assert(sizeof schemaSteps / sizeof schemaSteps[0] == SqliteConfigurationManager::schemaVersion,
              "one step per schema version");

inline std::int64_t coarseNow()
{
    // The seconds of the wall clock, read from memory the kernel shares (no
    // system call, and the cheapest clock there is: it runs on every read),
    // which is all a once-a-second check needs.
    return static_cast<std::int64_t>(::time(nullptr));
}

inline constexpr std::int64_t checkInterval = 1;  // a second

// Whether the check is due at `now`: once its second has come, or at once
// when the wall clock was set back past it.
// What a read answers from what it holds of a key (none: not held): 1, or
// 0 with the value and what was asked of what is kept beside it.
inline int answered(const std::optional<StoredValue>& held, std::string& value, std::int64_t* setAt,
                    std::string* textSha256)
{
    if (!held) {
        return 1;
    }
    value = held->value;
    if (setAt != nullptr) {
        *setAt = held->setAtMilliseconds;
    }
    if (textSha256 != nullptr) {
        *textSha256 = held->textSha256;
    }
    return 0;
}

inline bool checkDue(std::int64_t now, std::int64_t next)
{
    return now >= next || now + checkInterval < next - checkInterval;
}

inline std::string folderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, std::max<std::size_t>(slash, 1));
}

// The file SQLite has open for the connection's main database.
inline sqlite3_file* mainFile(sqlite3* database)
{
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(database, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
        file->pMethods == nullptr) {
        return nullptr;
    }
    return file;
}

// The first bytes of the database file, read through SQLite's own handle
// (opening the file again and closing it would drop this process's locks on
// it). Bytes past the end read as zero.
inline bool readHeader(sqlite3* database, unsigned char (&header)[100])
{
    std::memset(header, 0, sizeof header);
    sqlite3_file* const file = mainFile(database);
    if (file == nullptr) {
        return false;
    }
    const int result = file->pMethods->xRead(file, header, sizeof header, 0);
    return result == SQLITE_OK || result == SQLITE_IOERR_SHORT_READ;
}

inline std::uint32_t changeCounterOf(const unsigned char (&header)[100])
{
    return (std::uint32_t{header[24]} << 24) | (std::uint32_t{header[25]} << 16) | (std::uint32_t{header[26]} << 8) |
           header[27];
}

inline bool isWal(const unsigned char (&header)[100])
{
    return std::memcmp(header, "SQLite format 3", 16) == 0 && (header[18] == 2 || header[19] == 2);
}

}  // namespace detail

using namespace detail;

}  // namespace consentry::sqlitestore

#endif
