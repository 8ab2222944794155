/*
 * Queues uses on the caller's thread and writes them to the ledger in batches on one background
 * thread. record() and recordPayload() both go through queue(), which checks the consent and
 * appends under the mutex. write() swaps the queue out, and commit() hashes payloads and appends
 * the batch with the lock released. flush() waits on counters the two sides share, and the
 * destructor lets the writer try what is left before it joins it. Reads go straight to the ledger,
 * so a queued use is not seen before its batch is committed. UseSummary folds one walk over a
 * policy's uses into a summary.
 */
#include "consentry/engine/ConsentUses.h"

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <QDate>
#include <QDateTime>
#include <QString>

#include "ConsentProtocol.h"
#include "Locks.h"
#include "Logger.h"
#include "consentry/engine/ConsentReceipt.h"
#include "consentry/engine/ConsentReceipts.h"
#include "consentry/engine/ConsentStore.h"
#include "consentry/engine/ReceiptLedger.h"

using consentry::common::Mutex;
using consentry::common::MutexLock;

namespace consentry::engine {

namespace {

// The size in bytes goes first, so a field that itself holds a colon or a line break cannot pass
// for two. "a:b" becomes "3:a:b", and an empty field still leaves "0:", which keeps the later
// fields in their places.
void addField(std::string& record, const std::string& field)
{
    record += std::to_string(field.size());
    record += ':';
    record += field;
    record += '\n';
}

// The batch: written every interval, at once when this many wait.
constexpr std::chrono::milliseconds batchInterval{100};
constexpr std::size_t batchSize = 512;
// Past this many waiting for a store that cannot be written, record()
// refuses rather than hold more.
constexpr std::size_t mostWaiting = 65536;
// With nothing recorded for this many intervals the writer sleeps until
// the next use, so that an idle host is not woken ten times a second.
constexpr int idleIntervals = 10;

}  // namespace

// A use of version 2 or later carries the digest of its content, and a pruned use the digest it
// kept. While the two are equal the record is the same text, so the content can be dropped without
// changing anything computed over the record.
std::string ConsentUse::canonicalRecord() const
{
    std::string record = isPruning() ? "consentry-pruning\n" : "consentry-use\n";
    addField(record, std::to_string(recordVersion));
    addField(record, time);
    if (isPruning()) {
        addField(record, std::to_string(dropped));
        addField(record, std::to_string(droppedUpTo));
        addField(record, keptFrom);
    } else if (isPrunedUse()) {
        addField(record, contentSha256);
    } else if (recordVersion >= 2) {
        addField(record, ConsentReceipt::sha256Hex(contentRecord()));
    } else {
        // Version 1 carried the content's fields in the record itself.
        record += contentRecord().substr(std::string("consentry-use-content\n").size());
    }
    // Part of the text itself, so a digest over this record also covers the hash of the one
    // before.
    addField(record, previousHash);
    return record;
}

// The heading, the fields and their order are fixed: version 2 records hold a digest of these
// exact bytes, and version 1 records hold the bytes themselves, less the heading, which
// canonicalRecord() cuts off by its length.
std::string ConsentUse::contentRecord() const
{
    std::string record = "consentry-use-content\n";
    addField(record, policyName);
    addField(record, tag);
    addField(record, destination);
    addField(record, std::to_string(bytes));
    addField(record, payloadSha256);
    addField(record, basis);
    addField(record, receiptId);
    return record;
}

bool ConsentUse::isPruning() const
{
    return type == useRecords::pruning;
}

bool ConsentUse::isPrunedUse() const
{
    return type == useRecords::prunedUse;
}

struct CONSENTRY_ENGINE_NO_EXPORT ConsentUses::Private {
    // A use as the caller's thread leaves it: the time is written out, and
    // the payload hashed, on the writer's.
    struct Waiting {
        std::chrono::system_clock::time_point at;
        std::string policyName;
        std::string tag;
        std::string destination;
        std::uint64_t bytes = 0;
        // Points at one of the useBases constants, so nothing here owns it. queue() replaces the
        // default once it knows the source.
        const char* basis = useBases::consent;
        // Absent for record(). An empty payload is still a payload, and commit() gives it a
        // digest.
        std::optional<std::string> payload;
    };

    // Both are held by reference, so the store and its ledger must outlive this object: the writer
    // uses the ledger until it is joined.
    explicit Private(ConsentStore& theStore) : store(theStore), ledger(theStore.receipts().ledger()) {}

    // Ok means queued, not written. A later failure to write shows in flush() and in the log, and
    // the use stays in the queue for the next try.
    Status queue(Waiting waiting)
    {
        // Read without the mutex: the constructor settles it before the object can be used, and
        // nothing changes it afterwards.
        if (!keepsUses.ok()) {
            return keepsUses;
        }
        if (waiting.policyName.empty() || waiting.destination.empty()) {
            return Status(Status::Code::Invalid, "a use names its policy and where it went");
        }
        std::string value;
        // Source and value decide together: an undecided source is refused whatever the value, and
        // any other needs a value that stands for the given event. This happens before the mutex
        // is taken, so the store is not read under it.
        const ConsentStore::Source source = store.sourceOf(waiting.policyName, value, ConsentStore::Wait::Never);
        if (source == ConsentStore::Source::Undecided || store.receipts().eventFor(value) != events::given) {
            return Status(
                Status::Code::NotAllowed,
                "'" + waiting.policyName + "' " +
                    (value == consentry::protocol::undecided ? std::string("is undecided") : "reads '" + value + "'") +
                    ": no consent allows it");
        }
        waiting.basis = source == ConsentStore::Source::Administrator ? useBases::administrator
                        : source == ConsentStore::Source::ThisTime    ? useBases::thisTime
                                                                      : useBases::consent;
        // Stamped here and not at commit, so that a use keeps its own time however long the store
        // takes to accept it.
        waiting.at = std::chrono::system_clock::now();
        MutexLock lock(mutex);
        // With 65536 waiting, the next use is refused. A batch the writer has taken out is not
        // counted until a failed commit puts it back.
        if (waitingUses.size() >= mostWaiting) {
            return Status(Status::Code::WriteFailed,
                          std::to_string(waitingUses.size()) +
                              " uses wait for a store that cannot be written: " + lastFailure.message());
        }
        waitingUses.push_back(std::move(waiting));
        // Counted under the same lock as the append, so the target flush() reads takes in each use
        // queued before it.
        ++queued;
        // The writer is woken only when it sleeps for want of uses, or a
        // batch is full; otherwise it comes by itself within an interval.
        const bool wake = writerIdle || waitingUses.size() == batchSize;
        // Cleared by whoever wakes the writer, so that callers who come before it runs do not
        // notify again.
        writerIdle = false;
        lock.unlock();
        if (wake) {
            wakeWriter.notify_one();
        }
        return Status();
    }

    // The writer's thread: a batch at a time until the object ends, and
    // then what is left.
    void write()
    {
        // Held all through the loop except around commit() and the listener; the waits give it up
        // while they sleep.
        MutexLock lock(mutex);
        // Intervals in a row that brought nothing. At ten, about a second, the timed waits give
        // way to one without a limit.
        int idle = 0;
        // What cuts an interval short: the end, a flush, or a full batch.
        const auto due = [this]() CONSENTRY_REQUIRES(mutex) {
            return stopping || flushWanted || waitingUses.size() >= batchSize;
        };
        for (;;) {
            if (waitingUses.empty() && !stopping && !flushWanted) {
                if (idle >= idleIntervals) {
                    writerIdle = true;
                    // With no time limit, each thing that can end this wait must also notify:
                    // queue() does when writerIdle is set, flush() and the destructor do so every
                    // time.
                    wakeWriter.wait(lock.forWaiting(), [this]() CONSENTRY_REQUIRES(mutex) {
                        return !waitingUses.empty() || stopping || flushWanted;
                    });
                    idle = 0;
                    // Woken by the first use: the rest of its batch comes
                    // within an interval.
                    wakeWriter.wait_for(lock.forWaiting(), batchInterval, due);
                } else {
                    wakeWriter.wait_for(lock.forWaiting(), batchInterval, due);
                    ++idle;
                }
            } else if (!due()) {
                // Uses came while the last batch was written.
                wakeWriter.wait_for(lock.forWaiting(), batchInterval, due);
            }
            // The one way out of the loop. A stop with uses still queued goes on to commit them
            // first, and returns here on the next turn.
            if (waitingUses.empty()) {
                flushWanted = false;
                written.notify_all();
                if (stopping) {
                    return;
                }
                continue;
            }
            idle = 0;
            std::vector<Waiting> batch;
            batch.swap(waitingUses);
            // Copied under the lock, since setRetention() may change it while the commit runs.
            const std::chrono::milliseconds keepFor = retentionWindow;
            // Callers go on queueing while payloads are hashed and the ledger writes.
            lock.unlock();
            const Status result = commit(batch, keepFor);
            lock.lock();
            if (result.ok()) {
                committed += batch.size();
                failedSince = false;
                if (writtenListener) {
                    // Copied and called without the lock, so that the listener may record uses or
                    // replace itself. It runs on the writer's thread: no batch is written until it
                    // returns, and a flush() in it could wait for the very thread it is on.
                    const WrittenListener tell = writtenListener;
                    lock.unlock();
                    tell(batch.size());
                    lock.lock();
                }
            } else {
                // Kept, in order, ahead of what came meanwhile.
                if (!failedSince || result.message() != lastFailure.message()) {
                    Logger::getDefaultInstance()->logError("consentry: " + std::to_string(batch.size()) +
                                                           " use(s) could not be recorded yet: " + result.message());
                }
                // Set until a commit succeeds, so a store that fails ten times a second with one
                // message is logged once, and again when the message changes.
                failedSince = true;
                batch.insert(batch.end(), std::make_move_iterator(waitingUses.begin()),
                             std::make_move_iterator(waitingUses.end()));
                waitingUses.swap(batch);
                // Releases the flushes that wait, which then report this failure.
                ++failures;
                // At the end one failed commit is the last. Unless the queue were cleared, the
                // loop would try for ever and the destructor would hang in join().
                if (stopping) {
                    Logger::getDefaultInstance()->logError("consentry: " + std::to_string(waitingUses.size()) +
                                                           " use(s) were not recorded: " + result.message());
                    waitingUses.clear();
                }
            }
            lastFailure = result;
            // A flush waits for what came during this commit too: written
            // at once, not an interval later.
            flushWanted = flushWanted && result.ok() && !waitingUses.empty();
            // Several flushes may wait, each with its own target, so all are woken to check.
            written.notify_all();
            // A full batch does not cut this wait short: the uses just put back may already number
            // 512 or more, and the writer would then retry without a pause.
            if (!result.ok() && !stopping) {
                // Tried again after an interval, not at once.
                wakeWriter.wait_for(lock.forWaiting(), batchInterval,
                                    [this]() CONSENTRY_REQUIRES(mutex) { return stopping || flushWanted; });
            }
        }
    }

    // Runs on the writer's thread without the mutex, so it must keep off the guarded fields. The
    // batch is copied from and left whole, because write() puts it back in the queue when this
    // fails.
    Status commit(std::vector<Waiting>& batch, std::chrono::milliseconds keepFor)
    {
        std::vector<std::pair<ConsentUse, std::optional<std::string>>> records;
        records.reserve(batch.size());
        for (Waiting& waiting : batch) {
            ConsentUse use;
            use.time = recordTime(waiting.at);
            use.policyName = waiting.policyName;
            use.tag = waiting.tag;
            use.destination = waiting.destination;
            use.bytes = waiting.bytes;
            use.basis = waiting.basis;
            std::optional<std::string> kept;
            if (waiting.payload) {
                use.payloadSha256 = ConsentReceipt::sha256Hex(*waiting.payload);
                // A payload over the limit is not kept, but its size and the digest of the whole
                // of it are still recorded.
                if (waiting.payload->size() <= payloadLimit) {
                    kept = *waiting.payload;
                }
            }
            records.emplace_back(std::move(use), std::move(kept));
        }
        const auto now = std::chrono::system_clock::now();
        // Pruned once the oldest use is a thirtieth of the window past it
        // (a day of 30): a pruning record a day at most, not one a batch.
        const auto slack = std::max<std::chrono::milliseconds>(keepFor / 30, std::chrono::milliseconds(1));
        // With 30 days kept, the two bounds lie 30 and 31 days back. With the shortest window, one
        // second, they are 33 ms apart.
        return ledger.appendUses(records, recordTime(now - keepFor), recordTime(now - keepFor - slack));
    }

    ConsentStore& store;
    ReceiptLedger& ledger;
    // Unavailable for a ledger that keeps no uses: every record() says so
    // at once, rather than queue what can never be written.
    Status keepsUses;
    mutable Mutex mutex;
    std::condition_variable wakeWriter;
    std::condition_variable written;
    std::vector<Waiting> waitingUses CONSENTRY_GUARDED_BY(mutex);
    // Uses are committed in the order they were queued, so once committed reaches the value queued
    // had at some moment, all those uses are written.
    std::uint64_t queued CONSENTRY_GUARDED_BY(mutex) = 0;     // uses ever queued
    std::uint64_t committed CONSENTRY_GUARDED_BY(mutex) = 0;  // of them, committed
    std::uint64_t failures CONSENTRY_GUARDED_BY(mutex) = 0;   // commits that failed
    bool failedSince CONSENTRY_GUARDED_BY(mutex) = false;
    Status lastFailure CONSENTRY_GUARDED_BY(mutex);
    WrittenListener writtenListener CONSENTRY_GUARDED_BY(mutex);
    // True while the writer sleeps without a time limit; otherwise an interval will end its wait.
    bool writerIdle CONSENTRY_GUARDED_BY(mutex) = false;
    bool flushWanted CONSENTRY_GUARDED_BY(mutex) = false;
    bool stopping CONSENTRY_GUARDED_BY(mutex) = false;
    std::chrono::milliseconds retentionWindow CONSENTRY_GUARDED_BY(mutex) = defaultRetention;
    // Last: it starts once the rest is there, and ends first.
    std::thread writer;
};

ConsentUses::ConsentUses(ConsentStore& store) : d(std::make_unique<Private>(store))
{
    // An empty batch writes nothing; a ledger without uses says so.
    std::vector<std::pair<ConsentUse, std::optional<std::string>>> none;
    // Other failures are let pass here: they may be gone by the first commit, which meets and
    // reports them itself.
    if (Status probed = d->ledger.appendUses(none, std::string(), std::string());
        probed.code() == Status::Code::Unavailable) {
        d->keepsUses = std::move(probed);
    }
    d->writer = std::thread([this] { d->write(); });
}

// No other call may be under way. The flag is set under the mutex so that it cannot fall between
// the writer's check and its sleep, where the notification would be lost.
ConsentUses::~ConsentUses()
{
    {
        MutexLock lock(d->mutex);
        d->stopping = true;
    }
    d->wakeWriter.notify_one();
    d->writer.join();
}

Status ConsentUses::record(const std::string& policyName, const std::string& tag, const std::string& destination,
                           std::uint64_t bytes)
{
    Private::Waiting waiting;
    waiting.policyName = policyName;
    waiting.tag = tag;
    waiting.destination = destination;
    waiting.bytes = bytes;
    return d->queue(std::move(waiting));
}

Status ConsentUses::recordPayload(const std::string& policyName, const std::string& tag, const std::string& destination,
                                  std::string payload)
{
    Private::Waiting waiting;
    waiting.policyName = policyName;
    waiting.tag = tag;
    waiting.destination = destination;
    // Read before the next line moves the payload away.
    waiting.bytes = payload.size();
    waiting.payload = std::move(payload);
    return d->queue(std::move(waiting));
}

// With 10 uses queued and 7 committed, this waits for the count to reach 10 or for a commit to
// fail. After a failure the uses are still queued and will be tried again.
Status ConsentUses::flush()
{
    MutexLock lock(d->mutex);
    const std::uint64_t target = d->queued;
    // A failure from before this call does not end it.
    const std::uint64_t failuresBefore = d->failures;
    d->flushWanted = true;
    d->writerIdle = false;
    d->wakeWriter.notify_one();
    d->written.wait(lock.forWaiting(), [&]() CONSENTRY_REQUIRES(d->mutex) {
        return d->committed >= target || d->failures > failuresBefore;
    });
    return d->committed >= target ? Status() : d->lastFailure;
}

// Raised to a second at least, so zero or a negative window does not drop everything. It takes
// effect with the next batch the writer takes.
void ConsentUses::setRetention(std::chrono::milliseconds window)
{
    MutexLock lock(d->mutex);
    d->retentionWindow = std::max<std::chrono::milliseconds>(window, std::chrono::seconds(1));
}

std::chrono::milliseconds ConsentUses::retention() const
{
    MutexLock lock(d->mutex);
    return d->retentionWindow;
}

Status ConsentUses::eachUse(const std::string& policyName, const std::function<bool(const ConsentUse&)>& visit) const
{
    return d->ledger.walkUses(policyName, visit);
}

Status ConsentUses::payload(const std::string& sha256, std::string& bytes) const
{
    return d->ledger.readPayload(sha256, bytes);
}

void ConsentUses::setWrittenListener(WrittenListener listener)
{
    MutexLock lock(d->mutex);
    d->writtenListener = std::move(listener);
}

struct CONSENTRY_ENGINE_NO_EXPORT UseSummary::Private {
    std::optional<ConsentUse> lastUse;
    // Oldest day first, today last.
    std::vector<int> perDay;
    std::optional<ConsentUse> lastWithPayload;
    std::optional<std::string> lastPayload;
};

UseSummary::UseSummary() : d(std::make_unique<Private>()) {}
UseSummary::UseSummary(const UseSummary& other) : d(std::make_unique<Private>(*other.d)) {}
UseSummary& UseSummary::operator=(const UseSummary& other)
{
    // The copy is made before the old one is let go, so assigning a summary to itself works.
    d = std::make_unique<Private>(*other.d);
    return *this;
}
UseSummary::~UseSummary() = default;

// The summary is emptied first, and a walk that fails leaves in it what was found so far. "Last"
// means last in the order the ledger walks.
Status UseSummary::read(ReceiptLedger& ledger, const std::string& policyName, int days, UseSummary& summary)
{
    summary = UseSummary();
    Private& found = *summary.d;
    // 0 becomes 1 and 1000 becomes 366, so there is at least today to count in.
    days = std::clamp(days, 1, 366);
    found.perDay.assign(static_cast<std::size_t>(days), 0);
    // Taken once, so that a walk across midnight counts all uses against the same day.
    const QDate today = QDate::currentDate();
    const Status read = ledger.walkUses(policyName, [&](const ConsentUse& use) {
        if (use.isPruning() || use.policyName != policyName) {
            return true;
        }
        found.lastUse = use;
        if (!use.payloadSha256.empty()) {
            found.lastWithPayload = use;
        }
        const std::optional<std::int64_t> at = recordTimeMillisecondsOf(use.time);
        // A time that cannot be read gives an invalid date: the use can still be the last one, but
        // counts on no day.
        const QDateTime when = at ? QDateTime::fromMSecsSinceEpoch(*at, Qt::UTC) : QDateTime();
        const qint64 ago = when.toLocalTime().date().daysTo(today);
        if (when.isValid() && ago >= 0 && ago < days) {
            // Of 7 days, a use of today goes to index 6 and one of six days ago to index 0. Uses
            // dated after today or older than the range are left out.
            ++found.perDay[static_cast<std::size_t>(days - 1 - ago)];
        }
        return true;
    });
    if (!read.ok()) {
        return read;
    }
    // Read after the walk, so one payload is fetched and not one for each use. If it cannot be
    // read, lastPayload stays unset and the summary still succeeds.
    if (found.lastWithPayload) {
        std::string bytes;
        if (ledger.readPayload(found.lastWithPayload->payloadSha256, bytes).ok()) {
            found.lastPayload = std::move(bytes);
        }
    }
    return Status();
}

const std::optional<ConsentUse>& UseSummary::lastUse() const
{
    return d->lastUse;
}
const std::vector<int>& UseSummary::perDay() const
{
    return d->perDay;
}
const std::optional<ConsentUse>& UseSummary::lastWithPayload() const
{
    return d->lastWithPayload;
}
const std::optional<std::string>& UseSummary::lastPayload() const
{
    return d->lastPayload;
}

}  // namespace consentry::engine
