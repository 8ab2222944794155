#!/usr/bin/env bash
# Installs the build tree into a fresh prefix, moves it (the package is
# relocatable), and builds and runs a consumer against it twice: with
# find_package and with pkg-config, and a second one that calls nothing of
# hostkit directly.
#   check-package.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build_dir=$1
source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build_dir" --prefix "$work/staging" >/dev/null
mv "$work/staging" "$work/prefix"
prefix=$work/prefix
libdir=$(ls -d "$prefix"/lib*/ | head -n 1)

test -L "$libdir/libconsentry.so"
test -L "$libdir/libconsentry.so.1"
test -f "$prefix/include/consentry/Consentry.h"
test -x "$prefix/bin/consentry-demo"
test -f "$prefix/share/consentry/messages/locale/en/UsageStatistics.msg"
"$prefix/bin/consentry-demo" --config "$work/demo.ini" --answer Allow ask UsageStatistics | grep -qx 'UsageStatistics: Allow'

cmake -S "$source_dir/tests/package/cmake-consumer" -B "$work/cmake-consumer" -G Ninja \
      -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-consumer" >"$work/cmake-build.log" || { cat "$work/cmake-build.log"; exit 1; }
LD_LIBRARY_PATH="$libdir" "$work/cmake-consumer/consumer"
LD_LIBRARY_PATH="$libdir" "$work/cmake-consumer/service-only"

mkdir "$work/pkgconfig-consumer"
cp "$source_dir/tests/package/pkgconfig-consumer/Makefile" "$work/pkgconfig-consumer/"
cp "$source_dir/tests/package/consumer.cpp" "$source_dir/tests/package/service-only.cpp" "$work/"
PKG_CONFIG_PATH="$libdir/pkgconfig" make -s -C "$work/pkgconfig-consumer"
LD_LIBRARY_PATH="$libdir" "$work/pkgconfig-consumer/consumer"
LD_LIBRARY_PATH="$libdir" "$work/pkgconfig-consumer/service-only"
echo "package ok"
