#!/usr/bin/env bash
# Compares each installed library's ABI (abidw of the built library) with the
# baseline committed in abi/; any difference abidiff reports fails.
#   scripts/abi-check.sh BUILD_DIR            compare
#   scripts/abi-check.sh BUILD_DIR --update   write the baselines anew (when
#                                             the ABI changes on purpose)
set -euo pipefail
if [ $# -lt 1 ] || [ $# -gt 2 ] || { [ $# -eq 2 ] && [ "$2" != "--update" ]; }; then
    echo "usage: $0 BUILD_DIR [--update]" >&2
    exit 2
fi
build_dir=$1
source_dir=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

status=0
for library in libconsentry.so.1 hostkit/libconsentry-hostkit.so.1 engine/libconsentry-engine.so.1 \
               sqlitestore/libconsentry-sqlitestore.so.1 \
               widgets/libconsentry-widgets.so.1 quick/libconsentry-quick.so.1; do
    name=$(basename "$library" .so.1)
    baseline=$source_dir/abi/$name.abi
    # No paths in the dump: the same library built in another folder is the
    # same ABI.
    abidw --no-corpus-path --no-comp-dir-path --suppressions "$source_dir/abi/dump.abignore" \
        "$build_dir/$library" >"$work/$name.abi"
    if [ "${2:-}" = "--update" ]; then
        cp "$work/$name.abi" "$baseline"
        echo "wrote abi/$name.abi"
        continue
    fi
    result=0
    abidiff --suppressions "$source_dir/abi/platform.abignore" "$baseline" "$work/$name.abi" \
        >"$work/$name.diff" 2>&1 || result=$?
    if [ "$result" -ne 0 ]; then
        echo "abi: $name differs from abi/$name.abi (abidiff returned $result):" >&2
        cat "$work/$name.diff" >&2
        status=1
    fi
done
if [ "$status" -eq 0 ] && [ "${2:-}" != "--update" ]; then
    echo "abi: every library matches its baseline"
fi
exit "$status"
