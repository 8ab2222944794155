// The log's benchmarks (LogBenchmarks.cpp): a record appended with its
// leaf, proofs and verification at a million records, the tree's bytes.
#ifndef CONSENTRY_BENCH_LOGBENCHMARKS_H
#define CONSENTRY_BENCH_LOGBENCHMARKS_H

#include <vector>

#include "RatioTable.h"

namespace consentry_bench {

// The table's rows of the log's benchmarks.
std::vector<Comparison> logComparisons();

}  // namespace consentry_bench

#endif
