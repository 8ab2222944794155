/*
 * Signs the head of a ledger's record tree as a checkpoint, proves receipts against such
 * checkpoints, and publishes new heads from a background thread to the journal and to witnesses
 * that cosign them. TransparencyLog::open() has to succeed first: it loads the signing key,
 * without which signing, proving and reading checkpoints answer Unavailable. The publisher's
 * thread reads the head, has the log sign it, posts the note to one witness after another and
 * keeps the cosignatures that verify in a file. Callers and that thread meet at one mutex and one
 * condition variable, and flush() uses a counter to know when its own round is over.
 */
#include "consentry/engine/TransparencyLog.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include <httplib.h>

#include "KeyFile.h"
#include "Locks.h"
#include "Merkle.h"
#include "Note.h"
#include "ProofFile.h"
#include "TrustedPath.h"
#include "consentry/engine/Journal.h"

using consentry::common::Mutex;
using consentry::common::MutexLock;

namespace consentry::engine {

namespace {

// Compares byte ranges instead of calling isalnum(), so the locale cannot change the result. A
// space (0x20) becomes "%20" and a slash (0x2F) "%2F", so a part can neither add a segment to the
// origin nor bring in a character that open() refuses.
std::string escapedPart(const std::string& part)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : part) {
        // Unsigned, because a plain char may be negative from 0x80 up, and the shift below would
        // then index outside the digits.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
            byte == '.' || byte == '_' || byte == '-') {
            out += c;
        } else {
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 0x0f];
        }
    }
    // An empty part becomes "-", so the origin has no empty segment between its slashes.
    return out.empty() ? "-" : out;
}

std::string machineId()
{
    std::ifstream file("/etc/machine-id");
    std::string id;
    // A first line under 8 characters counts as no id, and the host name stands in for it.
    if (std::getline(file, id) && id.size() >= 8) {
        return id;
    }
    // One byte less than the buffer is offered, so the zeroed last byte ends the string even when
    // a long name is cut.
    char name[256] = {};
    return gethostname(name, sizeof name - 1) == 0 ? std::string(name) : std::string("unknown-machine");
}

std::string userName()
{
    // The effective user is asked for, not the one who started the process. An account without a
    // passwd entry gets a name from its number, such as "uid1000".
    const struct passwd* const entry = getpwuid(geteuid());
    return entry != nullptr && entry->pw_name != nullptr ? std::string(entry->pw_name)
                                                         : "uid" + std::to_string(geteuid());
}

}  // namespace

// State behind TransparencyLog. The two optionals stay empty until open() fills them, and the
// public methods test them to see whether the log is open. The ledger is held by reference and has
// to outlive the log.
struct CONSENTRY_ENGINE_NO_EXPORT TransparencyLog::Private {
    Private(ReceiptLedger& theLedger, std::string file, std::string name)
        : ledger(theLedger), keyFile(std::move(file)), origin(std::move(name))
    {}
    ReceiptLedger& ledger;
    const std::string keyFile;
    const std::string origin;
    std::optional<tlog::SigningKey> key;
    std::optional<tlog::VerifierKey> verifier;

    // Leaves `head` untouched when there is no tree, so callers have to look at the status before
    // using it.
    Status treeHead(TreeHead& head) const
    {
        RecordTree* const tree = ledger.tree();
        if (tree == nullptr) {
            return Status(Status::Code::Unavailable, "this ledger keeps no tree");
        }
        head.source = "the store";
        return tree->readTreeHead(head.size, head.root);
    }
    // Dereferences the key without a test: a caller makes sure first that open() has set it, as
    // checkpoint() does. The signature covers the checkpoint's text alone; the newline added after
    // it separates text and signature line.
    std::string sign(const TreeHead& head) const
    {
        tlog::Checkpoint checkpoint;
        checkpoint.origin = origin;
        checkpoint.size = head.size;
        checkpoint.root = head.root;
        return checkpoint.text() + "\n" + key->signatureLine(checkpoint.text());
    }
};

TransparencyLog::TransparencyLog(ReceiptLedger& ledger, std::string keyFile, std::string origin)
    : d(std::make_unique<Private>(ledger, std::move(keyFile), std::move(origin)))
{}

// Defined here because unique_ptr needs the complete Private to destroy it, and the header only
// declares that type.
TransparencyLog::~TransparencyLog() = default;

// Gives four segments, the first fixed: an application "My App" run by ann ends in
// "/ann/My%20App". The same user, machine and application give the same origin again, which
// matters because readCheckpoint() refuses a checkpoint with another origin.
std::string TransparencyLog::originFor(const std::string& application)
{
    return "consentry.log/" + escapedPart(machineId()) + "/" + escapedPart(userName()) + "/" + escapedPart(application);
}

// The key lies beside the store, so "/data/store" has its key in "/data/store.log-key". Moving a
// store without this file leaves its log without its key.
std::string TransparencyLog::keyFileFor(const std::string& storePath)
{
    return storePath + ".log-key";
}

// Checks the tree and the origin before it touches the key file, so a ledger that cannot have a
// log never gets a key created for it. With `mayCreate` false a missing key is reported as
// NotFound, apart from one that is there but refused.
Status TransparencyLog::open(bool mayCreate)
{
    if (d->ledger.tree() == nullptr) {
        return Status(Status::Code::Unavailable, "this ledger keeps no tree, so it has no log to sign");
    }
    if (!tlog::validKeyName(d->origin)) {
        return Status(Status::Code::Invalid, "a log's origin holds no space and no '+': " + d->origin);
    }
    std::string problem;
    switch (tlog::loadKeyFile(d->keyFile, d->origin, tlog::signatureTypes::ed25519, mayCreate, d->key, problem)) {
        case tlog::KeyFileResult::Ok:
            break;
        case tlog::KeyFileResult::Missing:
            return Status(Status::Code::NotFound, "the log has no key yet: " + problem);
        case tlog::KeyFileResult::Untrusted:
            return Status(Status::Code::Untrusted, problem);
        case tlog::KeyFileResult::Invalid:
            return Status(Status::Code::Invalid, problem);
        case tlog::KeyFileResult::Failed:
            return Status(Status::Code::WriteFailed, problem);
    }
    // The verifier comes from the key's own public text, so readCheckpoint() checks signatures
    // against the same key that sign() uses.
    d->verifier = tlog::VerifierKey::parse(d->key->verifierKey());
    return Status();
}

const std::string& TransparencyLog::origin() const
{
    return d->origin;
}

ReceiptLedger& TransparencyLog::ledger() const
{
    return d->ledger;
}

// Empty until open() has loaded the key.
std::string TransparencyLog::verifierKey() const
{
    return d->key ? d->key->verifierKey() : std::string();
}

// `note` and `head` are written only on success. `head` receives the very size and root that were
// signed, so a caller need not read the tree again, when it may have grown.
Status TransparencyLog::checkpoint(std::string& note, TreeHead* head) const
{
    if (!d->key) {
        return Status(Status::Code::Unavailable, "the log's key is not open");
    }
    TreeHead now;
    if (Status read = d->treeHead(now); !read.ok()) {
        return read;
    }
    note = d->sign(now);
    if (head != nullptr) {
        *head = now;
    }
    return Status();
}

// Finds the receipt's leaf, settles which checkpoint to prove it against, and joins record, path
// and checkpoint into one proof text. An empty `note` asks for a fresh checkpoint; any other has
// to pass readCheckpoint(). `proofFile` is written only once all steps have succeeded.
Status TransparencyLog::prove(const std::string& receiptId, std::string& proofFile, const std::string& note) const
{
    if (!d->key) {
        return Status(Status::Code::Unavailable, "the log's key is not open");
    }
    RecordTree* const tree = d->ledger.tree();
    std::uint64_t index = 0;
    std::string canonical;
    // The leaf is looked up before a fresh checkpoint is signed, so the head is read from a tree
    // that already holds it.
    if (Status found = tree->receiptLeaf(receiptId, index, canonical); !found.ok()) {
        return found.code() == Status::Code::NotFound ? Status(Status::Code::NotFound, "no receipt " + receiptId)
                                                      : found;
    }
    TreeHead head;
    std::string checkpointNote = note;
    if (checkpointNote.empty()) {
        if (Status made = checkpoint(checkpointNote, &head); !made.ok()) {
            return made;
        }
    } else if (Status read = readCheckpoint(checkpointNote, "the checkpoint given", head); !read.ok()) {
        return read;
    }
    // Leaves count from 0: a checkpoint of 5 records covers indexes 0 to 4, and a receipt at index
    // 5 needs a later one.
    if (index >= head.size) {
        return Status(Status::Code::Invalid,
                      "the receipt came after the checkpoint given (" + std::to_string(head.size) + " records)");
    }
    tlog::ProofFile proof;
    proof.extra = canonical;
    proof.index = index;
    // The path is built for the tree as it was at head.size, not as it is now, because it has to
    // lead to the root in that checkpoint.
    if (Status proven = tree->inclusionProof(index, head.size, proof.inclusion); !proven.ok()) {
        return proven;
    }
    proof.checkpointNote = checkpointNote;
    proofFile = proof.text();
    return Status();
}

// Checks the signature first, then the form, then the origin, and fills `head` only when all three
// hold. `source` serves the messages and is kept in the head; it has no part in the checks.
Status TransparencyLog::readCheckpoint(const std::string& note, const std::string& source, TreeHead& head) const
{
    if (!d->verifier) {
        return Status(Status::Code::Unavailable, "the log's key is not open");
    }
    tlog::OpenedNote opened;
    std::string problem;
    if (!tlog::openNote(note, {*d->verifier}, opened, problem)) {
        return Status(Status::Code::Invalid, "the checkpoint from " + source + " is not this log's: " + problem);
    }
    const std::optional<tlog::Checkpoint> checkpoint = tlog::Checkpoint::parse(opened.text, &problem);
    if (!checkpoint) {
        return Status(Status::Code::Invalid, "the checkpoint from " + source + ": " + problem);
    }
    // The signature shows which key signed, while the origin is a line inside the signed text, so
    // it is compared separately.
    if (checkpoint->origin != d->origin) {
        return Status(Status::Code::Invalid,
                      "the checkpoint from " + source + " is of the log " + checkpoint->origin + ", not " + d->origin);
    }
    head.size = checkpoint->size;
    head.root = checkpoint->root;
    head.source = source;
    return Status();
}

// Expects one witness to a line, the URL, a space and its key, and stops at the first line that
// does not fit. The list is emptied at the start, and after Invalid it still holds the witnesses
// read before the bad line, so the status decides whether to use it.
Status readWitnessList(const std::string& file, bool machineOnly, std::vector<LogWitness>& witnesses)
{
    witnesses.clear();
    const common::PathVerdict verdict = common::judgeFile(
        file, machineOnly ? common::TrustedOwners::MachineOnly : common::TrustedOwners::PersonOrMachine);
    if (!verdict.exists) {
        return Status(Status::Code::NotFound, "no witnesses are named in " + file);
    }
    // 022 picks the write bits of group and others: mode 0664 leaves 020 and is refused, 0644
    // leaves 0 and passes.
    if (!verdict.problem.empty() || (verdict.mode & 022) != 0) {
        return Status(Status::Code::Untrusted, "the witnesses named in " + file + " are not used: " +
                                                   (verdict.problem.empty() ? "writable by others" : verdict.problem));
    }
    std::ifstream in(file);
    if (!in) {
        return Status(Status::Code::ReadFailed, "cannot read " + file);
    }
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        // Counted before blank lines and comments are skipped, so the number in the message is the
        // line's place in the file.
        ++number;
        if (line.empty() || line[0] == '#') {
            continue;
        }
        // The first space divides the line. Without one, the whole line is taken as the URL and
        // the key is empty.
        const std::size_t space = line.find(' ');
        LogWitness witness;
        witness.url = line.substr(0, space);
        witness.verifierKey = space == std::string::npos ? std::string() : line.substr(space + 1);
        const std::optional<tlog::VerifierKey> key = tlog::VerifierKey::parse(witness.verifierKey);
        // A search with rfind() from position 0 can match only at the start, so the scheme has to
        // open the line. The key has to be of the cosigning type; a log's own ed25519 key is
        // refused here.
        if ((witness.url.rfind("http://", 0) != 0 && witness.url.rfind("https://", 0) != 0) || !key ||
            key->type() != tlog::signatureTypes::cosignatureV1) {
            return Status(Status::Code::Invalid, file + ", line " + std::to_string(number) +
                                                     ": not \"URL VERIFIER-KEY\" of a witness's cosigning key");
        }
        witnesses.push_back(std::move(witness));
    }
    return Status();
}

// Opens the note with this witness's key alone, so signatures by others do not count. A key that
// does not parse, or is of another type, gives false like a missing cosignature does.
bool cosignedBy(const std::string& note, const LogWitness& witness)
{
    const std::optional<tlog::VerifierKey> key = tlog::VerifierKey::parse(witness.verifierKey);
    tlog::OpenedNote opened;
    std::string problem;
    return key && key->type() == tlog::signatureTypes::cosignatureV1 && tlog::openNote(note, {*key}, opened, problem);
}

namespace {

// One witness as the publisher knows it: where, its key, and the size of
// the last checkpoint it cosigned (0 until it says).
struct PushTarget {
    LogWitness witness;
    // Parsed once in setWitnesses(), so a push need not read the key's text again.
    tlog::VerifierKey key;
    std::uint64_t cosignedSize = 0;
};

// Splits "http://host:port/prefix" into what the client needs.
bool splitUrl(const std::string& url, std::string& site, std::string& prefix)
{
    const std::size_t scheme = url.find("://");
    const std::size_t path = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    site = url.substr(0, path);
    prefix = path == std::string::npos ? std::string() : url.substr(path);
    // Callers append a path that begins with a slash, so one left here would be doubled.
    while (!prefix.empty() && prefix.back() == '/') {
        prefix.pop_back();
    }
    return scheme != std::string::npos;
}

// Pushes `note` (of the tree of `size` leaves) to one witness: the
// verified cosignature lines it gave, or "" (`problem` says why).
std::string pushTo(PushTarget& target, RecordTree& tree, const std::string& note, std::uint64_t size,
                   std::string& problem)
{
    std::string site;
    std::string prefix;
    if (!splitUrl(target.witness.url, site, prefix)) {
        problem = "not a URL: " + target.witness.url;
        return {};
    }
    httplib::Client client(site);
    client.set_connection_timeout(std::chrono::seconds(5));
    client.set_read_timeout(std::chrono::seconds(10));
    // A second try when the witness holds another size than we thought:
    // it says which, and the proof starts there.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::vector<std::string> proof;
        // A consistency proof leads from a smaller tree to a larger one, so nothing can be proved
        // to a witness that is ahead of this log.
        if (target.cosignedSize > size) {
            problem = "the witness holds a checkpoint of " + std::to_string(target.cosignedSize) +
                      " records, more than the log has: the log lost records";
            return {};
        }
        // No proof is needed from size 0, nor when the witness already holds this size; the hash
        // lines are then left out of the body.
        if (target.cosignedSize > 0 && target.cosignedSize < size) {
            if (Status proven = tree.consistencyProof(target.cosignedSize, size, proof); !proven.ok()) {
                problem = proven.message();
                return {};
            }
        }
        // The body is the old size, one base64 hash to a line, an empty line and the signed note.
        // The size and the hashes have to belong together, so both are made anew on each attempt.
        std::string body = "old " + std::to_string(target.cosignedSize) + "\n";
        for (const std::string& hash : proof) {
            body += tlog::base64Encode(hash) + "\n";
        }
        body += "\n" + note;
        const httplib::Result answer = client.Post((prefix + "/add-checkpoint").c_str(), body, "text/plain");
        if (!answer) {
            problem = "no answer from " + target.witness.url + ": " + httplib::to_string(answer.error());
            return {};
        }
        // The answer's body is the size the witness holds. If we assumed 0, the log has 120
        // records and the witness says 80, the second attempt sends "old 80" with the proof from
        // 80 to 120.
        if (answer->status == 409) {
            const std::string& said = answer->body;
            if (said.empty() || said.find_first_not_of("0123456789\n") != std::string::npos) {
                problem = "the witness answered 409 without its size";
                return {};
            }
            target.cosignedSize = std::stoull(said);
            continue;
        }
        if (answer->status != 200) {
            problem = target.witness.url + " refused the checkpoint (" + std::to_string(answer->status) +
                      "): " + answer->body;
            return {};
        }
        // Only what verifies with the witness's key is kept.
        tlog::OpenedNote opened;
        // The witness answers with signature lines only. Put after the note that was sent, they
        // form a whole note that can be opened with its key.
        if (!tlog::openNote(note + answer->body, {target.key}, opened, problem)) {
            problem = "the witness's answer: " + problem;
            return {};
        }
        // Moved forward only after the cosignature verified, since the next push proves its
        // consistency from this size.
        target.cosignedSize = size;
        std::string lines;
        for (std::size_t from = 0; from < answer->body.size();) {
            const std::size_t end = answer->body.find('\n', from);
            const std::string line = answer->body.substr(from, end - from);
            // A signature line carries its key's name between two spaces, so lines under other
            // names are dropped. Each line kept ends in a newline, even if the answer's last one
            // had none, so that lines of several witnesses can be joined.
            if (line.find(" " + target.key.name() + " ") != std::string::npos) {
                lines += line + "\n";
            }
            from = end == std::string::npos ? answer->body.size() : end + 1;
        }
        return lines;
    }
    problem = "the witness changed its size twice";
    return {};
}

// Writes `text` to `file` whole: a new file renamed over the old one.
void writeWhole(const std::string& file, const std::string& text)
{
    // The new file lies in the same directory, so the rename replaces the old one in a single step
    // and a reader finds either the old text or the new.
    const std::string fresh = file + ".new";
    {
        std::ofstream out(fresh, std::ios::binary | std::ios::trunc);
        out << text;
        // A failed write leaves the old file in place and is not reported. The enclosing block
        // closes the stream before the file is renamed.
        if (!out.flush()) {
            return;
        }
    }
    ::chmod(fresh.c_str(), 0600);
    ::rename(fresh.c_str(), file.c_str());
}

}  // namespace

// Asks a witness for the latest checkpoint it serves for `origin` and sets `note` only when that
// carries its cosignature. The log's own signature and its origin line are checked by
// readCheckpoint(), not here.
Status fetchCosignedCheckpoint(const LogWitness& witness, const std::string& origin, std::string& note)
{
    std::string site;
    std::string prefix;
    if (!splitUrl(witness.url, site, prefix)) {
        return Status(Status::Code::Invalid, "not a URL: " + witness.url);
    }
    httplib::Client client(site);
    client.set_connection_timeout(std::chrono::seconds(5));
    client.set_read_timeout(std::chrono::seconds(10));
    // The origin contains slashes, so its hash in hex stands for it as a single path segment.
    const httplib::Result answer =
        client.Get((prefix + "/" + tlog::hexEncode(tlog::sha256(origin)) + "/checkpoint").c_str());
    if (!answer) {
        return Status(Status::Code::Unavailable,
                      "no answer from the witness " + witness.url + ": " + httplib::to_string(answer.error()));
    }
    // Kept apart from other failures, so that a caller can tell a witness that does not know this
    // log from one that cannot be used now.
    if (answer->status == 404) {
        return Status(Status::Code::NotFound,
                      "the witness " + witness.url + " has cosigned no checkpoint of " + origin);
    }
    if (answer->status != 200) {
        return Status(Status::Code::Unavailable,
                      "the witness " + witness.url + " answered " + std::to_string(answer->status));
    }
    if (!cosignedBy(answer->body, witness)) {
        return Status(Status::Code::Untrusted,
                      "the checkpoint the witness " + witness.url + " serves carries no cosignature of its key");
    }
    note = answer->body;
    return Status();
}

// State the callers share with the publisher's thread. The guarded fields need the mutex. The log
// is held by reference and has to outlive the publisher.
struct CONSENTRY_ENGINE_NO_EXPORT CheckpointPublisher::Private {
    explicit Private(const TransparencyLog& theLog) : log(theLog) {}

    const TransparencyLog& log;
    Mutex mutex;
    std::condition_variable wake;
    bool stopping CONSENTRY_GUARDED_BY(mutex) = false;
    bool flushWanted CONSENTRY_GUARDED_BY(mutex) = false;
    bool flushRunning CONSENTRY_GUARDED_BY(mutex) = false;
    std::uint64_t flushesDone CONSENTRY_GUARDED_BY(mutex) = 0;
    bool journal CONSENTRY_GUARDED_BY(mutex) = true;
    std::vector<PushTarget> witnesses CONSENTRY_GUARDED_BY(mutex);
    std::string cosignedFile CONSENTRY_GUARDED_BY(mutex);
    // Atomic, so published() can read it without waiting for the mutex.
    std::atomic<std::uint64_t> count{0};
    Status lastStatus CONSENTRY_GUARDED_BY(mutex);
    // The publisher's thread's own, from here on; flush() reads
    // `lastPublished` once that thread, holding the mutex, said it was done.
    // The head last published: none yet at first.
    // An empty tree is never published: there is nothing for it to bind.
    std::uint64_t publishedSize = 0;
    std::string publishedRoot = tlog::emptyRoot();
    // The tree's size at the last look, and whether it had grown then.
    std::uint64_t seenSize = 0;
    bool growing = false;
    TreeHead lastPublished;
    std::chrono::steady_clock::time_point publishedAt;
    std::thread thread;

    // Publishes the tree's head when it differs from the last published
    // and `due` says it is time. Runs on the publisher's thread only.
    Status publishIfNew(bool force)
    {
        // The head first, a point read: only a new one is signed and sent.
        TreeHead now;
        RecordTree* const tree = log.ledger().tree();
        if (tree == nullptr) {
            return Status(Status::Code::Unavailable, "the ledger keeps no tree");
        }
        if (Status read = tree->readTreeHead(now.size, now.root); !read.ok()) {
            return read;
        }
        // Compared with the last look, not the last publication, as it only chooses how long run()
        // waits before looking again.
        growing = now.size != seenSize;
        seenSize = now.size;
        if (now.size == publishedSize && now.root == publishedRoot) {
            return Status();
        }
        // After a checkpoint of 5000 records, a head of 5400 waits until a second has passed since
        // that one, while 6000 goes out at once. `force` skips the wait for flush() and for the
        // last round.
        const bool due = force || now.size >= publishedSize + 1000 ||
                         std::chrono::steady_clock::now() - publishedAt >= std::chrono::seconds(1);
        if (!due) {
            return Status();
        }
        std::string note;
        TreeHead head;
        // checkpoint() reads the head again, and the tree may have grown since `now`. What is sent
        // and remembered is therefore `head`, the one that was signed.
        if (Status made = log.checkpoint(note, &head); !made.ok()) {
            return made;
        }
        bool sendJournal = false;
        std::vector<PushTarget> targets;
        std::string keepIn;
        {
            // Copied so that the mutex is free during the network calls; otherwise the setters and
            // flush() would wait for the slowest witness.
            MutexLock lock(mutex);
            sendJournal = journal;
            targets = witnesses;
            keepIn = cosignedFile;
        }
        if (sendJournal) {
            journal::sendCheckpoint(log.origin(), head.size, note);
        }
        // The witnesses are asked one after the other on this thread: a
        // slow one delays the next checkpoint, never an answer.
        std::string cosignatures;
        Status pushed;
        for (PushTarget& target : targets) {
            // New for each witness, because a text in it afterwards counts as that witness's
            // failure. One failure does not stop the others from being asked.
            std::string problem;
            cosignatures += pushTo(target, *log.ledger().tree(), note, head.size, problem);
            if (!problem.empty()) {
                pushed = Status(Status::Code::Unavailable, problem);
            }
        }
        // The signed note followed by the cosignature lines is one note again. If no witness
        // cosigned, the file keeps the last checkpoint that had a cosignature.
        if (!keepIn.empty() && !cosignatures.empty()) {
            writeWhole(keepIn, note + cosignatures);
        }
        {
            MutexLock lock(mutex);
            for (std::size_t i = 0; i < targets.size() && i < witnesses.size(); ++i) {
                // Hands back the sizes the witnesses confirmed or reported, so the next push
                // starts its proof there and not from the old figure.
                witnesses[i].cosignedSize = targets[i].cosignedSize;
            }
        }
        publishedSize = head.size;
        publishedRoot = head.root;
        publishedAt = std::chrono::steady_clock::now();
        count.fetch_add(1, std::memory_order_relaxed);
        MutexLock lock(mutex);
        lastPublished = head;
        return pushed;
    }

    void run()
    {
        MutexLock lock(mutex);
        for (;;) {
            // A quarter of a second while records come (a thousand of them
            // are a checkpoint's worth), once a second while none do.
            wake.wait_for(lock.forWaiting(), growing ? std::chrono::milliseconds(250) : std::chrono::milliseconds(1000),
                          [this]() CONSENTRY_REQUIRES(mutex) { return stopping || flushWanted; });
            // Both requests are read and the flush cleared before the mutex is let go, so a flush
            // asked for while this round publishes stays set and gets a round of its own.
            const bool flushing = flushWanted;
            const bool last = stopping;
            flushWanted = false;
            flushRunning = flushing;
            // publishIfNew() takes this mutex itself and may wait on the network, so it is not
            // called with the mutex held.
            lock.unlock();
            const Status status = publishIfNew(flushing || last);
            lock.lock();
            // Stored before the counter goes up, so a caller of flush() that wakes finds the
            // status of the round it waited for.
            lastStatus = status;
            if (flushing) {
                ++flushesDone;
                flushRunning = false;
                wake.notify_all();
            }
            // Tested after publishing, so a stop still sends out a head that was not yet due.
            if (last) {
                return;
            }
        }
    }
};

CheckpointPublisher::CheckpointPublisher(const TransparencyLog& log) : d(std::make_unique<Private>(log))
{
    // Set a second back, so the first head is due as soon as it is seen. The thread reads this
    // field, so it is started only afterwards.
    d->publishedAt = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    d->thread = std::thread([this] { d->run(); });
}

CheckpointPublisher::~CheckpointPublisher()
{
    {
        MutexLock lock(d->mutex);
        d->stopping = true;
    }
    d->wake.notify_all();
    // Waits for the thread's last forced round, which can take as long as the witnesses' timeouts.
    // Without the join, the thread would go on using state that is being destroyed.
    d->thread.join();
}

void CheckpointPublisher::setJournal(bool send)
{
    MutexLock lock(d->mutex);
    d->journal = send;
}

// Replaces the whole list and takes effect from the next checkpoint. A witness whose key does not
// parse is left out. The others start at size 0, and one that already holds a checkpoint corrects
// this with its 409 answer.
void CheckpointPublisher::setWitnesses(std::vector<LogWitness> witnesses, std::string cosignedFile)
{
    std::vector<PushTarget> targets;
    for (LogWitness& witness : witnesses) {
        if (const std::optional<tlog::VerifierKey> key = tlog::VerifierKey::parse(witness.verifierKey)) {
            targets.push_back(PushTarget{std::move(witness), *key, 0});
        }
    }
    MutexLock lock(d->mutex);
    d->witnesses = std::move(targets);
    d->cosignedFile = std::move(cosignedFile);
}

// Blocks until a forced round that began after this call is done. With 4 flushes done and none
// running it waits for the 5th; with one running, for the 6th. Callers that come before a round
// starts share it.
Status CheckpointPublisher::flush(TreeHead* published)
{
    MutexLock lock(d->mutex);
    // A flush under way may have read the tree before the caller's last
    // write: the next one is the caller's.
    const std::uint64_t target = d->flushesDone + (d->flushRunning ? 2 : 1);
    d->flushWanted = true;
    d->wake.notify_all();
    d->wake.wait(lock.forWaiting(), [&]() CONSENTRY_REQUIRES(d->mutex) { return d->flushesDone >= target; });
    // Copied with the mutex held. If the tree had nothing new, this is the head of an earlier
    // publication.
    if (published != nullptr) {
        *published = d->lastPublished;
    }
    return d->lastStatus;
}

// Counts heads signed and sent out, including those a witness did not cosign. Relaxed order is
// enough, since no other data is read on the strength of this number.
std::uint64_t CheckpointPublisher::published() const
{
    return d->count.load(std::memory_order_relaxed);
}

}  // namespace consentry::engine
