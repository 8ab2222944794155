#!/usr/bin/env bash
# Builds and runs the hosts that consume an installed Consentry, with
# find_package and with pkg-config: one on hostkit and the SQLite store, one
# that calls nothing of hostkit directly, one with host components of its
# own (no hostkit) that uses the store, the receipts and the dialog
# component, one on the engine alone over a store of its own, the
# privacy-panel example, and the Qt Quick example with its QtQuickTest test
# (a plain QML file imports the installed module under qmltestrunner too);
# both examples on a desktop (tests/examples/panel_as_an_application.py). Hosts built with CMake run
# without LD_LIBRARY_PATH.
#   run-consumers.sh WORK TEXTS                 against the system's install
#   run-consumers.sh WORK TEXTS PREFIX LIBDIR   against an install in PREFIX
set -euo pipefail
work=$1
texts=$2
prefix=${3:-}
libdir=${4:-}
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
cmake_prefix=()
qml_dir=$(qtpaths6 --query QT_INSTALL_QML)
if [ -n "$prefix" ]; then
    cmake_prefix=(-DCMAKE_PREFIX_PATH="$prefix")
    export PKG_CONFIG_PATH="$libdir/pkgconfig"
    qml_dir=$libdir/qt6/qml
    export QML_IMPORT_PATH=$qml_dir
fi
hostkit_library=$(find "${libdir:-$(pkg-config --variable=libdir consentry-hostkit)}" -maxdepth 1 \
                       -name 'libconsentry-hostkit.so.1' | head -n 1)
export QT_QPA_PLATFORM=offscreen
export XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

built() {  # SOURCE BUILD: configures and builds a CMake project quietly
    if ! { cmake -S "$1" -B "$2" -G Ninja "${cmake_prefix[@]}" >"$2.log" 2>&1 &&
           cmake --build "$2" >>"$2.log" 2>&1; }; then
        cat "$2.log" >&2
        exit 1
    fi
}

built "$source_dir/tests/package/cmake-consumer" "$work/cmake-consumer"
"$work/cmake-consumer/consumer"
"$work/cmake-consumer/service-only"
"$work/cmake-consumer/own-host" "$work/own-host-cmake.db" "$texts" | grep -qx 'UsageStatistics: Allow'
if readelf -d "$work/cmake-consumer/own-host" | grep -q hostkit; then
    echo "own-host loads hostkit" >&2
    exit 1
fi
engine_said=$("$work/cmake-consumer/engine-host" "$texts")
grep -qx 'UsageStatistics: Allow' <<<"$engine_said"
grep -qx 'receipts verify' <<<"$engine_said"
# The engine needs Qt Core and nothing of SQLite or Qt's GUI.
for library in libsqlite3 libQt6Gui libQt6Widgets libconsentry-sqlitestore libconsentry-widgets; do
    if ldd "$work/cmake-consumer/engine-host" | grep -q "$library"; then
        echo "engine-host loads $library" >&2
        exit 1
    fi
done
built "$source_dir/examples/privacy-panel" "$work/privacy-panel"
"$work/privacy-panel/privacy-panel" --list "$work/panel-cmake.db" "$texts" | grep -qx 'UsageStatistics: Prompt'
built "$source_dir/examples/quick-panel" "$work/quick-panel"
"$work/quick-panel/quick-panel-test" >"$work/quick-panel-test.log" 2>&1 || { cat "$work/quick-panel-test.log" >&2; exit 1; }
# The installed module and the Qt Quick example pass qmllint, warning-free.
"$(qtpaths6 --query QT_INSTALL_BINS)/qmllint" -I "$qml_dir" "$qml_dir/Consentry/ConsentDialog.qml" \
    "$source_dir/examples/quick-panel/Main.qml"
# Both examples, built against the install, as they live on a desktop.
bin_dir=${prefix:+$prefix/bin}
bin_dir=${bin_dir:-$(dirname "$(command -v consentry-demo)")}
on_desktop() {  # APPLICATION APP_ID [QML_IMPORT_PATH]
    local said=0
    "$source_dir/tests/examples/panel_as_an_application.py" "$1" "$2" "$bin_dir/consentry-demo" \
        "$bin_dir/consentry" "$texts" "${@:3}" >"$work/$2-desktop.log" 2>&1 || said=$?
    case $said in
        0) ;;
        77) echo "$2 on a desktop: skipped ($(tail -n 1 "$work/$2-desktop.log"))" ;;
        *) cat "$work/$2-desktop.log" >&2; exit 1 ;;
    esac
}
on_desktop "$work/privacy-panel/privacy-panel" privacy-panel
on_desktop "$work/quick-panel/quick-panel" quick-panel "$qml_dir"
# qmltestrunner is no host: hostkit, preloaded, makes it one.
LD_PRELOAD=$hostkit_library "$(qtpaths6 --query QT_INSTALL_BINS)/qmltestrunner" -import "$qml_dir" \
    -input "$source_dir/tests/quick/tst_module.qml" >"$work/qmltestrunner.log" 2>&1 ||
    { cat "$work/qmltestrunner.log" >&2; exit 1; }

mkdir -p "$work/pkgconfig-consumer"
cp "$source_dir/tests/package/pkgconfig-consumer/Makefile" "$work/pkgconfig-consumer/"
cp "$source_dir/tests/package/consumer.cpp" "$source_dir/tests/package/service-only.cpp" \
   "$source_dir/tests/package/own-host.cpp" "$source_dir/tests/package/engine-host.cpp" "$work/"
make -s -C "$work/pkgconfig-consumer"
make -s -C "$work/pkgconfig-consumer" -f "$source_dir/examples/privacy-panel/Makefile" \
     SRC="$source_dir/examples/privacy-panel" privacy-panel
if [ -n "$libdir" ]; then
    export LD_LIBRARY_PATH="$libdir"
fi
"$work/pkgconfig-consumer/consumer"
"$work/pkgconfig-consumer/service-only"
"$work/pkgconfig-consumer/own-host" "$work/own-host-pc.db" "$texts" | grep -qx 'UsageStatistics: Allow'
engine_said=$("$work/pkgconfig-consumer/engine-host" "$texts")
grep -qx 'receipts verify' <<<"$engine_said"
"$work/pkgconfig-consumer/privacy-panel" --list "$work/panel-pc.db" "$texts" | grep -qx 'CrashReports: Prompt'
read -r -a readme_flags <<<"$(pkg-config --cflags --libs consentry-hostkit)"
c++ -std=c++17 -o "$work/readme-host" "$work/service-only.cpp" "${readme_flags[@]}"
"$work/readme-host"

# CMake and pkg-config agree on what a host links.
for module in consentry consentry-hostkit consentry-engine consentry-sqlitestore consentry-widgets consentry-quick; do
    pkg-config --exists "$module"
done
pkg-config --libs consentry | grep -q -- '-lboost_thread'
