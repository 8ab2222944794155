#!/usr/bin/env bash
# Installs what is missing, builds the benchmarks and prints every benchmark
# followed by the table of ratios. Arguments go to the benchmark program
# (for example --benchmark_filter=RoundTrip).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh >&2
cmake --preset default >/dev/null
cmake --build --preset default --target consentry_benchmarks >/dev/null
exec build/default/bench/consentry_benchmarks --benchmark_color=false "$@"
