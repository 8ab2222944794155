/*
 * Signs the head of a ledger's record tree as a checkpoint note, proves that a receipt is in that
 * tree, and publishes new heads to the journal from a background thread. TransparencyLog::open()
 * must succeed first: it loads or makes the key, and until then checkpoint(), prove() and
 * readCheckpoint() answer Unavailable. A proof pairs a note, fresh or given by the caller, with an
 * inclusion path for the same tree size. CheckpointPublisher calls checkpoint() on its own thread
 * and shares its state with callers under one mutex, so the log must outlive it.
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
#include <mutex>
#include <thread>
#include <cstring>
#include <fstream>
#include <optional>

#include "Merkle.h"
#include "consentry/engine/Journal.h"
#include "Note.h"
#include "ProofFile.h"
#include "TrustedPath.h"

namespace consentry::engine {

namespace {

// Escapes every byte outside letters, digits, '.', '_' and '-' as '%' and two hex digits: "my app"
// gives "my%20app". A '/' inside a part becomes "%2F", so it can't pass for the separator in
// originFor(), and an empty part still leaves "-".
std::string escapedPart(const std::string& part)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : part) {
        // A plain char may be negative, and the shift below would then index outside `digits`.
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
    return out.empty() ? "-" : out;
}

// Falls back to the host name when the id file is missing or its first line is shorter than 8
// characters.
std::string machineId()
{
    std::ifstream file("/etc/machine-id");
    std::string id;
    if (std::getline(file, id) && id.size() >= 8) {
        return id;
    }
    // The buffer starts zeroed and its last byte is never offered to gethostname(), so even a cut
    // name is terminated.
    char name[256] = {};
    return gethostname(name, sizeof name - 1) == 0 ? std::string(name) : std::string("unknown-machine");
}

std::string userName()
{
    const struct passwd* const entry = getpwuid(geteuid());
    return entry != nullptr && entry->pw_name != nullptr ? std::string(entry->pw_name)
                                                         : "uid" + std::to_string(geteuid());
}

// The key file's bytes, read through a descriptor that is the file judged:
// no link, owned by us, readable by us alone.
Status readKeyFile(const std::string& path, std::string& text)
{
    const common::PathVerdict verdict = common::judgeFile(path, common::TrustedOwners::PersonOrMachine);
    if (!verdict.problem.empty()) {
        return Status(Status::Code::Untrusted, "the log's key " + path + " is not kept safe: " + verdict.problem);
    }
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the S_ISREG test then refuses. Only
    // ENOENT becomes NotFound, the one code on which open() makes a key.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return Status(errno == ENOENT ? Status::Code::NotFound : Status::Code::ReadFailed,
                      "cannot read the log's key " + path + ": " + std::strerror(errno));
    }
    struct stat status {};
    // Asked of the descriptor, so the answer holds for the file being read even if the path was
    // swapped after judgeFile(). Any group or other bit refuses it: 0640 & 077 is 040.
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid() ||
        (status.st_mode & 077) != 0) {
        ::close(fd);
        return Status(Status::Code::Untrusted, "the log's key " + path +
                                                   " is not a file of yours that only you can read (mode 0600)");
    }
    char buffer[512];
    const ssize_t read = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (read <= 0) {
        return Status(Status::Code::Invalid, "the log's key " + path + " is empty");
    }
    text.assign(buffer, static_cast<std::size_t>(read));
    // Drops the line end that writeKeyFile() adds, so the parser sees the bare key text.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return Status();
}

Status writeKeyFile(const std::string& path, const std::string& text)
{
    // The max keeps the root folder: for "/key" rfind gives 0 and the folder is "/", while
    // "/a/key" gives "/a".
    const common::PathVerdict folder = common::judgeFolder(
        path.substr(0, std::max<std::size_t>(path.rfind('/'), 1)), common::TrustedOwners::PersonOrMachine);
    if (path.find('/') != std::string::npos && !folder.problem.empty()) {
        return Status(Status::Code::Untrusted, "the log's key would be kept in a folder that is not yours alone: " +
                                                   folder.problem);
    }
    // O_EXCL: two programs making the key at once keep one, the first.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return Status(errno == EEXIST ? Status::Code::Conflict : Status::Code::WriteFailed,
                      "cannot make the log's key " + path + ": " + std::strerror(errno));
    }
    const std::string line = text + "\n";
    // A short write counts as a failure, and the key is reported as written only once fsync() has
    // succeeded.
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && fsync(fd) == 0;
    ::close(fd);
    // A partial file left behind would make every later O_EXCL attempt end in Conflict.
    if (!written) {
        ::unlink(path.c_str());
        return Status(Status::Code::WriteFailed, "cannot write the log's key " + path);
    }
    return Status();
}

}  // namespace

struct ENGINE_NO_EXPORT TransparencyLog::Private {
    Private(ReceiptLedger& theLedger, std::string file, std::string name)
        : ledger(theLedger), keyFile(std::move(file)), origin(std::move(name))
    {}
    ReceiptLedger& ledger;
    const std::string keyFile;
    const std::string origin;
    // Set together with `verifier` by open(), and empty before it. A key here also means that
    // open() found the ledger's tree.
    std::optional<tlog::SigningKey> key;
    std::optional<tlog::VerifierKey> verifier;

    Status treeHead(TreeHead& head) const
    {
        RecordTree* const tree = ledger.tree();
        if (tree == nullptr) {
            return Status(Status::Code::Unavailable, "this ledger keeps no tree");
        }
        head.source = "the store";
        return tree->readTreeHead(head.size, head.root);
    }
    // Needs `key` to be set. The signature covers the checkpoint text alone; the extra line break
    // forms the blank line that the signed note format puts between text and signatures.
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

TransparencyLog::~TransparencyLog() = default;

// The name depends on machine, effective user and application. Since it is also the key's name,
// moving a store to another machine or user makes open() refuse the old key.
std::string TransparencyLog::originFor(const std::string& application)
{
    return "consentry.log/" + escapedPart(machineId()) + "/" + escapedPart(userName()) + "/" +
           escapedPart(application);
}

std::string TransparencyLog::keyFileFor(const std::string& storePath)
{
    return storePath + ".log-key";
}

// With `mayCreate`, a key is made only when none exists: one that is untrusted or unreadable is
// reported, never replaced. The origin is checked before that, because a new key is generated
// under it.
Status TransparencyLog::open(bool mayCreate)
{
    if (d->ledger.tree() == nullptr) {
        return Status(Status::Code::Unavailable, "this ledger keeps no tree, so it has no log to sign");
    }
    if (!tlog::validKeyName(d->origin)) {
        return Status(Status::Code::Invalid, "a log's origin holds no space and no '+': " + d->origin);
    }
    std::string text;
    Status read = readKeyFile(d->keyFile, text);
    if (read.code() == Status::Code::NotFound && mayCreate) {
        const std::optional<tlog::SigningKey> made = tlog::SigningKey::generate(d->origin);
        if (!made) {
            return Status(Status::Code::WriteFailed, "cannot make a key for the log");
        }
        const Status written = writeKeyFile(d->keyFile, made->privateText());
        // Conflict means the file appeared after the first read, so it falls through to reading
        // that file.
        if (!written.ok() && written.code() != Status::Code::Conflict) {
            return written;
        }
        // Another program may have made it first: its key is the log's.
        read = readKeyFile(d->keyFile, text);
    }
    if (!read.ok()) {
        return read;
    }
    d->key = tlog::SigningKey::parse(text);
    // A key that parses but carries another name or signature type is dropped again, so the other
    // methods go on answering Unavailable.
    if (!d->key || d->key->name() != d->origin || d->key->type() != tlog::signatureTypes::ed25519) {
        d->key.reset();
        return Status(Status::Code::Invalid, "the file " + d->keyFile + " holds no key of the log " + d->origin);
    }
    d->verifier = tlog::VerifierKey::parse(d->key->verifierKey());
    return Status();
}

const std::string& TransparencyLog::origin() const
{
    return d->origin;
}

std::string TransparencyLog::verifierKey() const
{
    return d->key ? d->key->verifierKey() : std::string();
}

// `head`, when given, receives exactly the head that was signed, so the caller need not read the
// tree again and perhaps find it grown. Neither output changes on failure.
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

// With an empty `note` a new checkpoint is made; otherwise the given one must be this log's own.
// `proofFile` is written only on success.
Status TransparencyLog::prove(const std::string& receiptId, std::string& proofFile, const std::string& note) const
{
    if (!d->key) {
        return Status(Status::Code::Unavailable, "the log's key is not open");
    }
    RecordTree* const tree = d->ledger.tree();
    std::uint64_t index = 0;
    std::string canonical;
    // The leaf is looked up before the checkpoint is made, so a new checkpoint read afterwards can
    // already cover it.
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
    // Indexes start at 0: a receipt at index 5 needs a checkpoint of at least 6 records.
    if (index >= head.size) {
        return Status(Status::Code::Invalid, "the receipt came after the checkpoint given (" +
                                                 std::to_string(head.size) + " records)");
    }
    tlog::ProofFile proof;
    proof.extra = canonical;
    proof.index = index;
    // The path is built for the checkpoint's size, not the tree's present one, so that it leads to
    // the root in the note.
    if (Status proven = tree->inclusionProof(index, head.size, proof.inclusion); !proven.ok()) {
        return proven;
    }
    proof.checkpointNote = checkpointNote;
    proofFile = proof.text();
    return Status();
}

// Checks the signature first and parses only the text it covers. `head` is filled in after every
// check has passed, with `source` as the caller's label for where the note came from.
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
    // The signature check doesn't compare the origin line inside the text, so it is matched here.
    if (checkpoint->origin != d->origin) {
        return Status(Status::Code::Invalid,
                      "the checkpoint from " + source + " is of the log " + checkpoint->origin + ", not " + d->origin);
    }
    head.size = checkpoint->size;
    head.root = checkpoint->root;
    head.source = source;
    return Status();
}

struct ENGINE_NO_EXPORT CheckpointPublisher::Private {
    explicit Private(const TransparencyLog& theLog) : log(theLog) {}

    const TransparencyLog& log;
    // Guards the flags, `flushesDone`, `journal`, `lastPublished` and `lastStatus`. The size, root
    // and time of the last publication need no lock, as only the publisher's thread touches them
    // once it has started.
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    bool flushWanted = false;
    bool flushRunning = false;
    std::uint64_t flushesDone = 0;
    bool journal = true;
    std::atomic<std::uint64_t> count{0};
    // The head last published: none yet at first.
    std::uint64_t publishedSize = 0;
    std::string publishedRoot;
    TreeHead lastPublished;
    Status lastStatus;
    std::chrono::steady_clock::time_point publishedAt;
    std::thread thread;

    // Publishes the tree's head when it differs from the last published
    // and `due` says it is time. Runs on the publisher's thread only.
    Status publishIfNew(bool force)
    {
        std::string note;
        TreeHead head;
        if (Status made = log.checkpoint(note, &head); !made.ok()) {
            return made;
        }
        // Applies to a forced pass too: a flush with nothing new succeeds without publishing
        // again.
        if (head.size == publishedSize && head.root == publishedRoot) {
            return Status();
        }
        // Limits ordinary passes to one publication a second unless 1000 records have come in:
        // after size 40, a head of 1040 goes out at once, while 1039 waits for the second to pass.
        const bool due = force || head.size >= publishedSize + 1000 ||
                         std::chrono::steady_clock::now() - publishedAt >= std::chrono::seconds(1);
        if (!due) {
            return Status();
        }
        bool sendJournal = false;
        {
            // The flag is copied so that the lock isn't held while the journal is written to.
            std::lock_guard<std::mutex> lock(mutex);
            sendJournal = journal;
        }
        if (sendJournal) {
            journal::sendCheckpoint(log.origin(), head.size, note);
        }
        // Reached with the journal off as well: the head still counts as published.
        publishedSize = head.size;
        publishedRoot = head.root;
        publishedAt = std::chrono::steady_clock::now();
        count.fetch_add(1, std::memory_order_relaxed);
        std::lock_guard<std::mutex> lock(mutex);
        lastPublished = head;
        return Status();
    }

    void run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            // The timeout makes this a poll: new records are noticed within about 200 ms without
            // anyone waking the thread.
            wake.wait_for(lock, std::chrono::milliseconds(200), [this] { return stopping || flushWanted; });
            const bool flushing = flushWanted;
            const bool last = stopping;
            // Cleared before the tree is read, so a flush asked for during the pass sets it again
            // and gets a pass of its own.
            flushWanted = false;
            flushRunning = flushing;
            // publishIfNew() takes the same mutex, which is not recursive, so holding it here
            // would deadlock.
            lock.unlock();
            const Status status = publishIfNew(flushing || last);
            lock.lock();
            lastStatus = status;
            if (flushing) {
                ++flushesDone;
                flushRunning = false;
                wake.notify_all();
            }
            // Tested after the pass, so stopping still publishes a head that is new.
            if (last) {
                return;
            }
        }
    }
};

CheckpointPublisher::CheckpointPublisher(const TransparencyLog& log) : d(std::make_unique<Private>(log))
{
    // Backdated by the one-second limit so that the first head is due at once, and set before the
    // thread starts reading it.
    d->publishedAt = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    d->thread = std::thread([this] { d->run(); });
}

CheckpointPublisher::~CheckpointPublisher()
{
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->stopping = true;
    }
    d->wake.notify_all();
    // Waits for the final forced pass; the state that the thread uses is destroyed only
    // afterwards.
    d->thread.join();
}

void CheckpointPublisher::setJournal(bool send)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->journal = send;
}

// Blocks until a pass that began after this call has ended, then returns that or a later pass's
// status.
Status CheckpointPublisher::flush(TreeHead* published)
{
    std::unique_lock<std::mutex> lock(d->mutex);
    // A flush under way may have read the tree before the caller's last
    // write: the next one is the caller's.
    const std::uint64_t target = d->flushesDone + (d->flushRunning ? 2 : 1);
    d->flushWanted = true;
    d->wake.notify_all();
    d->wake.wait(lock, [&] { return d->flushesDone >= target; });
    if (published != nullptr) {
        *published = d->lastPublished;
    }
    return d->lastStatus;
}

std::uint64_t CheckpointPublisher::published() const
{
    // Relaxed order is enough, since the number stands alone and no other data is read on the
    // strength of it.
    return d->count.load(std::memory_order_relaxed);
}

}  // namespace consentry::engine
