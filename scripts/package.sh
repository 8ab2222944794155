#!/usr/bin/env bash
# Builds the Debian binary packages into build/packages/ and checks them with
# lintian (any error fails):
#   libconsentry1, libconsentry-hostkit1, libconsentry-dev, consentry-demo
# Install them with: apt-get install ./build/packages/*.deb
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh package
build=build/package
out=build/packages

# The flags Debian builds its own packages with, hardening included.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
export CXXFLAGS LDFLAGS

cmake -S . -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=None \
    -DCMAKE_INSTALL_PREFIX=/usr \
    -DCONSENTRY_DEBIAN_PACKAGES=ON \
    -DCONSENTRY_BUILD_TESTS=OFF \
    -DCONSENTRY_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build"
(cd "$build" && cpack -G DEB >cpack.log 2>&1) || { cat "$build/cpack.log" >&2; exit 1; }

rm -rf "$out"
mkdir -p "$out"
cp "$build"/*.deb "$out/"

lintian --fail-on error --no-tag-display-limit "$out"/*.deb
ls -1 "$out"
