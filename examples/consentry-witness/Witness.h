// Witness: the add-checkpoint call of the transparency-log witness
// protocol (c2sp.org/tlog-witness), over a state kept in SQLite. For each
// log it trusts (by its verifier key, named by its origin) it keeps the
// last checkpoint it cosigned, and cosigns a new one only with a proof that
// the new tree extends that one: a log that rewrote or dropped a record
// cannot go on past it. Checking the old size and storing the new
// checkpoint happen in one write transaction, so two requests cannot roll
// the state back.
#ifndef CONSENTRY_WITNESS_WITNESS_H
#define CONSENTRY_WITNESS_WITNESS_H

#include <memory>
#include <string>
#include <vector>

#include "Note.h"

struct sqlite3;

struct WitnessReply {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
};

class Witness {
public:
    // `statePath`: the SQLite file of its state (made when missing);
    // `key`: the witness's cosigning key; `logs`: the logs it witnesses.
    // Throws std::runtime_error when the state cannot be opened.
    Witness(const std::string& statePath, consentry::tlog::SigningKey key,
            std::vector<consentry::tlog::VerifierKey> logs);
    ~Witness();
    Witness(const Witness&) = delete;
    Witness& operator=(const Witness&) = delete;

    // POST <prefix>/add-checkpoint with `body`.
    WitnessReply addCheckpoint(const std::string& body);
    // GET <prefix>/<hex SHA-256 of the origin>/checkpoint.
    WitnessReply checkpoint(const std::string& originHash);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

#endif
