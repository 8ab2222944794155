// What the benchmark files share with the program's host
// (ConsentryBenchmarks.cpp): the host every benchmark runs over, installed
// once; the durable SQLite store it reads; a timed read of a policy's value.
#ifndef CONSENTRY_BENCH_BENCHHOST_H
#define CONSENTRY_BENCH_BENCHHOST_H

#include <cstddef>
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "consentry/sqlitestore/SqliteConfigurationManager.h"

namespace consentry_bench {

// The host and its service, made the first time and kept to the end.
void installHost();
// The SQLite store the store benchmarks read (a decided policy in it).
consentry::sqlitestore::SqliteConfigurationManager& sqliteStore();
// getPolicyValue() of `policy`, over whichever store is installed, which
// must answer `expected`.
void readPolicyValue(benchmark::State& state, const std::string& policy, const char* expected);
std::int64_t monotonicNanoseconds();
// Printable text of `size` bytes, the same each run.
std::string textOfSize(std::size_t size);

}  // namespace consentry_bench

#endif
