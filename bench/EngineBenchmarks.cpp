// The engine's store stack as a host with the widgets has it, over the
// SQLite store: reads of a decided, a managed and a validity-bound policy,
// and the uses a host records (ConsentUses), with the store they make.
// Built when the widgets library is.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchHost.h"
#include "OpenStore.h"
#include "TempDirectory.h"
#include "consentry/engine/ConsentReceipts.h"
#include "consentry/engine/ConsentStore.h"
#include "consentry/engine/ConsentUses.h"
#include "consentry/engine/ManagedPolicies.h"
#include "consentry/hostkit/HostKit.h"
#include "consentry/sqlitestore/SqliteConfigurationManager.h"

namespace consentry_bench {
namespace {

// The store stack a host with the widgets has, over the SQLite store: a
// decided policy, one its administrator set, and one with a validity.
struct StackBench {
    StackBench()
        : receipts(sqliteStore().ledger(), "bench", "1"),
          store(sqliteStore(), receipts),
          managed((writeManaged(), folder.path() + "managed"), consentry::engine::ManagedPolicies::Folder::NamedByHost)
    {
        store.setManagedPolicies(&managed);
        store.settings().setPolicySettings(
            validPolicy, consentry::engine::PolicySettings().setValidity(std::chrono::hours(24 * 365)));
        store.setValue("Policies/" + plainPolicy, "Allow", 0);
        store.setValue("Policies/" + validPolicy, "Allow", 0);
    }
    void writeManaged()
    {
        folder.write("managed/site.json", "{\"" + managedPolicy + "\": \"Deny\"}");
        chmod((folder.path() + "managed").c_str(), 0755);
    }
    static inline const std::string plainPolicy = "StackDecided";
    static inline const std::string managedPolicy = "StackManaged";
    static inline const std::string validPolicy = "StackValid";
    testing_host::TempDirectory folder;
    consentry::engine::ConsentReceipts receipts;
    consentry::engine::ConsentStore store;
    consentry::engine::ManagedPolicies managed;
};
StackBench& stackBench()
{
    static StackBench* instance = new StackBench();
    return *instance;
}
ConfigurationManager* storeBeforeStack = nullptr;
void InstallStack(const benchmark::State&)
{
    installHost();
    storeBeforeStack = consentry::hostkit::installConfigurationManager(&stackBench().store);
}
void RestoreAfterStack(const benchmark::State&)
{
    consentry::hostkit::installConfigurationManager(storeBeforeStack);
}
void GetPolicyValueStack(benchmark::State& state, const std::string& policy, const char* expected)
{
    readPolicyValue(state, policy, expected);
}
BENCHMARK_CAPTURE(GetPolicyValueStack, Decided, StackBench::plainPolicy, "Allow")
    ->Setup(InstallStack)
    ->Teardown(RestoreAfterStack);
BENCHMARK_CAPTURE(GetPolicyValueStack, Managed, StackBench::managedPolicy, "Deny")
    ->Setup(InstallStack)
    ->Teardown(RestoreAfterStack);
BENCHMARK_CAPTURE(GetPolicyValueStack, WithValidity, StackBench::validPolicy, "Allow")
    ->Setup(InstallStack)
    ->Teardown(RestoreAfterStack);

// A use recorded, on the caller's thread: the policy checked and the use
// queued; the writer commits it meanwhile, off the timing (each timed run
// of 256 calls is flushed before the next, untimed, so the runs are
// counted, not timed to a minimum: their timed part is short).
consentry::engine::ConsentUses& benchUses()
{
    static auto* uses = new consentry::engine::ConsentUses(stackBench().store);
    return *uses;
}
void recordUses(benchmark::State& state, const std::string* payload)
{
    installHost();
    consentry::engine::ConsentUses& uses = benchUses();
    constexpr int callsTimed = 256;
    const std::string destination = "https://telemetry.example.org/v1/submit";
    for (auto _ : state) {
        const std::int64_t started = monotonicNanoseconds();
        for (int i = 0; i < callsTimed; ++i) {
            const bool recorded =
                payload != nullptr
                    ? uses.recordPayload(StackBench::plainPolicy, "weekly-usage", destination, *payload).ok()
                    : uses.record(StackBench::plainPolicy, "weekly-usage", destination, 2048).ok();
            if (!recorded) {
                state.SkipWithError("a use was not recorded");
                return;
            }
        }
        state.SetIterationTime(static_cast<double>(monotonicNanoseconds() - started) / callsTimed / 1e9);
        if (!uses.flush().ok()) {
            state.SkipWithError("the uses could not be written");
            return;
        }
    }
}
void RecordUse(benchmark::State& state)
{
    recordUses(state, nullptr);
}
BENCHMARK(RecordUse)->UseManualTime()->Iterations(200);
void RecordUseWithPayload(benchmark::State& state)
{
    const std::string payload = textOfSize(4096);
    recordUses(state, &payload);
}
BENCHMARK(RecordUseWithPayload)->UseManualTime()->Iterations(200);

// 30 days at 1,000 uses a day, each with a payload of its own (its hash
// kept; the last one whole), in a fresh store: its size once written.
void StoreAfterThirtyThousandUses(benchmark::State& state)
{
    for (auto _ : state) {
        testing_host::TempDirectory folder;
        const std::string path = folder.path() + "uses.db";
        {
            const auto decisionsOpened =
                testing_host::openStore(path, consentry::sqlitestore::SqliteConfigurationManager::Access::ReadWrite);
            consentry::sqlitestore::SqliteConfigurationManager& decisions = *decisionsOpened;
            consentry::engine::ConsentReceipts receipts(decisions.ledger(), "bench", "1");
            consentry::engine::ConsentStore store(decisions, receipts);
            const std::vector<std::string> policies = {"UsageStatistics", "CrashReports", "Personalisation"};
            for (const std::string& policy : policies) {
                consentry::engine::ConsentReceipt given;
                given.policyName = policy;
                given.answer = "Allow";
                given.event = "given";
                receipts.record(given);
                decisions.writeValue("Policies/" + policy, "Allow", "");
            }
            consentry::engine::ConsentUses uses(store);
            std::string payload = textOfSize(2048);
            for (int i = 0; i < 30000; ++i) {
                payload[0] = static_cast<char>('a' + i % 26);
                payload[1] = static_cast<char>('a' + i / 26 % 26);
                if (!uses.recordPayload(policies[static_cast<std::size_t>(i) % policies.size()], "weekly-usage",
                                        "https://telemetry.example.org/v1/submit", payload)
                         .ok()) {
                    state.SkipWithError("a use was not recorded");
                    return;
                }
                if (i % 4096 == 4095 && !uses.flush().ok()) {
                    state.SkipWithError("the uses could not be written");
                    return;
                }
            }
            if (!uses.flush().ok()) {
                state.SkipWithError("the uses could not be written");
                return;
            }
        }
        state.counters["store_bytes"] = static_cast<double>(std::filesystem::file_size(path));
    }
}
BENCHMARK(StoreAfterThirtyThousandUses)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace consentry_bench
