// The service's hot paths, each next to what it cannot avoid doing: the host
// call, the lock or the file read that it makes. One run prints every
// benchmark and then the table of ratios.
#include <sched.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <QByteArray>
#include <QFile>
#include <QString>
#include <boost/thread/mutex.hpp>

#include "BenchHost.h"
#include "BusHelpers.h"
#include "CallProbe.h"
#include "ConsentProtocol.h"
#include "Consentry.h"
#include "ConsentryPrivateAccess.h"
#include "LocalMessage.h"
#include "LogBenchmarks.h"
#include "OpenStore.h"
#include "PolicyEntityPayload.h"
#include "ProcessRunner.h"
#include "RatioTable.h"
#include "TempDirectory.h"
#include "consentry/engine/ConsentReceipts.h"
#include "consentry/hostkit/HostKit.h"
#include "consentry/hostkit/InMemoryConfigurationManager.h"
#include "consentry/hostkit/ThreadPoolDispatcher.h"
#include "consentry/sqlitestore/SqliteConfigurationManager.h"

namespace {

using consentry::protocol::userInterfaceTopic;
// EchoSink is subscribed to this topic and ReturnSink to the next, so a message and its reply end
// in different sinks and the waiter wakes on the way back alone.
const char* const echoTopic = "target://Bench/Echo";
const char* const returnTopic = "target://Bench/Return";

// Decided, undecided-and-awaited, and answered-on-request policies.
const std::string decidedPolicy = "UsageStatistics";
// No value is stored for this policy and AnsweringUserInterface leaves its request unanswered;
// RequestPending depends on both, since either one would turn it into a decided policy.
const std::string pendingPolicy = "UnansweredCrashReports";
// WatchedStore builds its watched key from this name, so the policy that AsyncRoundTrip requests
// and the key whose write wakes it stay the same.
const std::string roundTripPolicy = "AutomaticUpdates";

// One waiter, woken by another thread.
class Latch {
public:
    // The flag is set under the mutex and stays set until a waiter takes it, so an open() that
    // comes before waitAndClose() is not lost. Two calls with no wait between them count as one.
    void open()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            isOpen = true;
        }
        // Notified after the inner scope has released the mutex, so the woken thread does not run
        // straight into a lock still held here. One notification is enough for one waiter.
        opened.notify_one();
    }
    // Returns at once if the latch was opened earlier. The predicate also covers spurious wakeups,
    // and the flag is cleared under the same lock, so the next round starts from a closed latch.
    void waitAndClose()
    {
        std::unique_lock<std::mutex> lock(mutex);
        opened.wait(lock, [this] { return isOpen; });
        isOpen = false;
    }

private:
    std::mutex mutex;
    std::condition_variable opened;
    bool isOpen = false;
};

// The host's store, which tells the round trip when its policy was written.
class WatchedStore : public consentry::hostkit::InMemoryConfigurationManager {
public:
    // The base class stores the value before the latch opens, so a waiter that wakes can read it
    // back. Writes to other keys, such as those BenchHost makes while setting up, leave the latch
    // closed.
    int setValue(const std::string& key, const std::string& value, int flags) override
    {
        const int result = InMemoryConfigurationManager::setValue(key, value, flags);
        if (key == watchedKey) {
            written.open();
        }
        return result;
    }

    const std::string watchedKey = "Policies/" + roundTripPolicy;
    Latch written;
};

// A store that is never written while it is read, so readers never contend.
class FrozenStore : public ConfigurationManager {
public:
    // Takes the whole content up front and keeps it in a const map. Concurrent lookups in a map
    // that nobody changes need no lock, which is what makes this store free of contention.
    explicit FrozenStore(std::map<std::string, std::string> contents) : values(std::move(contents)) {}
    // Refuses the write with a non-zero result, the same one getValue() gives for a missing key.
    int setValue(const std::string&, const std::string&, int) override { return 1; }
    // Returns 0 and fills `value` when the key exists; otherwise returns 1 and leaves `value` as
    // the caller passed it.
    int getValue(const std::string& key, std::string& value, int) override
    {
        const auto found = values.find(key);
        if (found == values.end()) {
            return 1;
        }
        value = found->second;
        return 0;
    }

private:
    const std::map<std::string, std::string> values;
};

// Answers every consent request with "Allow" at once, except those for the
// policy that is kept pending.
class AnsweringUserInterface : public IMessageSink {
public:
    void onMessage(boost::shared_ptr<LocalMessage> request) override
    {
        // The cast gives null for a missing payload or one of another type, and such a message is
        // then passed over without an answer.
        const auto payload = boost::dynamic_pointer_cast<PolicyEntityPayload>(request->getPayload());
        if (payload && payload->getPolicyName() != pendingPolicy) {
            consentry::postConsentAnswer(*request, "Allow");
        }
    }
};

// The bare road of the baseline: posted back at once, and the way back
// wakes the waiter.
class EchoSink : public IMessageSink {
public:
    // The reply carries an empty payload, so the pair measures the transport without the cost of
    // making or copying content.
    void onMessage(boost::shared_ptr<LocalMessage> message) override
    {
        consentry::postReply(*message, "Echo", boost::shared_ptr<ISerializable>());
    }
};

class ReturnSink : public IMessageSink {
public:
    // Whatever arrives opens the latch; BarePostAndBack has one message under way at a time, so
    // there is nothing to tell apart.
    void onMessage(boost::shared_ptr<LocalMessage>) override { arrived.open(); }
    Latch arrived;
};

// The message files' folder lives as long as the process and goes with it;
// the host itself is never freed, because the service keeps its pointers.
testing_host::TempDirectory& messageFolder()
{
    static testing_host::TempDirectory folder;
    return folder;
}

// Everything the benchmarks share: installed once, before the service is
// created, and left in place until the process ends.
struct BenchHost {
    // The store and dispatcher are installed first and the settings, texts and subscriptions
    // follow, so that all of it is in place when the service is created and sends its first
    // request on the last line. Moving getInstance() up would let the service meet a half-prepared
    // host.
    BenchHost() : messages(messageFolder())
    {
        consentry::hostkit::installConfigurationManager(&store);
        consentry::hostkit::installDispatcher(&dispatcher);
        // The data path and the language together lead to the files written below: language "en"
        // goes with the folder locale/en. Changing one of them means changing messagePath() too.
        store.setValue("Directories/DataPath", messages.path(), 0);
        store.setValue("Locale/Language", "en", 0);
        store.setValue("Policies/" + decidedPolicy, "Allow", 0);
        for (const std::string& policy : {decidedPolicy, pendingPolicy, roundTripPolicy}) {
            messages.write("locale/en/" + policy + ".msg", textOfSize(700));
        }
        messages.write("locale/en/Text1KiB.msg", textOfSize(1024));
        messages.write("locale/en/Text1MiB.msg", textOfSize(1024 * 1024));

        dispatcher.subscribe(&userInterface, userInterfaceTopic);
        dispatcher.subscribe(&echo, echoTopic);
        dispatcher.subscribe(&returned, returnTopic);
        service = Consentry::getInstance();
        // The pending policy's request goes out once and is never answered.
        service->requestPolicyValue(pendingPolicy);
    }

    // The generator is seeded anew on each call, so a shorter text is the beginning of a longer
    // one. Adding a remainder of 0 to 94 to the space character covers printable ASCII: 0 gives a
    // space, 33 gives 'A' and 94 gives '~'.
    static std::string textOfSize(std::size_t size)
    {
        std::mt19937 random(42);
        std::string text(size, ' ');
        for (char& byte : text) {
            byte = static_cast<char>(' ' + random() % 95);
        }
        return text;
    }

    // The folder's path is joined without a separator, so it has to end in a slash. The rest must
    // match the names under which the constructor wrote the files, for example
    // locale/en/Text1KiB.msg.
    std::string messagePath(const std::string& policy) const
    {
        return messages.path() + "locale/en/" + policy + ".msg";
    }

    testing_host::TempDirectory& messages;
    WatchedStore store;
    consentry::hostkit::ThreadPoolDispatcher dispatcher{4};
    AnsweringUserInterface userInterface;
    EchoSink echo;
    ReturnSink returned;
    Consentry* service = nullptr;
};

BenchHost& host()
{
    // A function-local static is initialised once even if several threads arrive together, and the
    // object is allocated and never deleted, so no destructor runs while pool threads or the
    // service still use its members.
    static BenchHost* instance = new BenchHost();
    return *instance;
}

// getInstance() once created, and the single load it stands for.
void GetInstance(benchmark::State& state)
{
    // Called ahead of the loop so that building the host, with its files and threads, is not part
    // of the timing.
    host();
    for (auto _ : state) {
        benchmark::DoNotOptimize(Consentry::getInstance());
    }
}
BENCHMARK(GetInstance);

// Atomic so that the load in the loop is a real acquire load; the pointer is stored once before
// timing starts.
std::atomic<Consentry*> someInstance{nullptr};
void AtomicAcquireLoad(benchmark::State& state)
{
    someInstance.store(host().service);
    for (auto _ : state) {
        benchmark::DoNotOptimize(someInstance.load(std::memory_order_acquire));
    }
}
BENCHMARK(AtomicAcquireLoad);

void LoadBehindLibraryCall(benchmark::State& state)
{
    // Holds the same pointer as the plain atomic load, so the two floors differ by the call into
    // the shared library.
    consentry_bench::setProbedPointer(host().service);
    for (auto _ : state) {
        benchmark::DoNotOptimize(consentry_bench::loadProbedPointer());
    }
}
BENCHMARK(LoadBehindLibraryCall);

// getPolicyValue() and the store read it makes, the store found through its
// accessor as the service must find it.
void GetPolicyValue(benchmark::State& state)
{
    Consentry* service = host().service;
    // Declared outside the loop, so neither its construction nor its destruction is timed and any
    // buffer it has grown is reused by the next read.
    std::string value;
    for (auto _ : state) {
        service->getPolicyValue(decidedPolicy, value);
        benchmark::DoNotOptimize(value.data());
    }
}
BENCHMARK(GetPolicyValue);

void StoreGetValue(benchmark::State& state)
{
    host();
    // Joined before the loop, so the baseline does not pay for building the key on each read.
    const std::string key = "Policies/" + decidedPolicy;
    std::string value;
    for (auto _ : state) {
        ConfigurationManager::getDefaultInstance()->getValue(key, value, 0);
        benchmark::DoNotOptimize(value.data());
    }
}
BENCHMARK(StoreGetValue);

// requestPolicyValue() for a decided policy: nothing to send.
void RequestDecided(benchmark::State& state)
{
    Consentry* service = host().service;
    for (auto _ : state) {
        benchmark::DoNotOptimize(service->requestPolicyValue(decidedPolicy));
    }
}
BENCHMARK(RequestDecided);

// requestPolicyValue() while the request is awaited: the read and the
// registry's lock, and what that amounts to when done by hand.
void RequestPending(benchmark::State& state)
{
    // The request was already sent when the host was made, so each call here finds it still
    // awaited and no second message enters the timing.
    Consentry* service = host().service;
    for (auto _ : state) {
        benchmark::DoNotOptimize(service->requestPolicyValue(pendingPolicy));
    }
}
BENCHMARK(RequestPending);

void GetPolicyValueAndLock(benchmark::State& state)
{
    Consentry* service = host().service;
    // Local to this function, so no other thread can hold it: the loop pays for an uncontended
    // lock and unlock.
    boost::mutex mutex;
    std::string value;
    for (auto _ : state) {
        service->getPolicyValue(pendingPolicy, value);
        benchmark::DoNotOptimize(value.data());
        boost::mutex::scoped_lock lock(mutex);
        // Keeps the compiler from moving memory writes across this point, with the lock still
        // held; it is released at the end of each iteration.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(GetPolicyValueAndLock);

// The consent text, and reading the same file whole.
void ReadConsentText(benchmark::State& state, const std::string& policy)
{
    host();
    QString text;
    for (auto _ : state) {
        // SkipWithError() marks the run as failed but does not leave the loop, hence the explicit
        // break. Without this check a missing file would show up as a very fast read.
        if (ConsentryPrivateAccess::getPolicyMessage(policy, text) != 0) {
            state.SkipWithError("message file not read");
            break;
        }
        benchmark::DoNotOptimize(text.constData());
    }
}
// The second argument becomes part of the benchmark's name, ReadConsentText/1KiB, by which
// comparisons() finds it; the last names the message file that BenchHost wrote.
BENCHMARK_CAPTURE(ReadConsentText, 1KiB, std::string("Text1KiB"));
BENCHMARK_CAPTURE(ReadConsentText, 1MiB, std::string("Text1MiB"));

void ReadFileWithQFile(benchmark::State& state, const std::string& policy)
{
    // Converted once, outside the loop. decodeName() turns the bytes of a local file name into the
    // QString that QFile expects.
    const QString path = QFile::decodeName(QByteArray::fromStdString(host().messagePath(policy)));
    for (auto _ : state) {
        // Made afresh in each iteration, so opening and closing the file are timed along with the
        // read; the destructor closes it.
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            state.SkipWithError("file not opened");
            break;
        }
        const QByteArray bytes = file.readAll();
        benchmark::DoNotOptimize(bytes.constData());
    }
}
BENCHMARK_CAPTURE(ReadFileWithQFile, 1KiB, std::string("Text1KiB"));
BENCHMARK_CAPTURE(ReadFileWithQFile, 1MiB, std::string("Text1MiB"));

// The asynchronous road: undecided, requested, answered by the user
// interface, stored, read back.
void AsyncRoundTrip(benchmark::State& state)
{
    BenchHost& bench = host();
    std::string value;
    for (auto _ : state) {
        // Makes the policy undecided again. Without this the second round would find the answer of
        // the first, send no request, and wait for a write that does not come.
        bench.store.removeValue(bench.store.watchedKey);
        bench.service->requestPolicyValue(roundTripPolicy);
        // Woken from WatchedStore::setValue() once the answer has been stored, so the read that
        // follows finds the new value.
        bench.store.written.waitAndClose();
        bench.service->getPolicyValue(roundTripPolicy, value);
        benchmark::DoNotOptimize(value.data());
    }
}
// The work is done on the dispatcher's threads while this one sleeps, so its own CPU time would
// leave out most of the trip; elapsed time is what counts.
BENCHMARK(AsyncRoundTrip)->UseRealTime();

// The same two hops over hostkit alone: posted, delivered, posted back,
// delivered.
void BarePostAndBack(benchmark::State& state)
{
    BenchHost& bench = host();
    for (auto _ : state) {
        // Goes to EchoSink, whose reply reaches ReturnSink and opens the latch awaited on the next
        // line, so rounds never overlap.
        bench.dispatcher.post(consentry::makeMessage("Ping", returnTopic, echoTopic, nullptr));
        bench.returned.arrived.waitAndClose();
    }
}
BENCHMARK(BarePostAndBack)->UseRealTime();

// The single-threaded benchmarks run on one CPU, so that the scheduler
// moving them about does not blur the ratios; the threads of the scaling
// benchmark may use every CPU the process was given.
cpu_set_t allowedCpus;
// Saves the full mask before narrowing it, because InstallStoreOnThreads() needs it to widen the
// process again. The mask belongs to the calling thread: threads already running keep theirs,
// while threads started later inherit the narrow one.
void pinToCurrentCpu()
{
    sched_getaffinity(0, sizeof allowedCpus, &allowedCpus);
    cpu_set_t one;
    CPU_ZERO(&one);
    // The CPU this thread is on now is one it may use, which a fixed number might not be under a
    // restricted mask.
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);
}

// getPolicyValue() over the durable SQLite store, next to the read it cannot
// avoid: the same row through a prepared statement on a bare connection.
struct SqliteBench {
    // The database lies in the host's temporary folder, so the first use of this struct also
    // creates the host. The decision is written before the bare connection opens, so the row and
    // its table exist when the statement is prepared.
    SqliteBench()
        : opened(testing_host::openStore(host().messages.path() + "decisions.db",
                                         consentry::sqlitestore::SqliteConfigurationManager::Access::ReadWrite)),
          store(*opened)
    {
        store.setValue("Policies/" + decidedPolicy, "Allow", 0);
        sqlite3_open_v2(store.path().c_str(), &bare, SQLITE_OPEN_READONLY, nullptr);
        // The length -1 lets SQLite read the text up to its terminating zero. The statement is
        // compiled once here, so BareSqlitePointRead pays for binding and stepping but not for
        // parsing.
        sqlite3_prepare_v2(bare, "SELECT value FROM settings WHERE key = ?1", -1, &select, nullptr);
    }
    // Declared before `store`, which is bound to the object it owns; members are initialised in
    // the order of declaration, so swapping the two would dereference a pointer not yet set.
    const std::unique_ptr<consentry::sqlitestore::SqliteConfigurationManager> opened;
    consentry::sqlitestore::SqliteConfigurationManager& store;
    sqlite3* bare = nullptr;
    sqlite3_stmt* select = nullptr;
};

SqliteBench& sqliteBench()
{
    static SqliteBench* instance = new SqliteBench();
    return *instance;
}

// Holds one earlier store, so each install must be undone by its teardown before the next one; two
// installs in a row would overwrite the store to go back to.
ConfigurationManager* storeBeforeSqlite = nullptr;
void InstallSqliteStore(const benchmark::State&)
{
    // The argument is evaluated before the call, so if this is what first creates the host, the
    // host's own store is installed before the SQLite one replaces it, and the store saved here is
    // the host's.
    storeBeforeSqlite = consentry::hostkit::installConfigurationManager(&sqliteBench().store);
}
void RestoreAfterSqlite(const benchmark::State&)
{
    consentry::hostkit::installConfigurationManager(storeBeforeSqlite);
}

// getPolicyValue() of `policy` over whichever store is installed, which must
// answer `expected`.
void readPolicyValue(benchmark::State& state, const std::string& policy, const char* expected)
{
    Consentry* service = host().service;
    std::string value;
    for (auto _ : state) {
        service->getPolicyValue(policy, value);
        benchmark::DoNotOptimize(value.data());
    }
    // Compared after the loop, so the check costs no measured time; it looks at the value left by
    // the last read. It catches a store that is installed but does not hold the policy.
    if (value != expected) {
        state.SkipWithError("the store did not answer");
    }
}

void GetPolicyValueSqlite(benchmark::State& state)
{
    readPolicyValue(state, decidedPolicy, "Allow");
}
// Setup and teardown run around the measured loop, not inside it, so swapping the stores is not
// timed.
BENCHMARK(GetPolicyValueSqlite)->Setup(InstallSqliteStore)->Teardown(RestoreAfterSqlite);

void BareSqlitePointRead(benchmark::State& state)
{
    sqlite3_stmt* select = sqliteBench().select;
    const std::string key = "Policies/" + decidedPolicy;
    std::string value;
    for (auto _ : state) {
        // SQLITE_STATIC tells SQLite to use the key's bytes in place, which holds because `key`
        // outlives the loop. SQLite never treats a blob and a text as equal, so the row is found
        // only where its key is stored as a blob.
        sqlite3_bind_blob(select, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
        if (sqlite3_step(select) == SQLITE_ROW) {
            // The bytes are copied out while the statement still stands on its row; the column
            // pointer is no longer valid after the reset below.
            value.assign(static_cast<const char*>(sqlite3_column_blob(select, 0)),
                         static_cast<std::size_t>(sqlite3_column_bytes(select, 0)));
        }
        // Ends the read and makes the statement ready to be bound and stepped again; a statement
        // in mid-step refuses a new binding.
        sqlite3_reset(select);
        benchmark::DoNotOptimize(value.data());
    }
    if (value != "Allow") {
        state.SkipWithError("the bare read found nothing");
    }
}
BENCHMARK(BareSqlitePointRead);

// The store that the threads' benchmarks read, installed with the process
// free to run on every allowed CPU.
cpu_set_t pinnedCpu;
// Separate from `storeBeforeSqlite`, and like it a single place that RestoreStore() must empty
// into effect before the next install.
ConfigurationManager* storeBeforeThreads = nullptr;
// Swaps the store, notes the pinned mask and then widens this thread to the CPUs saved by
// pinToCurrentCpu(), which must have run before. Benchmark threads are started afterwards and
// inherit the wide mask; under the pinned one, eight threads would share a single CPU.
void InstallStoreOnThreads(ConfigurationManager& store)
{
    host();
    storeBeforeThreads = consentry::hostkit::installConfigurationManager(&store);
    sched_getaffinity(0, sizeof pinnedCpu, &pinnedCpu);
    sched_setaffinity(0, sizeof allowedCpus, &allowedCpus);
}
// Puts the pinned mask back as well as the store, so that single-threaded benchmarks shuffled in
// after this one run on one CPU again.
void RestoreStore(const benchmark::State&)
{
    sched_setaffinity(0, sizeof pinnedCpu, &pinnedCpu);
    consentry::hostkit::installConfigurationManager(storeBeforeThreads);
}
// getPolicyValue() on several threads over a store whose reads never
// contend.
void InstallFrozenStore(const benchmark::State&)
{
    // Static because the service reads it through a bare pointer after this function has returned;
    // repeated setups reuse the same object.
    static FrozenStore frozen({{"Policies/" + decidedPolicy, "Allow"}});
    InstallStoreOnThreads(frozen);
}

// Runs once on each thread, with a `value` of its own, so the threads share the service and the
// store but no result buffer.
void GetPolicyValueThreads(benchmark::State& state)
{
    Consentry* service = Consentry::getInstance();
    std::string value;
    for (auto _ : state) {
        service->getPolicyValue(decidedPolicy, value);
        benchmark::DoNotOptimize(value.data());
    }
    // Each thread reports its own iterations and the library adds them up: 8 threads of 1,000
    // reads count as 8,000 items over the elapsed time, which makes rates at different thread
    // counts comparable.
    state.SetItemsProcessed(state.iterations());
}
// Each call of Threads() adds a variant, so one registration yields four benchmarks. The run on
// one thread is the base against which comparisons() sets those on 2, 4 and 8.
void onThreadsOverFrozenStore(benchmark::internal::Benchmark* benchmark)
{
    benchmark->Setup(InstallFrozenStore)->Teardown(RestoreStore)->UseRealTime();
    for (int threads : {1, 2, 4, 8}) {
        benchmark->Threads(threads);
    }
}
BENCHMARK(GetPolicyValueThreads)->Apply(onThreadsOverFrozenStore);

// The same store read without the service: how far this machine itself
// scales.
void StoreGetValueThreads(benchmark::State& state)
{
    // Does the same work per iteration as GetPolicyValueThreads, minus the service, and is
    // registered with the same setup, so a shortfall seen in both points to the machine or the
    // store's lookup.
    const std::string key = "Policies/" + decidedPolicy;
    std::string value;
    for (auto _ : state) {
        ConfigurationManager::getDefaultInstance()->getValue(key, value, 0);
        benchmark::DoNotOptimize(value.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(StoreGetValueThreads)->Apply(onThreadsOverFrozenStore);

// getPolicyValue() on 1 and 8 threads over the SQLite store, and over
// hostkit's in-memory store, whose scaling it is held to.
consentry::hostkit::InMemoryConfigurationManager& inMemoryStore()
{
    // Filled inside the initialiser, so the decision is in the store before a caller can see it.
    // It is kept apart from the host's own store, which other benchmarks write to.
    static consentry::hostkit::InMemoryConfigurationManager* store = [] {
        auto* made = new consentry::hostkit::InMemoryConfigurationManager();
        made->setValue("Policies/" + decidedPolicy, "Allow", 0);
        return made;
    }();
    return *store;
}
// Leaves Setup to each registration, because the two benchmarks that use it differ in the store
// they install; teardown is the same for both.
void onOneAndEightThreads(benchmark::internal::Benchmark* benchmark)
{
    benchmark->Teardown(RestoreStore)->UseRealTime()->Threads(1)->Threads(8);
}
// The loop is shared, but a function of its own gives the results a separate name, which the table
// needs to tell the SQLite runs from the others.
void GetPolicyValueSqliteThreads(benchmark::State& state)
{
    GetPolicyValueThreads(state);
}
BENCHMARK(GetPolicyValueSqliteThreads)
    ->Setup([](const benchmark::State&) { InstallStoreOnThreads(sqliteBench().store); })
    ->Apply(onOneAndEightThreads);
void GetPolicyValueInMemoryThreads(benchmark::State& state)
{
    GetPolicyValueThreads(state);
}
BENCHMARK(GetPolicyValueInMemoryThreads)
    ->Setup([](const benchmark::State&) { InstallStoreOnThreads(inMemoryStore()); })
    ->Apply(onOneAndEightThreads);

// From a commit in another process to this process's watcher call: the
// peer stores each round's value and prints the monotonic clock once its
// write has returned; the watcher notes the clock when it is told.
std::int64_t monotonicNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The seconds are widened before the multiplication, so the product is computed in 64 bits: 2
    // s and 5 ns give 2000000005.
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}
// Each round hands the peer a new value, reads back the time of its commit, and waits until the
// watcher has noted the same value. Subtracting the two readings works across processes because
// the monotonic clock is one for the whole machine.
void CommitToWatcherAcrossProcesses(benchmark::State& state)
{
    const std::string file = sqliteBench().store.path();
    const std::string key = "Policies/Watched";
    testing_host::RunningProcess peer(CONSENTRY_STORE_PEER_PATH, {"answer", file, key});
    const auto watchingOpened =
        testing_host::openStore(file, consentry::sqlitestore::SqliteConfigurationManager::Access::ReadOnly);
    consentry::sqlitestore::SqliteConfigurationManager& watching = *watchingOpened;
    std::mutex mutex;
    std::condition_variable told;
    // Keyed by value because the watcher may be called before or after the peer's answer has been
    // read here; either way the round finds its own entry.
    std::map<std::string, std::int64_t> toldAt;
    const auto watcher = watching.addWatcher(key, [&](const std::string&, const std::optional<std::string>& value) {
        // Read before taking the mutex, so time spent waiting for the lock is not counted as
        // latency.
        const std::int64_t now = monotonicNanoseconds();
        std::lock_guard<std::mutex> lock(mutex);
        toldAt[value.value_or("")] = now;
        told.notify_all();
    });
    double worst = 0;
    long round = 0;
    for (auto _ : state) {
        // The process id keeps values apart between runs, since all runs write to the same file:
        // round 1 of peer 4711 sends "1-4711", which round 1 of another peer does not repeat.
        const std::string value = std::to_string(++round) + "-" + std::to_string(peer.processId());
        // A failed write yields an empty answer, which has no space in it and so ends in the same
        // error as a peer that has gone.
        const std::string answer = peer.writeLine(value) ? peer.nextLine() : std::string();
        if (answer.find(' ') == std::string::npos) {
            state.SkipWithError("the peer stopped");
            break;
        }
        // Takes the number after the first space: from "1-4711 123456" it reads 123456.
        const std::int64_t committed = std::atoll(answer.c_str() + answer.find(' ') + 1);
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate is tested before waiting, so a call that has already come is noticed at
        // once. The limit of five seconds turns a lost notification into an error rather than a
        // hang.
        if (!told.wait_for(lock, std::chrono::seconds(5), [&] { return toldAt.count(value) != 0; })) {
            state.SkipWithError("the watcher was not told");
            break;
        }
        const double latency = static_cast<double>(toldAt[value] - committed);
        // The entry is no longer needed, and dropping it keeps the map from growing with the
        // number of rounds.
        toldAt.erase(value);
        worst = std::max(worst, latency);
        // The library takes manual times in seconds: 250,000 ns are handed over as 0.00025.
        state.SetIterationTime(latency / 1e9);
    }
    // The callback holds references to the mutex, the condition and the map, which are destroyed
    // before the connection because they are declared after it. Both error paths break out of the
    // loop and so pass through here too.
    watching.removeWatcher(watcher);
    state.counters["worst_ns"] = worst;
}
BENCHMARK(CommitToWatcherAcrossProcesses)->UseManualTime()->Unit(benchmark::kMicrosecond);

// `consentry reset APP` of an application with 100 decisions: each one
// withdrawn with its receipt, all in one durable transaction.
void WithdrawHundredDecisions(benchmark::State& state)
{
    // Declared ahead of the store, so it is destroyed after it and the folder is removed once the
    // database has been closed.
    testing_host::TempDirectory folder;
    const auto storeOpened = testing_host::openStore(
        folder.path() + "reset.db", consentry::sqlitestore::SqliteConfigurationManager::Access::ReadWrite);
    consentry::sqlitestore::SqliteConfigurationManager& store = *storeOpened;
    consentry::engine::ConsentReceipts receipts(store.ledger(), "bench", "1");
    std::vector<std::pair<std::string, std::string>> values;
    std::vector<std::string> names;
    for (int i = 0; i < 100; ++i) {
        names.push_back("P" + std::to_string(i));
        values.emplace_back("Policies/" + names.back(), "Allow");
    }
    double worst = 0;
    for (auto _ : state) {
        // A withdrawal uses up the decisions, so they are written again for each round. This
        // happens before the clock is read and stays out of the manual time.
        if (!store.writeValues(values).ok()) {
            state.SkipWithError("the decisions could not be written");
            break;
        }
        const std::int64_t started = monotonicNanoseconds();
        if (!receipts.withdrawAll(names, "consentry").ok()) {
            state.SkipWithError("the decisions could not be withdrawn");
            break;
        }
        const double took = static_cast<double>(monotonicNanoseconds() - started);
        worst = std::max(worst, took);
        state.SetIterationTime(took / 1e9);
    }
    state.counters["worst_ns"] = worst;
}
BENCHMARK(WithdrawHundredDecisions)->UseManualTime()->Unit(benchmark::kMillisecond);

// Each row names the measured benchmark and its base, gives a text for both, and then the kind of
// comparison with its limit. The names have to match the registered ones including suffixes such
// as /1KiB or /threads:8. A renamed benchmark therefore needs its row changed too.
std::vector<consentry_bench::Comparison> comparisons()
{
    using consentry_bench::Comparison;
    std::vector<Comparison> rows = {
        {"GetInstance", "AtomicAcquireLoad", "`getInstance` once created", "a plain atomic acquire load",
         Comparison::AtMost, 1.5, 0},
        {"GetInstance", "LoadBehindLibraryCall", "`getInstance` once created (not in the targets)",
         "the same load behind a call into another shared library", Comparison::AtMost, 1.5, 0},
        {"GetPolicyValue", "StoreGetValue", "`getPolicyValue`",
         "the store's own `getValue` of the same key, store found through its accessor", Comparison::AtMost, 1.25, 0},
        {"RequestDecided", "GetPolicyValue", "`requestPolicyValue`, decided policy", "`getPolicyValue`",
         Comparison::AtMost, 1.1, 0},
        {"RequestPending", "GetPolicyValueAndLock", "`requestPolicyValue`, pending policy",
         "`getPolicyValue` plus one uncontended lock", Comparison::AtMost, 1.2, 0},
        {"ReadConsentText/1KiB", "ReadFileWithQFile/1KiB", "consent text read, 1 KiB file",
         "reading the same file whole with `QFile`", Comparison::AtMost, 1.2, 0},
        {"ReadConsentText/1MiB", "ReadFileWithQFile/1MiB", "consent text read, 1 MiB file",
         "reading the same file whole with `QFile`", Comparison::AtMost, 1.2, 0},
        {"GetPolicyValueSqlite", "GetPolicyValue", "`getPolicyValue` over the SQLite store",
         "`getPolicyValue` over hostkit's in-memory store", Comparison::AtMost, 2.0, 0},
        {"GetPolicyValueSqliteThreads/threads:8", "GetPolicyValueInMemoryThreads/threads:8",
         "`getPolicyValue` over the SQLite store, 8 threads against one", "the same over hostkit's in-memory store",
         Comparison::ScalesLike, 0.9, 8, "GetPolicyValueSqliteThreads/threads:1",
         "GetPolicyValueInMemoryThreads/threads:1"},
        {"GetPolicyValueSqliteThreads/threads:8", "GetPolicyValueSqliteThreads/threads:1",
         "`getPolicyValue` of one decided policy over the SQLite store, 8 threads", "one thread",
         Comparison::ScalesAtLeast, 5.0 / 8, 8},
        {"GetPolicyValueInMemoryThreads/threads:8", "GetPolicyValueInMemoryThreads/threads:1",
         "`getPolicyValue` of one decided policy over hostkit's in-memory store, 8 threads", "one thread",
         Comparison::ScalesAtLeast, 5.0 / 8, 8},
        {"CommitToWatcherAcrossProcesses", "", "a commit in another process to the watcher's call here", "",
         Comparison::Latency, 0, 0},
        {"WithdrawHundredDecisions", "",
         "withdrawing 100 decisions with their receipts in one transaction "
         "(`consentry reset APP`)",
         "", Comparison::Latency, 0, 0},
        {"GetPolicyValueStack/Managed", "GetPolicyValueStack/Decided",
         "`getPolicyValue` of a policy the administrator set, over the engine's store stack",
         "a person's decided policy through the same stack", Comparison::AtMost, 1.2, 0},
        {"GetPolicyValueStack/WithValidity", "GetPolicyValueStack/Decided",
         "`getPolicyValue` of a decided policy with a validity, over the same stack",
         "a person's decided policy through the same stack", Comparison::AtMost, 1.2, 0},
        {"GetPolicyValueSqlite", "BareSqlitePointRead",
         "`getPolicyValue` over the SQLite store (not in the targets, for the record)",
         "a bare SQLite point read of the same row by a prepared statement", Comparison::Reported, 0, 0},
        {"RecordUse", "GetPolicyValueStack/Decided",
         "a use recorded, on the caller's thread (`ConsentUses::record`: the policy checked, the use queued)",
         "the same policy's value read through the same stack", Comparison::Within, 1000, 0},
        {"RecordUseWithPayload", "RecordUse", "the same with a 4 KiB payload, copied by the caller (hashed off it)",
         "without a payload", Comparison::Reported, 0, 0},
        {"StoreAfterThirtyThousandUses", "",
         "the store after 30,000 uses (30 days at 1,000 a day), each with a payload", "", Comparison::SizeAtMost, 8e6,
         0},
        {"AsyncRoundTrip", "BarePostAndBack", "asynchronous round trip: request, answer, stored, read back",
         "hostkit's bare post, deliver, post back, deliver", Comparison::AtMost, 1.5, 0},
    };
    // The log benchmarks bring their own rows, which come after the fixed ones and before the
    // thread rows added below.
    const std::vector<Comparison> log = consentry_bench::logComparisons();
    rows.insert(rows.end(), log.begin(), log.end());
    // One thread is left out because it is the base: for 2 the row sets
    // GetPolicyValueThreads/threads:2 against GetPolicyValueThreads/threads:1.
    for (int threads : {2, 4, 8}) {
        rows.push_back({"GetPolicyValueThreads/threads:" + std::to_string(threads), "GetPolicyValueThreads/threads:1",
                        "`getPolicyValue` on " + std::to_string(threads) + " threads, reads that do not contend",
                        "one thread", Comparison::ScalesAtLeast, 0.8, threads});
    }
    // Uses the same limit as the rows above, so a miss there can be read next to what the store
    // alone achieves on this machine.
    for (int threads : {2, 4, 8}) {
        rows.push_back({"StoreGetValueThreads/threads:" + std::to_string(threads), "StoreGetValueThreads/threads:1",
                        "the store's `getValue` alone on " + std::to_string(threads) + " threads (not in the targets)",
                        "one thread", Comparison::ScalesAtLeast, 0.8, threads});
    }
    return rows;
}

}  // namespace

namespace consentry_bench {

// Gives the other benchmark files access to host(), which is local to this one. Calling it again
// does nothing further.
void installHost()
{
    host();
}

// The first call also creates the host, because the database is kept in its folder.
consentry::sqlitestore::SqliteConfigurationManager& sqliteStore()
{
    return sqliteBench().store;
}

// The leading :: selects the function defined above in the unnamed namespace; without it the name
// would resolve to this one, which would call itself without end.
void readPolicyValue(benchmark::State& state, const std::string& policy, const char* expected)
{
    ::readPolicyValue(state, policy, expected);
}

// Qualified for the same reason as readPolicyValue().
std::int64_t monotonicNanoseconds()
{
    return ::monotonicNanoseconds();
}

std::string textOfSize(std::size_t size)
{
    return BenchHost::textOfSize(size);
}

}  // namespace consentry_bench

// The environment is changed first, while no thread of the host is running, because setenv() must
// not race with other threads reading it. Then come the options, the host, the pinning, the run
// and the table, in that order.
int main(int argc, char** argv)
{
    // The stores made here are no applications of the person's.
    setenv("CONSENTRY_REGISTRY", "off", 1);
    // Unless told otherwise: ten short repetitions of each benchmark, run in
    // a shuffled order, so that each ratio compares medians taken side by
    // side rather than minutes apart.
    std::vector<char*> arguments(argv, argv + argc);
    // Writable arrays, because the library takes its arguments as char**; they live until main()
    // returns, so the pointers put into `arguments` stay valid.
    char repetitions[] = "--benchmark_repetitions=10";
    char minTime[] = "--benchmark_min_time=0.25";
    char interleaving[] = "--benchmark_enable_random_interleaving=true";
    for (char* fallback : {repetitions, minTime, interleaving}) {
        // Marks the end of the option's name, so a setting given by the caller is recognised
        // whatever its value: for --benchmark_repetitions=3 the first 23 characters match and the
        // fallback of 10 is not added.
        const char* end = std::strchr(fallback, '=');
        bool given = false;
        for (int i = 1; i < argc; ++i) {
            given = given || std::strncmp(argv[i], fallback, static_cast<std::size_t>(end - fallback)) == 0;
        }
        if (!given) {
            arguments.push_back(fallback);
        }
    }
    // Initialize() takes out the options it knows and lowers the count, so what is left besides
    // the program's name is unknown to it and ends the run with status 2.
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) {
        return 2;
    }
    // The host's threads are started before the pinning, and stay free.
    host();
    pinToCurrentCpu();

    consentry_bench::RatioTable table;
    // The table stands in for the usual console reporter and gathers the results as they come; the
    // ratios can be worked out only after the run, since shuffling may put a base after the
    // benchmark compared with it.
    benchmark::RunSpecifiedBenchmarks(&table);
    const auto verdict = table.print(std::cout, comparisons());
    benchmark::Shutdown();
    // Results, not failures: the exit status stays 0 when a target is missed.
    std::cout << "\n";
    if (verdict.missed != 0) {
        std::cout << verdict.missed << " target(s) missed.\n";
    }
    // Expected when a filter picks out some benchmarks, or when the engine's benchmarks are not
    // built in: their rows are listed in comparisons() all the same.
    if (verdict.notRun != 0) {
        std::cout << verdict.notRun << " row(s) not measured: their benchmarks did not run.\n";
    }
    // Needs both counts to be zero, so a filtered run does not claim targets it did not measure.
    if (verdict.missed == 0 && verdict.notRun == 0) {
        std::cout << "Every target met.\n";
    }
    return 0;
}
