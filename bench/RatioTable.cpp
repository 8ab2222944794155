/*
 * Reduces benchmark runs to one stored entry per name, then judges comparison rows against those
 * entries. ReportRuns fills the medians map as results arrive, and print only reads it, so print
 * has to come after the runs it is to show. Both sides must agree on the key: a row finds its
 * figures only if its text equals what nameWithoutAggregate builds. Times are held in nanoseconds
 * throughout and get a readable unit only when formatted.
 */
#include "RatioTable.h"

#include <algorithm>
#include <cstdio>

namespace consentry_bench {

namespace {

// Builds the map key from the function name, arguments and thread count alone. Settings such as a
// fixed iteration count, repetitions or real time also belong to a run's full name; leaving them
// out lets a row say just "VerifyAMillionReceipts". Benchmarks that differ only in such settings
// would share one entry.
std::string nameWithoutAggregate(const benchmark::BenchmarkReporter::Run& run)
{
    std::string name = run.run_name.function_name;
    for (const std::string* part : {&run.run_name.args, &run.run_name.threads}) {
        if (!part->empty()) {
            name += "/" + *part;
        }
    }
    return name;
}

// Benchmarks report in the unit they registered, so times must be brought to one unit before they
// are divided or compared: 2.5 in milliseconds becomes 2500000.
double toNanoseconds(double value, benchmark::TimeUnit unit)
{
    switch (unit) {
        case benchmark::kNanosecond:
            return value;
        case benchmark::kMicrosecond:
            return value * 1e3;
        case benchmark::kMillisecond:
            return value * 1e6;
        case benchmark::kSecond:
            return value * 1e9;
    }
    return value;
}

// The unit is chosen from the unrounded value, and milliseconds are the largest: 20000 gives
// "20.00 µs", and two seconds give "2000.00 ms".
std::string formatTime(double nanoseconds)
{
    char text[32];
    if (nanoseconds < 1e3) {
        std::snprintf(text, sizeof text, "%.2f ns", nanoseconds);
    } else if (nanoseconds < 1e6) {
        std::snprintf(text, sizeof text, "%.2f µs", nanoseconds / 1e3);
    } else {
        std::snprintf(text, sizeof text, "%.2f ms", nanoseconds / 1e6);
    }
    return text;
}

std::string formatRate(double perSecond)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f M/s", perSecond / 1e6);
    return text;
}

}  // namespace

// The base class is called first so that the usual console output still appears; the loop after it
// only collects figures.
void RatioTable::ReportRuns(const std::vector<Run>& runs)
{
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
        const auto worst = run.counters.find("worst_ns");
        // The worst case is gathered from the single repetitions, before the filter below drops
        // them, because a median would hide it: 900, 1500 and 1100 must leave 1500, not 1100.
        if (run.run_type == Run::RT_Iteration && !run.error_occurred && worst != run.counters.end()) {
            double& largest = medians[nameWithoutAggregate(run)].worstNanoseconds;
            largest = std::max(largest, worst->second.value);
        }
        // With repetitions the median stands for the benchmark; a single run
        // stands for itself.
        const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
        // A benchmark repeated three times has its three iteration runs skipped here and is stored
        // from its median aggregate; the other aggregates are skipped too.
        const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
        if (run.error_occurred || !(median || single)) {
            continue;
        }
        // Fields are set one by one, not by replacing the entry, since worstNanoseconds may
        // already have been gathered in it.
        Median& entry = medians[nameWithoutAggregate(run)];
        entry.nanoseconds = toNanoseconds(run.GetAdjustedRealTime(), run.time_unit);
        const auto items = run.counters.find("items_per_second");
        entry.itemsPerSecond = items != run.counters.end() ? items->second.value : 0;
        const auto bytes = run.counters.find("store_bytes");
        entry.storeBytes = bytes != run.counters.end() ? bytes->second.value : 0;
    }
}

// Writes one line per row, in the order given, and counts missed and not-run rows separately, so a
// filtered run does not look like a missed target.
RatioTable::Verdict RatioTable::print(std::ostream& out, const std::vector<Comparison>& comparisons) const
{
    Verdict verdict;
    out << "\n| measured | against | service | baseline | ratio | target | |\n"
        << "|---|---|---|---|---|---|---|\n";
    for (const Comparison& row : comparisons) {
        const auto measured = medians.find(row.measured);
        // Kinds judged without a baseline look up the measured name twice, so the missing-baseline
        // test below cannot reject them. A Within row that does name a baseline needs both to have
        // run.
        const bool ownBaseline = row.kind == Comparison::Latency || row.kind == Comparison::SizeAtMost ||
                                 (row.kind == Comparison::Within && row.baseline.empty());
        const auto baseline = medians.find(ownBaseline ? row.measured : row.baseline);
        // This check also protects the medians.at calls in the ScalesLike branch, which would
        // throw for an absent name.
        const bool singlesMissing = row.kind == Comparison::ScalesLike &&
                                    (medians.count(row.measuredOne) == 0 || medians.count(row.baselineOne) == 0);
        if (measured == medians.end() || baseline == medians.end() || singlesMissing) {
            out << "| " << row.what << " | " << row.against << " | not run | | | | |\n";
            ++verdict.notRun;
            continue;
        }
        // Neither buffer is initialised, so every branch below must write both before the row is
        // printed.
        char ratio[32];
        char target[48];
        bool met = false;
        std::string service;
        std::string base;
        if (row.kind == Comparison::AtMost || row.kind == Comparison::Reported) {
            const double value = measured->second.nanoseconds / baseline->second.nanoseconds;
            met = row.kind == Comparison::Reported || value <= row.target;
            // Small ratios get four decimals, or 0.0042 would be shown as "0.00×".
            std::snprintf(ratio, sizeof ratio, value < 0.1 ? "%.4f×" : "%.2f×", value);
            if (row.kind == Comparison::Reported) {
                std::snprintf(target, sizeof target, "none");
            } else {
                std::snprintf(target, sizeof target, "≤ %.2f×", row.target);
            }
            service = formatTime(measured->second.nanoseconds);
            base = formatTime(baseline->second.nanoseconds);
        } else if (row.kind == Comparison::Latency) {
            met = true;
            std::snprintf(ratio, sizeof ratio, "—");
            std::snprintf(target, sizeof target, "none");
            service = "median " + formatTime(measured->second.nanoseconds);
            base = "worst " + formatTime(measured->second.worstNanoseconds);
        } else if (row.kind == Comparison::Within) {
            // The absolute time decides, and the ratio is only shown: 15000 ns against a 500 ns
            // baseline prints "30.00×" and still meets a 20000 ns target.
            met = measured->second.nanoseconds <= row.target;
            if (row.baseline.empty()) {
                std::snprintf(ratio, sizeof ratio, "—");
            } else {
                std::snprintf(ratio, sizeof ratio, "%.2f×",
                              measured->second.nanoseconds / baseline->second.nanoseconds);
                base = formatTime(baseline->second.nanoseconds);
            }
            std::snprintf(target, sizeof target, "≤ %s", formatTime(row.target).c_str());
            service = formatTime(measured->second.nanoseconds);
        } else if (row.kind == Comparison::SizeAtMost) {
            met = measured->second.storeBytes <= row.target;
            std::snprintf(ratio, sizeof ratio, "—");
            // Sizes of a record in bytes, of a store in megabytes.
            const bool small = row.target < 1e4;
            // The target alone picks the unit, so target and measured size are always printed in
            // the same one: a target of 40 shows as "≤ 40 bytes" beside, say, "38.2 bytes".
            std::snprintf(target, sizeof target, small ? "≤ %.0f bytes" : "≤ %.1f MB",
                          small ? row.target : row.target / 1e6);
            char size[32];
            std::snprintf(size, sizeof size, small ? "%.1f bytes" : "%.2f MB",
                          small ? measured->second.storeBytes : measured->second.storeBytes / 1e6);
            service = size;
        } else if (row.kind == Comparison::ScalesLike) {
            // Each side is divided by its own one-thread run, so raw speed cancels out: 40 M/s
            // over 10 is 4×, a baseline of 60 over 12 is 5×, and the value compared with the
            // target is 0.80.
            const double scaling = measured->second.itemsPerSecond / medians.at(row.measuredOne).itemsPerSecond;
            const double baseScaling = baseline->second.itemsPerSecond / medians.at(row.baselineOne).itemsPerSecond;
            const double value = scaling / baseScaling;
            met = value >= row.target;
            std::snprintf(ratio, sizeof ratio, "%.2f×", value);
            std::snprintf(target, sizeof target, "≥ %.2f×", row.target);
            char scaled[32];
            std::snprintf(scaled, sizeof scaled, "%.2f× one thread", scaling);
            service = scaled;
            // The buffer can be reused because service already holds its own copy of the text.
            std::snprintf(scaled, sizeof scaled, "%.2f× one thread", baseScaling);
            base = scaled;
        } else {
            const double value = measured->second.itemsPerSecond / baseline->second.itemsPerSecond;
            // The target is a share of perfect scaling: 0.7 with 8 threads asks for 5.6 times the
            // baseline's throughput.
            const double wanted = row.target * row.threads;
            met = value >= wanted;
            std::snprintf(ratio, sizeof ratio, "%.2f×", value);
            std::snprintf(target, sizeof target, "≥ %.1f×", wanted);
            service = formatRate(measured->second.itemsPerSecond);
            base = formatRate(baseline->second.itemsPerSecond);
        }
        if (!met) {
            ++verdict.missed;
        }
        // Kinds without a target set met to true above, so they never count as missed, and are
        // labelled "shown" rather than "met".
        const char* word = row.kind == Comparison::Reported || row.kind == Comparison::Latency ? "shown"
                           : met                                                               ? "met"
                                                                                               : "MISSED";
        out << "| " << row.what << " | " << row.against << " | " << service << " | " << base << " | " << ratio << " | "
            << target << " | " << word << " |\n";
    }
    return verdict;
}

}  // namespace consentry_bench
