#!/usr/bin/env bash
# Checks every shell script of the project with shellcheck; any finding fails.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh lint
scripts=(scripts/*.sh .ci/run tests/package/*.sh tests/bus/*.sh)
shellcheck --shell=bash "${scripts[@]}"
echo "shellcheck: ${#scripts[@]} scripts clean"
