#!/usr/bin/env bash
# Builds the Debian binary packages into build/packages/, checks each
# library package's exported symbols against its symbols file in
# cmake/debian/ (dpkg-gensymbols -c4: any symbol added or lost fails) and
# checks the packages with lintian (any error fails):
#   libconsentry1, libconsentry-hostkit1, libconsentry-engine1, libconsentry-sqlitestore1,
#   libconsentry-widgets1, libconsentry-dev, consentry-demo
# Install them with: apt-get install ./build/packages/*.deb
#   scripts/package.sh                  build and check
#   scripts/package.sh --update-symbols build, and write the symbols files anew
set -euo pipefail
cd "$(dirname "$0")/.."

update_symbols=0
case ${1:-} in
    "") ;;
    --update-symbols) update_symbols=1 ;;
    *) echo "package: unknown argument: $1" >&2; exit 2 ;;
esac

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

# Each library package's symbols, read from the packaged library itself.
version=$(sed -n 's/^project(Consentry$//; s/^ *VERSION \([0-9.]*\)$/\1/p' CMakeLists.txt | head -n 1)
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
for package in libconsentry1 libconsentry-hostkit1 libconsentry-engine1 libconsentry-sqlitestore1 libconsentry-widgets1 libconsentry-quick1; do
    deb=$(ls "$out/${package}_"*.deb)
    dpkg-deb -x "$deb" "$unpacked/$package"
    library=$(find "$unpacked/$package" -name 'lib*.so.*.*' -type f)
    symbols=cmake/debian/$package.symbols
    # What the library exports now, from nothing (-O onto an existing file
    # would keep that file's lines, a symbol removed since among them).
    generated=$unpacked/$package.generated
    dpkg-gensymbols -q -p"$package" -P"$unpacked/$package" -e"$library" -v"$version" -O"$generated"
    sed -i 's/ \([0-9.]*\)-[0-9]*$/ \1/' "$generated"
    if [ "$update_symbols" -eq 1 ]; then
        cp "$generated" "$symbols"
        echo "wrote $symbols"
    elif ! dpkg-gensymbols -c4 -q -p"$package" -P"$unpacked/$package" -e"$library" -v"$version" \
             -I"$symbols" -O"$unpacked/$package.checked" || ! diff -u "$symbols" "$generated" >&2; then
        echo "package: $package exports other symbols than $symbols lists" >&2
        exit 1
    fi
done

lintian --fail-on error --no-tag-display-limit "$out"/*.deb
ls -1 "$out"
