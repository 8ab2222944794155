#!/usr/bin/env bash
# Installs what is missing, builds Consentry and runs the whole test suite.
#   scripts/test.sh            the normal build (build/default)
#   scripts/test.sh PRESET     another configure preset (asan, tsan, ...)
set -euo pipefail
cd "$(dirname "$0")/.."

preset="${1:-default}"
scripts/install-deps.sh
cmake --preset "$preset"
cmake --build --preset "$preset"
ctest --preset "$preset"
