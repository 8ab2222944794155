/*
 * Turns consent receipts and log checkpoints into structured systemd journal entries, and reads
 * checkpoints back. A receipt or checkpoint becomes a list of NAME=value strings, which is checked
 * and then posted to one process-wide bounded queue. A detached thread takes entries off that
 * queue and hands them to the journal, so posting doesn't wait for the journal. Success from the
 * sending functions therefore means "queued", and a caller that needs the entries handed over must
 * flush afterwards. Reading bypasses the queue: it opens the local journal directly and keeps only
 * checkpoints whose recorded sender matches the given user and program.
 */
#include "consentry/engine/Journal.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-journal.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include "Locks.h"
#include "consentry/engine/TerminalText.h"

using consentry::common::Mutex;
using consentry::common::MutexLock;

namespace consentry::engine::journal {

namespace {

// Relaxed access is enough because the flag publishes no other data; a thread may merely see a
// change a little late.
std::atomic<bool> turnedOn{true};

bool offInTheEnvironment()
{
    // Read once, on the first call, so changing the variable later has no effect. Only the exact
    // text "off" counts: "OFF", "0" or an unset variable leaves the journal on.
    static const bool off = [] {
        const char* said = std::getenv("CONSENTRY_JOURNAL");
        return said != nullptr && std::strcmp(said, "off") == 0;
    }();
    return off;
}

// The journal's rule for a field's name.
bool isFieldName(const std::string& name)
{
    // Names with a leading underscore are reserved for fields journald adds itself, such as _UID,
    // which readCheckpoints relies on to tell who sent an entry.
    if (name.empty() || name.size() > 64 || name[0] == '_' || (name[0] >= '0' && name[0] <= '9')) {
        return false;
    }
    for (const char c : name) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
            return false;
        }
    }
    return true;
}

// The entries wait here for one thread of their own that sends them: a
// journal that stalls (stopped, its socket's queue full) holds up that
// thread, never the one that recorded a receipt. The queue is bounded; what
// a full queue drops is counted, and said in the next entry that goes.
class Outbox {
public:
    static Outbox& instance()
    {
        // Never destroyed: the sender may be blocked in a send at exit.
        static Outbox* const outbox = new Outbox;
        return *outbox;
    }

    // Takes ownership of the entry and returns without waiting for the journal. When the queue is
    // full it is the new entry that is lost; those already waiting keep their places.
    void post(std::vector<std::string> entry)
    {
        {
            MutexLock lock(mutex);
            if (waiting.size() >= capacity) {
                ++dropped;
                return;
            }
            waiting.push_back(std::move(entry));
            // The first entry starts the thread and registers the exit handler, so a process that
            // posts nothing has neither. The new thread blocks on the mutex in run() until this
            // scope releases it.
            if (!started) {
                started = true;
                std::thread([this] { run(); }).detach();
                std::atexit([] { Outbox::instance().drain(std::chrono::seconds(5)); });
            }
        }
        // Both the sender and callers of drain() wait on this one condition, so waking a single
        // waiter could pick one that has nothing to do.
        changed.notify_all();
    }

    // Waits until what was posted is sent, or `limit` passed.
    void drain(std::chrono::milliseconds limit)
    {
        MutexLock lock(mutex);
        // An empty queue isn't enough: the last entry may have been taken off but still be on its
        // way, which `sending` shows. With nothing ever posted this returns at once.
        changed.wait_for(lock.forWaiting(), limit,
                         [this]() CONSENTRY_REQUIRES(mutex) { return waiting.empty() && !sending; });
    }

private:
    static constexpr std::size_t capacity = 4096;

    void run()
    {
        MutexLock lock(mutex);
        for (;;) {
            changed.wait(lock.forWaiting(), [this]() CONSENTRY_REQUIRES(mutex) { return !waiting.empty(); });
            std::vector<std::string> entry = std::move(waiting.front());
            waiting.pop_front();
            // Taken and reset under the lock, so drops that happen during the sends below count
            // towards the next notice. If 3 entries were lost, one notice carrying
            // CONSENTRY_DROPPED=3 goes ahead of the entry just taken.
            const std::uint64_t lost = dropped;
            dropped = 0;
            // Must be set before the lock is released, or drain() could see an empty queue and
            // return while this entry is still unsent.
            sending = true;
            // The sends may block, so they run without the mutex; otherwise post() would stall
            // along with the journal.
            lock.unlock();
            if (lost > 0) {
                std::vector<std::string> said = {"MESSAGE=consentry: " + std::to_string(lost) +
                                                     " journal entr(y/ies) dropped: the journal took none for a while",
                                                 std::string("MESSAGE_ID=") + messageIds::entriesDropped, "PRIORITY=4",
                                                 "CONSENTRY_DROPPED=" + std::to_string(lost)};
                sendNow(said);
            }
            sendNow(entry);
            lock.lock();
            sending = false;
            changed.notify_all();
        }
    }

    static void sendNow(std::vector<std::string>& lines)
    {
        // The parts point into the strings without copying them, so `lines` must stay unchanged
        // until the call below returns. Explicit lengths let values hold NUL bytes.
        std::vector<iovec> parts(lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            parts[i].iov_base = lines[i].data();
            parts[i].iov_len = lines[i].size();
        }
        sd_journal_sendv(parts.data(), static_cast<int>(parts.size()));
    }

    Mutex mutex;
    std::condition_variable changed;
    std::deque<std::vector<std::string>> waiting CONSENTRY_GUARDED_BY(mutex);
    std::uint64_t dropped CONSENTRY_GUARDED_BY(mutex) = 0;
    bool sending CONSENTRY_GUARDED_BY(mutex) = false;
    bool started CONSENTRY_GUARDED_BY(mutex) = false;
};

}  // namespace

// An event that matches none of the names falls back to the general `answered` id, so the result
// is never null for an unfamiliar event.
const char* messageIdFor(const std::string& event)
{
    if (event == events::given) {
        return messageIds::given;
    }
    if (event == events::refused) {
        return messageIds::refused;
    }
    if (event == events::dismissed) {
        return messageIds::dismissed;
    }
    if (event == events::withdrawn) {
        return messageIds::withdrawn;
    }
    if (event == events::expired) {
        return messageIds::expired;
    }
    if (event == events::notApplied) {
        return messageIds::notApplied;
    }
    return messageIds::answered;
}

void setEnabled(bool enabled)
{
    turnedOn.store(enabled, std::memory_order_relaxed);
}

// Both switches must allow it: setEnabled(true) can't override CONSENTRY_JOURNAL=off.
bool enabled()
{
    return turnedOn.load(std::memory_order_relaxed) && !offInTheEnvironment();
}

// Queues one entry, or nothing at all: a single bad field name rejects the whole entry before it
// is posted. The names are checked, the values are passed on as they are.
Status send(const std::string& messageId, int priority, const std::string& message, const std::vector<Field>& fields)
{
    if (!enabled()) {
        return Status(Status::Code::Unavailable, "the journal is turned off for this process");
    }
    // Each field as NAME=bytes, whatever the bytes hold: the native
    // protocol carries newlines and NULs in a value.
    std::vector<std::string> lines;
    lines.reserve(fields.size() + 3);
    lines.push_back("MESSAGE=" + message);
    lines.push_back("MESSAGE_ID=" + messageId);
    lines.push_back("PRIORITY=" + std::to_string(priority));
    for (const Field& field : fields) {
        if (!isFieldName(field.name)) {
            return Status(Status::Code::Invalid,
                          "'" + terminalSafe(field.name, TerminalText::Field) + "' is no field name the journal takes");
        }
        lines.push_back(field.name + "=" + field.value);
    }
    Outbox::instance().post(std::move(lines));
    return Status();
}

void flush(std::chrono::milliseconds limit)
{
    Outbox::instance().drain(limit);
}

// The readable message gets terminal-safe forms of the application, policy and answer, while the
// fields carry the exact bytes for programs to compare. An empty answer drops the parentheses from
// the message, but its field is still sent, empty.
Status sendReceipt(const ConsentReceipt& receipt)
{
    const auto shown = [](const std::string& bytes) {
        return terminalSafe(bytes, TerminalText::Field);
    };
    // A grant for this time reads as one, in the line and in its own field.
    const bool once = receipt.lifetime == lifetimes::once;
    std::string message = "consentry: " + shown(receipt.application) + ": " + shown(receipt.policyName) + ": " +
                          receipt.event + (once ? " for this time only" : "");
    if (!receipt.answer.empty()) {
        message += " (" + shown(receipt.answer) + ")";
    }
    return send(messageIdFor(receipt.event), LOG_INFO, message,
                {{"CONSENTRY_APPLICATION", receipt.application},
                 {"CONSENTRY_POLICY", receipt.policyName},
                 {"CONSENTRY_EVENT", receipt.event},
                 {"CONSENTRY_ANSWER", receipt.answer},
                 {"CONSENTRY_RECEIPT_ID", receipt.receiptId},
                 {"CONSENTRY_TEXT_SHA256", receipt.textSha256},
                 // The same under a name journalctl -x fills in (its
                 // catalog takes only capitals and underscores).
                 {"CONSENTRY_TEXT_HASH", receipt.textSha256},
                 {"CONSENTRY_LIFETIME", once ? "for this time only" : "until withdrawn"},
                 {"CONSENTRY_RECORD_HASH", receipt.recordHash}});
}

Status sendCheckpoint(const std::string& origin, std::uint64_t size, const std::string& note)
{
    return send(messageIds::checkpoint, LOG_INFO,
                "consentry: checkpoint of " + terminalSafe(origin, TerminalText::Field) + ": " + std::to_string(size) +
                    " record(s)",
                {{"CONSENTRY_LOG_ORIGIN", origin},
                 {"CONSENTRY_TREE_SIZE", std::to_string(size)},
                 {"CONSENTRY_CHECKPOINT", note}});
}

namespace {

// The value of `field` in the entry the journal is at; false when it has none.
bool fieldOf(sd_journal* journal, const char* field, std::string& value)
{
    const void* data = nullptr;
    std::size_t length = 0;
    if (sd_journal_get_data(journal, field, &data, &length) < 0) {
        return false;
    }
    // The journal returns the name together with the value. For "_UID" the data might be
    // "_UID=1000": 9 bytes less a prefix of 5 leaves "1000".
    const std::size_t prefix = std::strlen(field) + 1;  // "FIELD="
    if (length < prefix) {
        return false;
    }
    // Copied because the journal's pointer holds only until the next call that reads data or moves
    // on.
    value.assign(static_cast<const char*>(data) + prefix, length - prefix);
    return true;
}

}  // namespace

// Both outputs are reset first, so earlier contents are lost even if opening fails. Finding no
// checkpoint is still success, with `found` empty.
Status readCheckpoints(const std::string& origin, unsigned uid, const std::string& executable,
                       std::vector<JournalCheckpoint>& found, std::size_t& ignored)
{
    found.clear();
    ignored = 0;
    sd_journal* journal = nullptr;
    if (const int opened = sd_journal_open(&journal, SD_JOURNAL_LOCAL_ONLY); opened < 0) {
        return Status(Status::Code::ReadFailed, std::string("cannot open the journal: ") + std::strerror(-opened));
    }
    const std::string originMatch = "CONSENTRY_LOG_ORIGIN=" + origin;
    const std::string idMatch = std::string("MESSAGE_ID=") + messageIds::checkpoint;
    sd_journal_add_match(journal, idMatch.data(), idMatch.size());
    // Matches on different fields must both hold, so only checkpoint entries for this origin are
    // visited.
    sd_journal_add_match(journal, originMatch.data(), originMatch.size());
    // _COMM is the first 15 bytes of the program's name.
    const std::string name = executable.substr(executable.rfind('/') + 1);
    const std::string comm = name.substr(0, 15);
    for (int step = 0; (step = sd_journal_next(journal)) > 0;) {
        std::string sentBy;
        std::string exe;
        std::string command;
        std::string note;
        // Any program can write the matched fields, so the sender is judged by the underscore
        // fields journald adds. When _EXE is present it alone decides, by full path; the shorter
        // _COMM is consulted only when _EXE is absent.
        const bool fromUs =
            fieldOf(journal, "_UID", sentBy) && sentBy == std::to_string(uid) &&
            (fieldOf(journal, "_EXE", exe) ? exe == executable : fieldOf(journal, "_COMM", command) && command == comm);
        // An entry from the right sender but without a note counts as ignored too.
        if (!fromUs || !fieldOf(journal, "CONSENTRY_CHECKPOINT", note)) {
            ++ignored;
            continue;
        }
        std::uint64_t received = 0;
        // The time is when journald received the entry, in microseconds since the epoch, not
        // anything stated in the note.
        sd_journal_get_realtime_usec(journal, &received);
        JournalCheckpoint checkpoint;
        checkpoint.note = std::move(note);
        checkpoint.time = recordTime(std::chrono::system_clock::time_point(std::chrono::microseconds(received)));
        found.push_back(std::move(checkpoint));
    }
    sd_journal_close(journal);
    return Status();
}

}  // namespace consentry::engine::journal
