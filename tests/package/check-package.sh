#!/usr/bin/env bash
# Installs the build tree into a fresh prefix, moves it (the package is
# relocatable), checks what landed where, and builds and runs the consumers
# of run-consumers.sh against it.
#   check-package.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build_dir=$1
source_dir=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build_dir" --prefix "$work/staging" >/dev/null
mv "$work/staging" "$work/prefix"
prefix=$work/prefix
libdir=$(find "$prefix" -maxdepth 2 -name 'libconsentry.so' -printf '%h\n' | head -n 1)

test -L "$libdir/libconsentry.so"
test -L "$libdir/libconsentry.so.1"
test -L "$libdir/libconsentry-widgets.so.1"
test -L "$libdir/libconsentry-engine.so.1"
test -L "$libdir/libconsentry-quick.so.1"
# The QML module where QML looks for modules, beside Qt's own.
test -f "$libdir/qt6/qml/Consentry/qmldir"
test -f "$libdir/qt6/qml/Consentry/libconsentryquickplugin.so"
# The dialog's QML file the qmldir names, for tools that read the folder.
test -f "$libdir/qt6/qml/Consentry/ConsentDialog.qml"
test -f "$prefix/include/consentry/Consentry.h"
test -f "$prefix/include/consentry/ConsentProtocol.h"
test -f "$prefix/include/consentry/hostkit/HostKit.h"
test -f "$prefix/include/consentry/engine/ConsentReceipts.h"
test -f "$prefix/include/consentry/engine/ConsentClient.h"
# Only the seam is flat; no library's header lands beside it.
test ! -e "$prefix/include/consentry/HostKit.h"
test ! -e "$prefix/include/consentry/SqliteConfigurationManager.h"
test -x "$prefix/bin/consentry-demo"
test -x "$prefix/bin/consentry-admin"
test -f "$prefix/share/man/man1/consentry-admin.1"
test -x "$prefix/bin/consentry-witness"
test -f "$prefix/share/man/man1/consentry-witness.1"
test -f "$prefix/share/consentry/managed-policies.schema.json"
"$prefix/bin/consentry-admin" validate "$work/no-such-folder" | grep -q "0 policy value(s) in force"
# The man page is installed, with the version --version prints.
version=$("$prefix/bin/consentry-demo" --version)
grep -q -F -- "\"$version\"" "$prefix/share/man/man1/consentry-demo.1"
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

# The package names the QML module's folder and the translations' folder.
mkdir "$work/folders"
cat >"$work/folders/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(F LANGUAGES CXX)
find_package(Consentry 1 CONFIG REQUIRED COMPONENTS quick)
foreach(file "${Consentry_QML_DIR}/Consentry/qmldir" "${Consentry_TRANSLATIONS_DIR}/consentry_de.qm"
        "${Consentry_SAMPLE_TEXTS_DIR}/locale/en/UsageStatistics.msg")
    if(NOT EXISTS "${file}")
        message(FATAL_ERROR "not installed where the package says: ${file}")
    endif()
endforeach()
EOF
cmake -S "$work/folders" -B "$work/folders/build" -DCMAKE_PREFIX_PATH="$prefix" >"$work/folders.log" 2>&1 ||
    { cat "$work/folders.log" >&2; exit 1; }

# The Qt Quick example copied out of the tree, as a developer starts from
# it: it builds against the install, and its test finds the installed
# sample texts.
cp -r "$source_dir/examples/quick-panel" "$work/quick-copy"
if ! { cmake -S "$work/quick-copy" -B "$work/quick-copy/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
           >"$work/quick-copy.log" 2>&1 &&
       cmake --build "$work/quick-copy/build" >>"$work/quick-copy.log" 2>&1 &&
       QT_QPA_PLATFORM=offscreen QML_IMPORT_PATH="$libdir/qt6/qml" XDG_RUNTIME_DIR="$work" \
           "$work/quick-copy/build/quick-panel-test" >>"$work/quick-copy.log" 2>&1; }; then
    cat "$work/quick-copy.log" >&2
    exit 1
fi

"$source_dir/tests/package/run-consumers.sh" "$work" "$prefix/share/consentry/messages" "$prefix" "$libdir"
echo "package ok"
