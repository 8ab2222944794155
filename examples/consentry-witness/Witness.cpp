/*
 * Decides whether a log's new checkpoint may be cosigned, and hands out the last one cosigned for
 * a log. addCheckpoint first parses the request and checks the log's signature without touching
 * the database. It then takes the mutex and one write transaction, in which it compares the stored
 * size and root, verifies the consistency proof, signs, and replaces the log's row. checkpoint
 * reads the same table under the same mutex.
 */
#include "Witness.h"

#include <sqlite3.h>

#include <chrono>
#include <optional>
#include <stdexcept>

#include "Locks.h"
#include "Merkle.h"

using consentry::common::Mutex;
using consentry::common::MutexLock;

namespace tlog = consentry::tlog;

namespace {

WitnessReply reply(int status, std::string body)
{
    WitnessReply answer;
    answer.status = status;
    answer.body = std::move(body);
    return answer;
}

// Finalizes its statement when the scope ends, early returns included. The blocks in addCheckpoint
// end each one before COMMIT, and sqlite3_close needs them all gone to release the connection.
struct Statement {
    sqlite3_stmt* statement = nullptr;
    Statement(sqlite3* database, const char* sql) { sqlite3_prepare_v2(database, sql, -1, &statement, nullptr); }
    ~Statement() { sqlite3_finalize(statement); }
};

}  // namespace

// The mutex guards the connection only: key and logs are set during construction and just read
// afterwards, so addCheckpoint can search logs before it locks.
struct Witness::Private {
    sqlite3* database CONSENTRY_GUARDED_BY(mutex) = nullptr;
    tlog::SigningKey key;
    std::vector<tlog::VerifierKey> logs;
    // One request at a time on the connection; the transaction keeps other
    // processes on the same state apart.
    Mutex mutex;

    explicit Private(tlog::SigningKey signer) : key(std::move(signer)) {}
    bool execute(const char* sql) CONSENTRY_REQUIRES(mutex)
    {
        return sqlite3_exec(database, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    }
};

Witness::Witness(const std::string& statePath, tlog::SigningKey key, std::vector<tlog::VerifierKey> logs)
    : d(std::make_unique<Private>(std::move(key)))
{
    d->logs = std::move(logs);
    // FULL syncs the write-ahead log at each commit, so a cosigned checkpoint also survives a
    // power loss.
    if (sqlite3_open_v2(statePath.c_str(), &d->database,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK ||
        !d->execute("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;"
                    "CREATE TABLE IF NOT EXISTS logs (origin BLOB PRIMARY KEY NOT NULL, size INTEGER NOT NULL,"
                    " root BLOB NOT NULL, cosigned TEXT NOT NULL) WITHOUT ROWID;")) {
        // The destructor does not run when the constructor throws, so the handle is closed here.
        // The message is copied first because it belongs to the connection; closing a null handle
        // does nothing.
        const std::string why = d->database != nullptr ? sqlite3_errmsg(d->database) : "out of memory";
        sqlite3_close(d->database);
        throw std::runtime_error("cannot open the witness's state " + statePath + ": " + why);
    }
    // A BEGIN IMMEDIATE that meets another process's write lock retries for up to 5 seconds before
    // it fails and becomes a 503.
    sqlite3_busy_timeout(d->database, 5000);
}

Witness::~Witness()
{
    sqlite3_close(d->database);
}

WitnessReply Witness::addCheckpoint(const std::string& body)
{
    // old <size>\n, up to 63 proof lines, an empty line, the checkpoint.
    std::size_t at = 0;
    std::vector<std::string> lines;
    // Leaves `at` on the first byte after the empty line, so the note is later taken byte for
    // byte, as its signatures need.
    for (;;) {
        const std::size_t end = body.find('\n', at);
        if (end == std::string::npos) {
            return reply(400, "the request has no empty line before its checkpoint\n");
        }
        std::string line = body.substr(at, end - at);
        at = end + 1;
        if (line.empty()) {
            break;
        }
        lines.push_back(std::move(line));
        // The count includes the "old" line: 1 + 63 = 64.
        if (lines.size() > 64) {
            return reply(400, "more than 63 consistency proof lines\n");
        }
    }
    // "old 0" and "old 120" pass; "old 007", "old -1" and "old " do not. Nineteen digits are at
    // most 9999999999999999999, which is below 2^64, so stoull cannot throw.
    const std::string digits = lines.empty() || lines[0].rfind("old ", 0) != 0 ? std::string() : lines[0].substr(4);
    if (digits.empty() || digits.size() > 19 || digits.find_first_not_of("0123456789") != std::string::npos ||
        (digits.size() > 1 && digits[0] == '0')) {
        return reply(400, "the first line is not \"old <size>\"\n");
    }
    const std::uint64_t oldSize = std::stoull(digits);
    std::vector<std::string> proof;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::optional<std::string> hash = tlog::base64Decode(lines[i]);
        if (!hash || hash->size() != tlog::hashSize) {
            return reply(400, "a consistency proof line is not base64 of 32 bytes\n");
        }
        proof.push_back(*hash);
    }
    const std::string note = body.substr(at);
    std::string noteText;
    std::vector<std::string> signatureLines;
    std::string problem;
    if (!tlog::splitNote(note, noteText, signatureLines, problem)) {
        return reply(400, problem + "\n");
    }
    const std::optional<tlog::Checkpoint> checkpoint = tlog::Checkpoint::parse(noteText, &problem);
    if (!checkpoint) {
        return reply(400, problem + "\n");
    }
    std::vector<tlog::VerifierKey> trusted;
    for (const tlog::VerifierKey& log : d->logs) {
        if (log.name() == checkpoint->origin) {
            // Goes on after a match, since several keys may be listed under one origin.
            trusted.push_back(log);
        }
    }
    if (trusted.empty()) {
        return reply(404, "this witness does not know the log " + checkpoint->origin + "\n");
    }
    tlog::OpenedNote opened;
    if (!tlog::openNote(note, trusted, opened, problem)) {
        return reply(403, problem + "\n");
    }
    if (oldSize > checkpoint->size) {
        return reply(400, "the old size is larger than the checkpoint's\n");
    }
    if (checkpoint->size == 0 && checkpoint->root != tlog::emptyRoot()) {
        return reply(422, "an empty tree has the empty root\n");
    }
    MutexLock lock(d->mutex);
    // IMMEDIATE takes the write lock before the read below. With a plain BEGIN another process
    // could store a newer checkpoint between this SELECT and the upsert.
    if (!d->execute("BEGIN IMMEDIATE")) {
        return reply(503, std::string("the witness's state is busy: ") + sqlite3_errmsg(d->database) + "\n");
    }
    // The answer is built before ROLLBACK runs, so an sqlite3_errmsg in it tells of the step that
    // failed and not of the rollback.
    const auto rollback = [&](WitnessReply answer) CONSENTRY_REQUIRES(d->mutex) {
        d->execute("ROLLBACK");
        return answer;
    };
    // Stays 0 when the origin has no row, so a log's first request must say "old 0".
    std::uint64_t storedSize = 0;
    std::string storedRoot;
    {
        Statement select(d->database, "SELECT size, root FROM logs WHERE origin = ?1");
        sqlite3_bind_blob(select.statement, 1, checkpoint->origin.data(), static_cast<int>(checkpoint->origin.size()),
                          SQLITE_TRANSIENT);
        const int step = sqlite3_step(select.statement);
        if (step == SQLITE_ROW) {
            storedSize = static_cast<std::uint64_t>(sqlite3_column_int64(select.statement, 0));
            storedRoot.assign(static_cast<const char*>(sqlite3_column_blob(select.statement, 1)),
                              static_cast<std::size_t>(sqlite3_column_bytes(select.statement, 1)));
        } else if (step != SQLITE_DONE) {
            return rollback(reply(503, std::string("cannot read the state: ") + sqlite3_errmsg(d->database) + "\n"));
        }
    }
    // The body tells the log where to start its next proof: with 120 stored, a request saying "old
    // 100" gets 409 and "120".
    if (oldSize != storedSize) {
        WitnessReply conflict = reply(409, std::to_string(storedSize) + "\n");
        conflict.contentType = "text/x.tlog.size";
        return rollback(conflict);
    }
    // Every tree extends the empty one, so there is nothing to prove, and a log's first checkpoint
    // is taken on its signature alone.
    if (oldSize == 0) {
        if (!proof.empty()) {
            return rollback(reply(422, "from the empty tree no proof is needed, and one was given\n"));
        }
    } else if (oldSize == checkpoint->size) {
        // The same tree may be cosigned again, which gives it a fresh time; its root must equal
        // the stored one.
        if (!proof.empty() || checkpoint->root != storedRoot) {
            return rollback(reply(422, "a checkpoint of the same size with another root: the log forked\n"));
        }
    } else if (const tlog::ProofCheck consistent =
                   tlog::verifyConsistency(oldSize, checkpoint->size, proof, storedRoot, checkpoint->root);
               !consistent) {
        return rollback(
            reply(422, "not consistent with the checkpoint this witness holds: " + consistent.problem + "\n"));
    }
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    // Signs the note's text without the log's signature lines, together with the time in Unix
    // seconds.
    const std::string cosignature = d->key.signatureLine(noteText, now);
    {
        Statement upsert(d->database,
                         "INSERT INTO logs (origin, size, root, cosigned) VALUES (?1, ?2, ?3, ?4) ON CONFLICT (origin)"
                         " DO UPDATE SET size = excluded.size, root = excluded.root, cosigned = excluded.cosigned");
        // Kept whole, the log's note with this cosignature appended, so that checkpoint can serve
        // it without signing again. The caller of addCheckpoint gets the cosignature line alone.
        const std::string cosigned = note + cosignature;
        sqlite3_bind_blob(upsert.statement, 1, checkpoint->origin.data(), static_cast<int>(checkpoint->origin.size()),
                          SQLITE_TRANSIENT);
        sqlite3_bind_int64(upsert.statement, 2, static_cast<sqlite3_int64>(checkpoint->size));
        sqlite3_bind_blob(upsert.statement, 3, checkpoint->root.data(), static_cast<int>(checkpoint->root.size()),
                          SQLITE_TRANSIENT);
        sqlite3_bind_text(upsert.statement, 4, cosigned.data(), static_cast<int>(cosigned.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(upsert.statement) != SQLITE_DONE) {
            return rollback(reply(503, std::string("cannot write the state: ") + sqlite3_errmsg(d->database) + "\n"));
        }
    }
    // Persisted before the answer: a cosignature the witness would forget
    // could be asked for again on another history.
    if (!d->execute("COMMIT")) {
        return rollback(reply(503, std::string("cannot write the state: ") + sqlite3_errmsg(d->database) + "\n"));
    }
    return reply(200, cosignature);
}

WitnessReply Witness::checkpoint(const std::string& originHash)
{
    MutexLock lock(d->mutex);
    Statement select(d->database, "SELECT origin, cosigned FROM logs");
    // Only the origin itself is stored, so each row's is hashed until one matches; the time grows
    // with the number of logs.
    while (sqlite3_step(select.statement) == SQLITE_ROW) {
        const std::string origin(static_cast<const char*>(sqlite3_column_blob(select.statement, 0)),
                                 static_cast<std::size_t>(sqlite3_column_bytes(select.statement, 0)));
        if (tlog::hexEncode(tlog::sha256(origin)) == originHash) {
            // The text belongs to the statement; it is copied into the reply's string before the
            // statement is finalized.
            return reply(200, reinterpret_cast<const char*>(sqlite3_column_text(select.statement, 1)));
        }
    }
    return reply(404, "this witness has cosigned no checkpoint of that log\n");
}
