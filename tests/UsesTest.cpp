// What a host did under each consent (ConsentUses) over the SQLite store: checked at the call, written off the
// caller's thread, never lost on a clean exit and at most a batch on SIGKILL, a race with a withdrawal in another
// process recorded as lost and flagged, and old uses pruned without breaking the chain.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include "OpenStore.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <QDate>
#include <QDateTime>
#include <QTime>

#include "ForwardingLedger.h"
#include "ProcessRunner.h"
#include "TempDirectory.h"
#include "consentry/engine/ConsentReceipts.h"
#include "consentry/engine/ConsentStore.h"
#include "consentry/engine/ConsentUses.h"
#include "consentry/engine/ManagedPolicies.h"
#include "consentry/engine/ReceiptCheck.h"
#include "consentry/hostkit/HostKit.h"
#include "consentry/hostkit/ThreadPoolDispatcher.h"
#include "consentry/sqlitestore/SqliteConfigurationManager.h"

namespace {

using consentry::engine::ConsentReceipt;
using consentry::engine::ConsentUse;
using consentry::engine::ConsentUses;
using consentry::engine::Status;
using ::testing::HasSubstr;
namespace useBases = consentry::engine::useBases;

// The SQLite store's ledger, whose writes of uses can be held back until
// the test lets them go: what a busy store, or a slow disk, does to a batch.
class GatedLedger : public testing_host::ForwardingLedger {
public:
    using ForwardingLedger::ForwardingLedger;

    // Parks the writing thread at the gate, then hands the batch on unchanged. The lock is dropped
    // before the forwarded call, so hold(), release() and waitForWrite() don't block behind a real
    // write in progress.
    Status appendUses(std::vector<std::pair<ConsentUse, std::optional<std::string>>>& uses, const std::string& keepFrom,
                      const std::string& pruneWhenBefore) override
    {
        {
            std::unique_lock<std::mutex> lock(mutex);
            ++waiting;
            // One condition variable serves both sides: this wakes waitForWrite(), and release()
            // wakes the parked writers. Since they wait for different things, notify_one could
            // wake the wrong one.
            changed.notify_all();
            // An open gate satisfies the predicate at once, so the write passes without giving up
            // the lock and waitForWrite() doesn't see it counted.
            changed.wait(lock, [this] { return open; });
            --waiting;
        }
        return ForwardingLedger::appendUses(uses, keepFrom, pruneWhenBefore);
    }
    // Stops writes that reach the gate from now on; one already past it goes through. Call it
    // before the record() whose batch is to be held.
    void hold()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = false;
    }
    // True once a write stands at the gate.
    bool waitForWrite()
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The limit turns a write that never comes into a false return, and so a failed assertion,
        // instead of a test that hangs.
        return changed.wait_for(lock, std::chrono::seconds(30), [this] { return waiting > 0; });
    }
    void release()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            open = true;
        }
        // Notified after the lock is released, so a woken writer doesn't run straight into a mutex
        // still held here.
        changed.notify_all();
    }

private:
    // Guards both open and waiting; the predicates above read them with it held.
    std::mutex mutex;
    std::condition_variable changed;
    // Open from the start, so a test that never calls hold() gets the plain behaviour of the
    // store's own ledger.
    bool open = true;
    int waiting = 0;
};

// A host: the store, its receipts, the engine over them.
struct Host {
    // Each member is built from the ones before it, and C++ initialises them in the order of their
    // declaration, not of this list. Moving a declaration below would hand a constructor something
    // not yet built.
    explicit Host(const std::string& path)
        : opened(testing_host::openStore(path, consentry::sqlitestore::SqliteConfigurationManager::Access::ReadWrite)),
          decisions(*opened),
          ledger(decisions),
          receipts(ledger, "uses-test", "1"),
          store(decisions, receipts)
    {}
    // The person's decision, with its receipt, as a component records it.
    void decide(const std::string& policy, const std::string& answer)
    {
        // Writes the receipt first and the value second, as two separate calls. The receipt's
        // event is derived from the answer through eventFor(), so a test states only the answer.
        ConsentReceipt receipt;
        receipt.policyName = policy;
        receipt.answer = answer;
        receipt.event = receipts.eventFor(answer);
        // A failed ASSERT leaves only this helper, not the test that called it: the failure is
        // recorded, but the test's next lines still run.
        ASSERT_TRUE(receipts.record(receipt).ok());
        ASSERT_TRUE(decisions.writeValue("Policies/" + policy, answer, "").ok());
    }
    // Collects the uses in the order the ledger walks them, which the tests rely on when they
    // index the result. With no argument the policy name is empty and uses of every policy come
    // back.
    std::vector<ConsentUse> uses(const std::string& policy = std::string())
    {
        std::vector<ConsentUse> found;
        // EXPECT, since ASSERT returns without a value and won't compile in a function that
        // returns a vector. On failure the caller gets whatever was collected so far.
        EXPECT_TRUE(ledger
                        .walkUses(policy,
                                  [&](const ConsentUse& use) {
                                      // The visitor must return true to be given the next use;
                                      // false would end the walk.
                                      found.push_back(use);
                                      return true;
                                  })
                        .ok());
        return found;
    }

    // Owns the opened store. Declared first, so it is destroyed last, after the ledger, receipts
    // and engine built over it.
    const std::unique_ptr<consentry::sqlitestore::SqliteConfigurationManager> opened;

    consentry::sqlitestore::SqliteConfigurationManager& decisions;
    // The receipts, and through them the engine, are given this ledger and not the store's own,
    // which is why hold() catches the batches that ConsentUses writes.
    GatedLedger ledger;
    consentry::engine::ConsentReceipts receipts;
    consentry::engine::ConsentStore store;
};

// Starts the shared dispatcher around each test and gives it a folder of its own. Locals of a test
// body are destroyed before the fixture's destructor runs, so the dispatcher is still running
// while a ConsentUses or a Host is torn down.
class UsesTest : public ::testing::Test {
protected:
    UsesTest() { consentry::hostkit::defaultDispatcher().start(); }
    ~UsesTest() override { consentry::hostkit::defaultDispatcher().stop(); }
    // The path is joined without a separator, so it counts on folder.path() ending in one.
    std::string database() const { return folder.path() + "decisions.db"; }
    // Runs the demo program as a separate process on the same database, which is how a test gets a
    // second process's view or a decision made elsewhere. It waits for the result; LANG=C keeps
    // the messages the tests match independent of the machine's locale.
    testing_host::ProcessResult demo(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), {"--config", database()});
        return testing_host::runProcess(CONSENTRY_DEMO_PATH, arguments, "", {"LANG=C"});
    }
    testing_host::TempDirectory folder;
};

// Six policies stand for the ways a call can be answered: two are allowed, by consent and by the
// administrator, and four are refused. Only the allowed two may leave a record.
TEST_F(UsesTest, AUseIsRecordedOnlyWhileThePolicyAllowsItAndNamesWhatDid)
{
    Host host(database());
    host.decide("Given", "Allow");
    host.decide("Refused", "Deny");
    host.decide("Withdrawn", "Allow");
    ASSERT_TRUE(host.receipts.withdraw("Withdrawn", "test").ok());
    // Managed gets no decision from the person, so its use can rest on the administrator alone.
    // Forbidden gets a Deny here and an Allow from the person below.
    folder.write("managed/site.json", R"({"Managed": "Allow", "Forbidden": "Deny"})");
    ::chmod((folder.path() + "managed").c_str(), 0755);
    consentry::engine::ManagedPolicies managed(folder.path() + "managed",
                                               consentry::engine::ManagedPolicies::Folder::NamedByHost);
    host.store.setManagedPolicies(&managed);
    host.decide("Forbidden", "Allow");  // the administrator's Deny holds over it

    ConsentUses uses(host.store);
    struct Row {
        const char* policy;
        Status::Code code;
        const char* basis;
    };
    const Row rows[] = {
        {"Given", Status::Code::Ok, useBases::consent},   {"Managed", Status::Code::Ok, useBases::administrator},
        {"Refused", Status::Code::NotAllowed, nullptr},   {"Withdrawn", Status::Code::NotAllowed, nullptr},
        {"Forbidden", Status::Code::NotAllowed, nullptr}, {"NeverAsked", Status::Code::NotAllowed, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.policy);
        EXPECT_EQ(uses.record(row.policy, "weekly", "https://stats.example/v1", 120).code(), row.code);
    }
    // The policy is allowed, so it is the empty destination that is turned down. Nothing is queued
    // for it, and the count below stays at two.
    EXPECT_EQ(uses.record("Given", "weekly", "", 1).code(), Status::Code::Invalid);
    // record() returns before its use is in the store; without the flush the read below could miss
    // one or both.
    ASSERT_TRUE(uses.flush().ok());
    const std::vector<ConsentUse> found = host.uses();
    ASSERT_EQ(found.size(), 2u);
    std::vector<ConsentReceipt> given;
    ASSERT_TRUE(host.receipts.history("Given", given).ok());
    EXPECT_EQ(found[0].policyName, "Given");
    EXPECT_EQ(found[0].basis, useBases::consent);
    // A use under consent names the receipt it rests on. Given was decided once, so the front of
    // its history is that receipt.
    EXPECT_EQ(found[0].receiptId, given.front().receiptId);
    EXPECT_EQ(found[0].bytes, 120u);
    EXPECT_EQ(found[0].tag, "weekly");
    EXPECT_EQ(found[1].policyName, "Managed");
    EXPECT_EQ(found[1].basis, useBases::administrator);
    // An administrator's permission has no receipt of the person's behind it, so the use names
    // none.
    EXPECT_EQ(found[1].receiptId, "");
    // managed was declared after host and is destroyed before it; clearing the pointer keeps the
    // engine from holding the address of a dead object.
    host.store.setManagedPolicies(nullptr);
}

// Shows that the destructor of ConsentUses writes what is still waiting, and that a payload can be
// read back by its hash unless it is over the limit, when only hash and size remain.
TEST_F(UsesTest, WhatWaitsIsWrittenOnACleanExitAndAPayloadIsKept)
{
    Host host(database());
    host.decide("Crash", "Allow");
    // The length is given because of the zero byte inside: built from the literal alone, the
    // string would stop after the four characters of "core", and the test would no longer cover
    // binary payloads.
    const std::string report("core\0dump", 9);
    {
        // No flush() in this block, on purpose: leaving it is the clean exit under test, and
        // whatever still waits has to be in the store once the destructor returns.
        ConsentUses uses(host.store);
        for (int i = 0; i < 1000; ++i) {
            ASSERT_TRUE(uses.record("Crash", "n" + std::to_string(i), "https://crash.example", 1).ok());
        }
        ASSERT_TRUE(uses.recordPayload("Crash", "report", "https://crash.example", report).ok());
        // Too big to keep whole: its hash only.
        ASSERT_TRUE(uses.recordPayload("Big", "report", "x", std::string(ConsentUses::payloadLimit + 1, 'x')).code() ==
                    Status::Code::NotAllowed);
    }
    const std::vector<ConsentUse> found = host.uses();
    // 1000 numbered uses and the report; the refused call for Big adds nothing.
    ASSERT_EQ(found.size(), 1001u);
    for (int i = 0; i < 1000; ++i) {
        // Uses must come back in the order they were recorded, however they were split into
        // batches.
        ASSERT_EQ(found[static_cast<std::size_t>(i)].tag, "n" + std::to_string(i));
    }
    EXPECT_EQ(found.back().payloadSha256, ConsentReceipt::sha256Hex(report));
    EXPECT_EQ(found.back().bytes, report.size());
    std::string kept;
    ConsentUses reader(host.store);
    ASSERT_TRUE(reader.payload(found.back().payloadSha256, kept).ok());
    EXPECT_EQ(kept, report);

    host.decide("Big", "Allow");
    {
        ConsentUses uses(host.store);
        // One byte over the limit is still accepted: the use counts, though its content is not
        // kept.
        ASSERT_TRUE(uses.recordPayload("Big", "report", "x", std::string(ConsentUses::payloadLimit + 1, 'x')).ok());
    }
    const ConsentUse big = host.uses("Big").back();
    EXPECT_EQ(big.bytes, ConsentUses::payloadLimit + 1);
    // The record carries the payload's hash, but no content is stored under it, so looking it up
    // finds nothing.
    EXPECT_EQ(reader.payload(big.payloadSha256, kept).code(), Status::Code::NotFound);
    consentry::engine::ReceiptVerification verified;
    ASSERT_TRUE(host.receipts.verify(verified).ok());
    EXPECT_TRUE(verified.intact()) << verified.problem();
    // 1000 numbered uses, the report and the one big payload: 1002.
    EXPECT_EQ(verified.uses(), 1002u);
}

// Forces the order that makes a race: the use is allowed, its write is held, another process
// withdraws, then the write goes on. The use must still be recorded, but under the lost-race
// basis, and a later check must report it.
TEST_F(UsesTest, AUseRacingAWithdrawalInAnotherProcessIsRecordedAsLostAndFlagged)
{
    {
        Host host(database());
        host.decide("Stats", "Allow");
        ConsentUses uses(host.store);
        // Closed before record(); otherwise the batch could be written before the withdrawal and
        // there would be no race.
        host.ledger.hold();
        // Allowed at the call; its batch waits at the gate while the person
        // withdraws in another process.
        ASSERT_TRUE(uses.record("Stats", "weekly", "https://stats.example/v1", 64).ok());
        // Waits until the batch really stands at the gate, so the withdrawal is sure to fall
        // between the permission and the write.
        ASSERT_TRUE(host.ledger.waitForWrite());
        // The gate lies ahead of the forwarded call, so the store has not begun this write and the
        // other process is free to commit.
        const auto withdrawn = demo({"reset", "Stats"});
        ASSERT_EQ(withdrawn.exitStatus, 0) << withdrawn.standardError;
        host.ledger.release();
        ASSERT_TRUE(uses.flush().ok());
        const std::vector<ConsentUse> found = host.uses();
        ASSERT_EQ(found.size(), 1u);
        // The basis was settled at the write, not at the call: record() had returned Ok under a
        // valid consent. The receipt named is the withdrawal the use lost to, not the consent it
        // was asked under.
        EXPECT_EQ(found[0].basis, useBases::lostRace);
        std::vector<ConsentReceipt> receipts;
        ASSERT_TRUE(host.receipts.history("Stats", receipts).ok());
        ASSERT_EQ(receipts.back().event, "withdrawn");
        EXPECT_EQ(found[0].receiptId, receipts.back().receiptId);
        // Once this process has seen the withdrawal (its store hears of
        // another process's commit within moments), nothing more is
        // recorded.
        const auto seen = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::string value;
        // Polls for up to ten seconds. If the withdrawal is never seen, the loop ends anyway and
        // the expectation after it fails.
        while (host.store.sourceOf("Stats", value) != consentry::engine::ConsentStore::Source::Undecided &&
               std::chrono::steady_clock::now() < seen) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(uses.record("Stats", "weekly", "https://stats.example/v1", 64).code(), Status::Code::NotAllowed);
    }
    // Run after the block, with this process's host closed. The two commands answer different
    // questions: --check exits with 1 because a use went past a withdrawal, while --verify exits
    // with 0 because the chain of records itself is unbroken.
    const auto checked = demo({"history", "--check"});
    EXPECT_EQ(checked.exitStatus, 1);
    EXPECT_THAT(checked.standardOutput, HasSubstr("was recorded after its consent was withdrawn"));
    EXPECT_THAT(checked.standardOutput, HasSubstr("it lost the race with that decision"));
    const auto verified = demo({"history", "--verify"});
    EXPECT_EQ(verified.exitStatus, 0) << verified.standardOutput;
}

// The child: records a use every 2 ms, telling the parent the number
// of each once record() returned; the parent kills it outright.
[[noreturn]] void recordUntilKilled(const std::string& database, int report)
{
    // Threads don't survive a fork, so the child starts a dispatcher of its own; the parent
    // stopped its one before forking.
    consentry::hostkit::defaultDispatcher().start();
    Host host(database);
    ConsentUses uses(host.store);
    for (int i = 1;; ++i) {
        // Failures leave through _exit(), which skips destructors and the test framework's own
        // shutdown in this copy of the process. The parent tells them from the kill because the
        // child then has an exit status, not a signal.
        if (!uses.record("Stats", std::to_string(i), "https://stats.example/v1", 10).ok()) {
            ::_exit(2);
        }
        // The newline marks a number as complete, so the parent can tell 40 from the first two
        // digits of 400.
        const std::string line = std::to_string(i) + "\n";
        if (::write(report, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            ::_exit(3);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// A child records uses and reports each through a pipe; the parent kills it, reopens the database
// and compares what was reported with what was stored.
TEST_F(UsesTest, SigkillLosesAtMostTheBatchNotYetCommitted)
{
    {
        // The block closes the store before the fork, since an open SQLite connection must not be
        // carried into a child process.
        Host host(database());
        host.decide("Stats", "Allow");
    }
    // Stopped before the fork, so that no worker thread is running, or holding a lock, at the
    // moment the process is copied.
    consentry::hostkit::defaultDispatcher().stop();
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeEnds[0]);
        // Never returns, so the child doesn't run the parent's half of the test.
        recordUntilKilled(database(), pipeEnds[1]);
    }
    ::close(pipeEnds[1]);
    // Told of each use as it is recorded; killed once a good many have been
    // (several batches), at an instant of its own.
    std::string told;
    long recorded = 0;
    // Reads one chunk and brings recorded up to the last complete line. False means nothing came
    // in time, the pipe ended or a call failed. The end is seen only because the parent closed its
    // own copy of the write end.
    const auto readSome = [&](int waitMilliseconds) {
        pollfd ready{pipeEnds[0], POLLIN, 0};
        if (::poll(&ready, 1, waitMilliseconds) <= 0) {
            return false;
        }
        char buffer[4096];
        const ssize_t got = ::read(pipeEnds[0], buffer, sizeof buffer);
        if (got <= 0) {
            return false;
        }
        told.append(buffer, static_cast<std::size_t>(got));
        const std::size_t end = told.rfind('\n');
        if (end != std::string::npos) {
            // Finds the newline before the last one. With "398\n399\n40" end is 7 and start is 3,
            // so the piece begins at 399; substr() takes a count, here 7, and yields "399\n40", of
            // which stol() reads 399 and stops at the newline. The unfinished 40 waits for the
            // next chunk.
            const std::size_t start = told.rfind('\n', end - 1);
            recorded = std::stol(told.substr(start == std::string::npos ? 0 : start + 1, end));
        }
        return true;
    };
    // Each wait is at most 30 seconds; a child that stalls or dies ends the loop early, and the
    // assertion after it reports that.
    while (recorded < 400 && readSome(30000)) {
    }
    ASSERT_GE(recorded, 400);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Confirms that the signal ended the child, and not one of its own failure exits.
    ASSERT_TRUE(WIFSIGNALED(status));
    // Lines the child wrote before it died are still in the pipe. They are read now, or recorded
    // would fall short of what the child had reported.
    while (readSome(0)) {
    }
    ::close(pipeEnds[0]);

    // Needed for the new Host, and it also restores the state in which the fixture's destructor
    // expects to stop the dispatcher.
    consentry::hostkit::defaultDispatcher().start();
    Host host(database());
    const std::vector<ConsentUse> stored = host.uses();
    // What was committed is every use from the first, in order: a batch is
    // whole or not there.
    for (std::size_t i = 0; i < stored.size(); ++i) {
        // The child counts from 1, so the use at index 0 has tag "1". A gap or a swapped pair
        // would fail here.
        ASSERT_EQ(stored[i].tag, std::to_string(i + 1));
    }
    // The tags run without a gap from 1, so the number stored is also the last one stored: 450
    // reported and 400 stored would mean 50 lost.
    const long lost = recorded - static_cast<long>(stored.size());
    std::printf("recorded %ld, stored %zu, lost %ld in the batch not yet committed\n", recorded, stored.size(), lost);
    EXPECT_GE(lost, 0);
    EXPECT_LE(lost, 512);
    EXPECT_FALSE(stored.empty());
    consentry::engine::ReceiptVerification verified;
    ASSERT_TRUE(host.receipts.verify(verified).ok());
    EXPECT_TRUE(verified.intact()) << verified.problem();
}

// Three uses outlive a retention of one second and are dropped when a fourth is written; a pruning
// record takes their place in the listing.
TEST_F(UsesTest, UsesPastTheirTimeArePrunedAndTheChainStillVerifies)
{
    Host host(database());
    host.decide("Stats", "Allow");
    ConsentUses uses(host.store);
    uses.setRetention(std::chrono::seconds(1));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(uses.record("Stats", "old", "https://stats.example/v1", 1).ok());
    }
    // Commits the three old uses before the pause, so they are in the store when their time runs
    // out.
    ASSERT_TRUE(uses.flush().ok());
    // Longer than the one second of retention, so the three are past it by the time the new use is
    // written.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    ASSERT_TRUE(uses.record("Stats", "new", "https://stats.example/v1", 1).ok());
    ASSERT_TRUE(uses.flush().ok());
    const std::vector<ConsentUse> left = host.uses();
    // The new use and, after it, the record of the pruning, which says how many were dropped.
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].tag, "new");
    EXPECT_TRUE(left[1].isPruning());
    EXPECT_EQ(left[1].dropped, 3u);
    consentry::engine::ReceiptVerification verified;
    ASSERT_TRUE(host.receipts.verify(verified).ok());
    EXPECT_TRUE(verified.intact()) << verified.problem();
    // The three pruned ones keep their places and leaves.
    EXPECT_EQ(verified.uses(), 5u);
    // Five uses (three pruned, the new one and the pruning record) and the receipt of the one
    // decision make six leaves.
    EXPECT_EQ(verified.treeSize(), 6u);
}

// Writes uses with chosen times straight to the ledger, then checks how a summary of 30 days sorts
// them into days, finds the last use and finds the last payload.
TEST_F(UsesTest, ASummaryCountsEachDayAndKeepsTheLastPayload)
{
    Host host(database());
    host.decide("Stats", "Allow");
    // Noon local time, some days ago: whatever the zone, the same day.
    const auto daysAgo = [](int days) {
        const QDateTime noon(QDate::currentDate().addDays(-days), QTime(12, 0));
        return consentry::engine::recordTime(
            std::chrono::system_clock::time_point(std::chrono::milliseconds(noon.toMSecsSinceEpoch())));
    };
    std::vector<std::pair<ConsentUse, std::optional<std::string>>> batch;
    // 40 days lies outside the window of 30 and 29 is its oldest day, so both sides of the edge
    // are covered.
    for (const int days : {40, 29, 29, 3, 0, 0, 0}) {
        ConsentUse use;
        use.policyName = "Stats";
        use.destination = "https://stats.example/v1";
        use.basis = useBases::consent;
        use.time = daysAgo(days);
        batch.emplace_back(use, std::nullopt);
    }
    // Index 3 is the use from three days ago. It alone gets a payload, so the last use and the
    // last use with a payload are different ones.
    ConsentUse withPayload = batch[3].first;
    withPayload.payloadSha256 = ConsentReceipt::sha256Hex("week 51");
    batch[3] = {withPayload, std::string("week 51")};
    ConsentUse other = batch[0].first;
    // Another policy's use, appended last: a summary that ignored the policy could take it for the
    // latest.
    other.policyName = "Other";
    batch.emplace_back(other, std::nullopt);
    // Goes past ConsentUses, because record() takes no time from its caller and these uses need
    // times in the past.
    ASSERT_TRUE(host.decisions.ledger().appendUses(batch, "", "").ok());

    consentry::engine::UseSummary summary;
    ASSERT_TRUE(consentry::engine::UseSummary::read(host.ledger, "Stats", 30, summary).ok());
    // The oldest day comes first, so a use lands at 29 minus its age in days: 29 gives 0, 3 gives
    // 26, today gives 29. The one from 40 days ago has no place.
    std::vector<int> expected(30, 0);
    expected[0] = 2;   // 29 days ago
    expected[26] = 1;  // 3 days ago
    expected[29] = 3;  // today
    EXPECT_EQ(summary.perDay(), expected);
    ASSERT_TRUE(summary.lastUse());
    EXPECT_EQ(summary.lastUse()->time, daysAgo(0));
    ASSERT_TRUE(summary.lastWithPayload());
    EXPECT_EQ(summary.lastWithPayload()->time, daysAgo(3));
    ASSERT_TRUE(summary.lastPayload());
    EXPECT_EQ(*summary.lastPayload(), "week 51");
    // Read into the same object, so this also shows that read() clears what the previous policy
    // left there.
    ASSERT_TRUE(consentry::engine::UseSummary::read(host.ledger, "Unused", 30, summary).ok());
    EXPECT_FALSE(summary.lastUse());
    EXPECT_EQ(summary.perDay(), std::vector<int>(30, 0));
}

// A ledger the test fills: receipts and uses as another host's store might
// hold them.
class FakeLedger : public consentry::engine::ReceiptLedger {
public:
    // Keeps the receipt just as given and drops the texts. appendUses() is not overridden in this
    // class, so a write of uses gets the base class's answer.
    Status appendReceipt(ConsentReceipt& receipt, const std::string*, const std::string*) override
    {
        receipts.push_back(receipt);
        return Status();
    }
    // There is no value here to remove; only the receipt is kept.
    Status removeValueWithReceipt(const std::string&, ConsentReceipt& receipt) override
    {
        return appendReceipt(receipt, nullptr, nullptr);
    }
    Status removeValueSetAtWithReceipt(const std::string&, std::int64_t, ConsentReceipt& receipt) override
    {
        return appendReceipt(receipt, nullptr, nullptr);
    }
    Status readReceipts(const std::string& policyName, std::vector<ConsentReceipt>& found) override
    {
        found.clear();
        for (const ConsentReceipt& receipt : receipts) {
            if (policyName.empty() || receipt.policyName == policyName) {
                found.push_back(receipt);
            }
        }
        return Status();
    }
    Status readReceiptsAndTexts(std::vector<ConsentReceipt>& found,
                                std::vector<std::pair<std::string, std::string>>& texts) override
    {
        texts.clear();
        return readReceipts("", found);
    }
    Status readConsentText(const std::string&, std::string&) override { return Status(Status::Code::NotFound, "none"); }
    // A use of another policy is skipped without asking the visitor. A visitor that returns false
    // ends the walk, which still counts as Ok.
    Status walkUses(const std::string& policyName, const UseVisitor& visit) override
    {
        for (const ConsentUse& use : uses) {
            if ((policyName.empty() || use.policyName == policyName) && !visit(use)) {
                break;
            }
        }
        return Status();
    }
    // The chain: the receipts, then the uses (what the tests below need).
    Status walkChain(std::vector<std::pair<std::string, std::string>>& texts,
                     std::vector<std::pair<std::string, std::string>>& payloads, const ChainVisitor& visit) override
    {
        texts.clear();
        payloads.clear();
        // One count runs through receipts and uses, starting at 1. Exactly one of the two pointers
        // is set at each visit, which tells the visitor what kind of entry it has.
        std::int64_t number = 0;
        for (const ConsentReceipt& receipt : receipts) {
            if (!visit(++number, &receipt, nullptr)) {
                return Status();
            }
        }
        for (const ConsentUse& use : uses) {
            if (!visit(++number, nullptr, &use)) {
                return Status();
            }
        }
        return Status();
    }

    // Public, so a test can set up histories that a real host would not write.
    std::vector<ConsentReceipt> receipts;
    std::vector<ConsentUse> uses;
};

TEST_F(UsesTest, ALedgerThatKeepsNoUsesSaysSoAtTheFirstCall)
{
    const auto decisionsOpened =
        testing_host::openStore(database(), consentry::sqlitestore::SqliteConfigurationManager::Access::ReadWrite);
    consentry::sqlitestore::SqliteConfigurationManager& decisions = *decisionsOpened;
    FakeLedger ledger;
    consentry::engine::ConsentReceipts receipts(ledger, "uses-test", "1");
    consentry::engine::ConsentStore store(decisions, receipts);
    // The value is written without a receipt, which is enough for the engine to allow the policy.
    // The refusal below is therefore about the ledger and not about consent.
    ASSERT_TRUE(decisions.writeValue("Policies/Stats", "Allow", "").ok());
    ConsentUses uses(store);
    EXPECT_EQ(uses.record("Stats", "weekly", "https://stats.example/v1", 1).code(), Status::Code::Unavailable);
    // The refused use was not queued, so nothing is waiting and the flush has nothing to fail on.
    EXPECT_TRUE(uses.flush().ok());
}

TEST(UseCheck, UsesThatLostARaceAndUsesThatWentOnAfterAWithdrawalAreFound)
{
    FakeLedger ledger;
    ConsentReceipt given;
    given.receiptId = "g1";
    given.policyName = "Stats";
    given.event = "given";
    given.time = "2026-12-20T08:00:00.000Z";
    ConsentReceipt withdrawal;
    withdrawal.receiptId = "w1";
    withdrawal.policyName = "Stats";
    withdrawal.event = "withdrawn";
    withdrawal.time = "2026-12-20T10:00:00.000Z";
    ledger.receipts = {given, withdrawal};
    const auto use = [](const std::string& policy, const std::string& basis, const std::string& time) {
        ConsentUse made;
        made.policyName = policy;
        made.basis = basis;
        // As in the store, a use that lost the race names the withdrawal; others name the consent.
        made.receiptId = basis == useBases::lostRace ? "w1" : "g1";
        made.time = time;
        made.destination = "x";
        return made;
    };
    // Asked a moment before the withdrawal, written after it; then asked
    // after it, by a host that went on.
    ledger.uses = {use("Stats", useBases::lostRace, "2026-12-20T09:59:59.990Z"),
                   use("Stats", useBases::lostRace, "2026-12-20T11:00:00.000Z"),
                   use("Stats", useBases::lostRace, "2026-12-20T12:00:00.000Z")};
    std::vector<consentry::engine::UseFinding> found;
    ASSERT_TRUE(consentry::engine::checkUses(ledger, "", [&](const consentry::engine::UseFinding& finding) {
                    found.push_back(finding);
                }).ok());
    // One finding for each of the three lost races, then one for the policy as a whole. The use at
    // 09:59:59.990 came before the withdrawal at 10:00 and is not held against the host; those at
    // 11:00 and 12:00 are, so the last finding counts two and shows the later.
    ASSERT_EQ(found.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(found[i].kind(), consentry::engine::UseFinding::Kind::LostRace);
        ASSERT_TRUE(found[i].withdrawal());
        EXPECT_EQ(found[i].withdrawal()->receiptId, "w1");
    }
    EXPECT_EQ(found[3].kind(), consentry::engine::UseFinding::Kind::ContinuedAfterWithdrawal);
    EXPECT_EQ(found[3].uses(), 2u);
    EXPECT_EQ(found[3].use().time, "2026-12-20T12:00:00.000Z");
    found.clear();
    // Asking about a policy with no uses must give no findings, although the ledger still holds
    // those of Stats.
    ASSERT_TRUE(consentry::engine::checkUses(ledger, "Other", [&](const consentry::engine::UseFinding& finding) {
                    found.push_back(finding);
                }).ok());
    EXPECT_TRUE(found.empty());
}

TEST(UseCheck, EachUseIsCheckedAgainstTheReceiptItNames)
{
    using Kind = consentry::engine::UseFinding::Kind;
    // An empty lifetime makes a lasting consent; "once" makes a grant for this time. The receipts
    // share one time, so within a row only their order says which came later.
    const auto receipt = [](const std::string& id, const std::string& policy, const std::string& event,
                            const std::string& lifetime = std::string()) {
        ConsentReceipt made;
        made.receiptId = id;
        made.policyName = policy;
        made.event = event;
        made.lifetime = lifetime;
        made.time = "2026-12-20T08:00:00.000Z";
        return made;
    };
    const auto use = [](const std::string& policy, const std::string& basis, const std::string& receiptId) {
        ConsentUse made;
        made.policyName = policy;
        made.basis = basis;
        made.receiptId = receiptId;
        made.time = "2026-12-20T09:00:00.000Z";
        made.destination = "x";
        return made;
    };
    const struct {
        const char* what;
        std::vector<ConsentReceipt> receipts;
        ConsentUse use;
        // Empty where the use is in order and no finding is expected.
        std::optional<Kind> finding;
    } rows[] = {
        {"a consent in force", {receipt("g1", "Stats", "given")}, use("Stats", useBases::consent, "g1"), {}},
        {"a grant for this time",
         {receipt("o1", "Stats", "given", "once")},
         use("Stats", useBases::thisTime, "o1"),
         {}},
        {"an administrator's", {}, use("Stats", useBases::administrator, ""), {}},
        {"a refused receipt",
         {receipt("r1", "Stats", "refused")},
         use("Stats", useBases::consent, "r1"),
         Kind::NotAConsent},
        {"a withdrawal",
         {receipt("g1", "Stats", "given"), receipt("w1", "Stats", "withdrawn")},
         use("Stats", useBases::consent, "w1"),
         Kind::NotAConsent},
        {"another policy's receipt",
         {receipt("g1", "Crash", "given")},
         use("Stats", useBases::consent, "g1"),
         Kind::OtherPolicy},
        {"a consent withdrawn before the use was written",
         {receipt("g1", "Stats", "given"), receipt("w1", "Stats", "withdrawn")},
         use("Stats", useBases::consent, "g1"),
         Kind::Superseded},
        {"a consent given again since",
         {receipt("g1", "Stats", "given"), receipt("g2", "Stats", "given")},
         use("Stats", useBases::consent, "g1"),
         Kind::Superseded},
        {"a consent expired",
         {receipt("g1", "Stats", "given"), receipt("e1", "Stats", "expired")},
         use("Stats", useBases::consent, "g1"),
         Kind::Superseded},
        {"a lasting consent named for this time",
         {receipt("g1", "Stats", "given")},
         use("Stats", useBases::thisTime, "g1"),
         Kind::NotAConsent},
        {"a receipt the store does not hold", {}, use("Stats", useBases::consent, "g9"), Kind::NoSuchReceipt},
        {"a decision with no receipt", {}, use("Stats", useBases::consent, ""), Kind::NoReceipt},
    };
    // Each row gets a fresh ledger. FakeLedger puts receipts ahead of uses in its chain, so a
    // second receipt in a row stands before the use and can supersede the consent it names.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        FakeLedger ledger;
        ledger.receipts = row.receipts;
        ledger.uses = {row.use};
        std::vector<consentry::engine::UseFinding> found;
        ASSERT_TRUE(consentry::engine::checkUses(ledger, "", [&](const consentry::engine::UseFinding& finding) {
                        found.push_back(finding);
                    }).ok());
        // Exactly one finding or none: a use with one thing wrong must not be reported twice.
        ASSERT_EQ(found.size(), row.finding ? 1u : 0u);
        if (row.finding) {
            EXPECT_EQ(found.front().kind(), *row.finding);
        }
    }
}

}  // namespace
