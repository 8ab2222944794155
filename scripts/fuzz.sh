#!/usr/bin/env bash
# Installs what is missing, builds the libFuzzer targets (clang, ASan and
# UBSan) and runs each for a bounded time, starting from the committed seeds.
#   scripts/fuzz.sh              every target, 60 seconds each
#   FUZZ_SECONDS=600 scripts/fuzz.sh message_file
# A finding stops the run and leaves its input in build/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FUZZ_SECONDS:-60}"
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    targets=(message_sequence message_file witness_request)
fi

scripts/install-deps.sh
cmake --preset fuzz
cmake --build --preset fuzz

export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
mkdir -p build/fuzz/artifacts
for target in "${targets[@]}"; do
    # The seeds stay as committed; what the run learns is kept in the build.
    corpus="build/fuzz/corpus/$target"
    mkdir -p "$corpus"
    log="build/fuzz/$target.log"
    echo "== fuzzing $target for $seconds s"
    if ! "build/fuzz/fuzz/consentry_fuzz_$target" \
        -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
        -artifact_prefix="build/fuzz/artifacts/$target-" \
        "$corpus" "fuzz/corpus/$target" >"$log" 2>&1; then
        tail -n 60 "$log" >&2
        echo "fuzzing $target found a fault; its input is in build/fuzz/artifacts/" >&2
        exit 1
    fi
    grep -E "^(Done|stat::number_of_executed_units|stat::average_exec_per_sec|stat::peak_rss_mb)" "$log"
done
