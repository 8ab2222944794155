// TransparencyLog: a ledger's tree as a log that others hold to account.
// The log signs checkpoints (its tree's size and root, as a signed note in
// the public checkpoint format) with an Ed25519 key of its own, made on
// first use and kept where only the person reads it; it writes offline
// proof files that show a receipt is in the log; and it reads checkpoints
// that were kept elsewhere (the system journal, witnesses, an auditor's
// file), checking their signature, so that ConsentReceipts::verify() can
// prove the store consistent with each.
//
// What the key proves is only that this person's application signed: the
// application holds the key, and could sign a new history. What binds it
// is a checkpoint held where it cannot reach, which a rewritten store
// contradicts.
//
// Thread safety: after open(), every const call may come from any thread.
#ifndef CONSENTRY_ENGINE_TRANSPARENCYLOG_H
#define CONSENTRY_ENGINE_TRANSPARENCYLOG_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "consentry/engine/EngineExport.h"
#include "consentry/engine/ReceiptLedger.h"
#include "consentry/engine/RecordTree.h"
#include "consentry/engine/Status.h"

namespace consentry::engine {

class CONSENTRY_ENGINE_EXPORT TransparencyLog {
public:
    // The ledger must outlive this object, and keep the tree
    // (ReceiptLedger::tree()). `keyFile`: where the log's signing key is
    // kept; `origin`: the log's name in its checkpoints (originFor()).
    TransparencyLog(ReceiptLedger& ledger, std::string keyFile, std::string origin);
    ~TransparencyLog();
    TransparencyLog(const TransparencyLog&) = delete;
    TransparencyLog& operator=(const TransparencyLog&) = delete;

    // The name of `application`'s log on this account and machine:
    // "consentry.log/<machine id>/<user>/<application>", each part with any
    // byte but letters, digits, '.', '_' and '-' written %XX.
    static std::string originFor(const std::string& application);
    // The key file beside a store: "<store>.log-key".
    static std::string keyFileFor(const std::string& storePath);

    // Reads the key, or makes one when the file is not there (readable and
    // writable by its owner alone). Untrusted when the file or its folder is
    // not the person's own, or others may read or write the file; Invalid
    // when it holds no key of this log's; Unavailable when the ledger keeps
    // no tree.
    Status open(bool mayCreate = true);
    const std::string& origin() const;
    // The ledger whose records the log is of.
    ReceiptLedger& ledger() const;
    // The verifier key, in the note format (<name>+<key id>+<key>), which
    // anyone may hold to check the log's checkpoints.
    std::string verifierKey() const;

    // The signed checkpoint of the tree as it is now, and its head.
    Status checkpoint(std::string& note, TreeHead* head = nullptr) const;
    // A proof file (the public tlog-proof format) that the receipt
    // `receiptId` is in the log, against `note` when given (a checkpoint of
    // this log, with any cosignatures it gathered), else against a new
    // checkpoint of the tree as it is now. Its extra line carries the
    // receipt's canonical encoding, which the leaf hashes. NotFound for no
    // such receipt.
    Status prove(const std::string& receiptId, std::string& proofFile, const std::string& note = std::string()) const;
    // The head of `note` when it is a checkpoint of this log signed with its
    // key; Invalid, saying why, when it is not. `source` names where it was
    // kept, for what verify() says.
    Status readCheckpoint(const std::string& note, const std::string& source, TreeHead& head) const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

// A witness of the log's checkpoints (consentry-witness, or any witness of
// the public protocol): where to reach it, and its cosigning key.
struct CONSENTRY_ENGINE_EXPORT LogWitness {
    std::string url;          // http://host:port[/prefix]
    std::string verifierKey;  // <name>+<key id>+<key>, of signature type 0x04
};

// The witnesses an administrator names for the machine's hosts: a file of
// lines "URL VERIFIER-KEY" (# starts a comment), owned by root and closed
// to others when `machineOnly` (the machine's managed folder), else the
// person's or root's. NotFound when there is no such file; Invalid, naming
// the line, for one that is not a witness.
CONSENTRY_ENGINE_EXPORT Status readWitnessList(const std::string& file, bool machineOnly,
                                               std::vector<LogWitness>& witnesses);

// The checkpoint of the log `origin` that `witness` last cosigned, as it
// serves it (GET <url>/<hex SHA-256 of the origin>/checkpoint), into
// `note`: NotFound when it cosigned none; Untrusted when its cosignature on
// it does not verify; Unavailable when it cannot be reached.
CONSENTRY_ENGINE_EXPORT Status fetchCosignedCheckpoint(const LogWitness& witness, const std::string& origin,
                                                       std::string& note);

// Whether `note` carries a cosignature of `witness` that verifies.
CONSENTRY_ENGINE_EXPORT bool cosignedBy(const std::string& note, const LogWitness& witness);

// CheckpointPublisher: sends the log's new checkpoints where the
// application cannot take them back (the system journal, and the witnesses
// an administrator names), on a thread of its own, so that no answer waits
// for them, nor for a journal or a witness that is stalled: at most one a
// second, or sooner after a thousand records (it looks at the tree's head,
// a point read, four times a second while records come and once a second
// while none do), and the last as it is destroyed. What a witness answers (its cosignatures) is kept with the
// checkpoint in `cosignedFile` when given.
class CONSENTRY_ENGINE_EXPORT CheckpointPublisher {
public:
    // The log must be open, and outlive this object.
    explicit CheckpointPublisher(const TransparencyLog& log);
    ~CheckpointPublisher();
    CheckpointPublisher(const CheckpointPublisher&) = delete;
    CheckpointPublisher& operator=(const CheckpointPublisher&) = delete;

    // Sends each new checkpoint to the system journal too (on unless
    // journal::enabled() says no).
    void setJournal(bool send);
    // Pushes each new checkpoint to these witnesses, with a consistency
    // proof from the last checkpoint each one cosigned (which it says when
    // asked with another), and keeps the checkpoint with the cosignatures
    // that verify in `cosignedFile` ("" keeps none), written whole or not
    // at all.
    void setWitnesses(std::vector<LogWitness> witnesses, std::string cosignedFile);
    // Publishes what is new now, and waits until it is sent; the head
    // published, in `published` when given.
    Status flush(TreeHead* published = nullptr);
    // How many checkpoints were published.
    std::uint64_t published() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

}  // namespace consentry::engine

#endif
