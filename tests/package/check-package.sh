#!/usr/bin/env bash
# Installs the build tree into a fresh prefix, moves it (the package is
# relocatable), and builds and runs consumers against it with find_package
# and with pkg-config: a host on hostkit and the SQLite store, one that calls
# nothing of hostkit directly, one with host components of its own (no
# hostkit) that uses the store, the receipts and the dialog component, and
# the privacy-panel example. Hosts built with CMake start without
# LD_LIBRARY_PATH: the installed libraries find each other.
#   check-package.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build_dir=$1
source_dir=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build_dir" --prefix "$work/staging" >/dev/null
mv "$work/staging" "$work/prefix"
prefix=$work/prefix
libdir=$(ls -d "$prefix"/lib*/ | head -n 1)
libdir=${libdir%/}

test -L "$libdir/libconsentry.so"
test -L "$libdir/libconsentry.so.1"
test -L "$libdir/libconsentry-widgets.so.1"
test -f "$prefix/include/consentry/Consentry.h"
test -f "$prefix/include/consentry/ConsentProtocol.h"
test -f "$prefix/include/consentry/hostkit/HostKit.h"
test -f "$prefix/include/consentry/sqlitestore/ConsentReceipts.h"
test -f "$prefix/include/consentry/widgets/ConsentClient.h"
# Only the seam is flat; no library's header lands beside it.
test ! -e "$prefix/include/consentry/HostKit.h"
test ! -e "$prefix/include/consentry/SqliteConfigurationManager.h"
test -x "$prefix/bin/consentry-demo"
test -f "$prefix/share/consentry/messages/locale/en/UsageStatistics.msg"
"$prefix/bin/consentry-demo" --config "$work/demo.db" --answer Allow ask UsageStatistics | grep -qx 'UsageStatistics: Allow'

# A component that does not exist is named.
mkdir "$work/missing-component"
printf 'cmake_minimum_required(VERSION 3.25)\nproject(M LANGUAGES CXX)\nfind_package(Consentry 1 CONFIG REQUIRED COMPONENTS nosuch)\n' \
    >"$work/missing-component/CMakeLists.txt"
if cmake -S "$work/missing-component" -B "$work/missing-component/build" -DCMAKE_PREFIX_PATH="$prefix" \
        >"$work/missing.log" 2>&1; then
    echo "a missing component was not reported" >&2
    exit 1
fi
grep -q "nosuch" "$work/missing.log"

export QT_QPA_PLATFORM=offscreen
export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
texts=$prefix/share/consentry/messages

cmake -S "$source_dir/tests/package/cmake-consumer" -B "$work/cmake-consumer" -G Ninja \
      -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-consumer" >"$work/cmake-build.log" || { cat "$work/cmake-build.log"; exit 1; }
"$work/cmake-consumer/consumer"
"$work/cmake-consumer/service-only"
"$work/cmake-consumer/own-host" "$work/own-host-cmake.db" "$texts" | grep -qx 'UsageStatistics: Allow'
if readelf -d "$work/cmake-consumer/own-host" | grep -q hostkit; then
    echo "own-host loads hostkit" >&2
    exit 1
fi

cmake -S "$source_dir/examples/privacy-panel" -B "$work/privacy-panel" -G Ninja \
      -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/privacy-panel" >"$work/panel-build.log" || { cat "$work/panel-build.log"; exit 1; }
"$work/privacy-panel/privacy-panel" --list "$work/panel.db" "$texts" | grep -qx 'UsageStatistics: Prompt'

export PKG_CONFIG_PATH="$libdir/pkgconfig"
mkdir "$work/pkgconfig-consumer"
cp "$source_dir/tests/package/pkgconfig-consumer/Makefile" "$work/pkgconfig-consumer/"
cp "$source_dir/tests/package/consumer.cpp" "$source_dir/tests/package/service-only.cpp" \
   "$source_dir/tests/package/own-host.cpp" "$work/"
make -s -C "$work/pkgconfig-consumer"
export LD_LIBRARY_PATH="$libdir"
"$work/pkgconfig-consumer/consumer"
"$work/pkgconfig-consumer/service-only"
"$work/pkgconfig-consumer/own-host" "$work/own-host-pc.db" "$texts" | grep -qx 'UsageStatistics: Allow'
make -s -C "$work/pkgconfig-consumer" -f "$source_dir/examples/privacy-panel/Makefile" \
     SRC="$source_dir/examples/privacy-panel" privacy-panel
"$work/pkgconfig-consumer/privacy-panel" --list "$work/panel-pc.db" "$texts" | grep -qx 'CrashReports: Prompt'

# CMake and pkg-config agree on what a host links.
for module in consentry consentry-hostkit consentry-sqlitestore consentry-widgets; do
    pkg-config --exists "$module"
done
pkg-config --libs consentry | grep -q -- '-lboost_thread'
echo "package ok"
