// RatioTable: the console reporter of the benchmarks, which also keeps the
// median of every benchmark and prints, at the end, each measured cost over
// the cost of what the service must do anyway.
#ifndef CONSENTRY_BENCH_RATIOTABLE_H
#define CONSENTRY_BENCH_RATIOTABLE_H

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace consentry_bench {

struct Comparison {
    enum Kind {
        AtMost,         // measured time over baseline time, at most `target`
        ScalesAtLeast,  // throughput over baseline throughput, at least target x threads
        Reported,       // measured time over baseline time, shown without a target
        ScalesLike,     // measured's scaling (over measuredOne) at least target x baseline's (over baselineOne)
        Latency,        // measured's median and worst, shown without a baseline
        Within,         // measured's median at most `target` nanoseconds (the baseline shown beside it)
        SizeAtMost,     // measured's "store_bytes" counter at most `target` bytes
    };
    std::string measured;  // benchmark names as reported, without aggregates
    std::string baseline;
    std::string what;  // the table's words for both
    std::string against;
    Kind kind;
    double target;
    int threads;  // ScalesAtLeast only
    // ScalesLike only: the one-thread runs each scaling is taken against.
    std::string measuredOne = {};
    std::string baselineOne = {};
};

class RatioTable : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override;

    struct Verdict {
        int missed = 0;  // rows measured and over their target
        int notRun = 0;  // rows whose benchmarks did not run (a filter left them out)
    };
    // Prints the table as Markdown.
    Verdict print(std::ostream& out, const std::vector<Comparison>& comparisons) const;

private:
    struct Median {
        double nanoseconds = 0;
        double itemsPerSecond = 0;
        // The largest "worst_ns" counter of any repetition, when it has one.
        double worstNanoseconds = 0;
        // Its "store_bytes" counter, when it has one.
        double storeBytes = 0;
    };
    std::map<std::string, Median> medians;
};

}  // namespace consentry_bench

#endif
