#!/usr/bin/env bash
# Installs what is missing, builds the demo host and runs it.
#   scripts/demo.sh                      asks for consent to UsageStatistics
#   scripts/demo.sh COMMAND [NAME] ...   any consentry-demo command line
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh >&2
cmake --preset default >/dev/null
cmake --build --preset default --target consentry-demo >/dev/null
if [ $# -eq 0 ]; then
    set -- ask UsageStatistics
fi
exec build/default/examples/consentry-demo "$@"
