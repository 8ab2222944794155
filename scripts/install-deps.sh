#!/usr/bin/env bash
# Installs the Debian packages that building and testing Consentry needs.
# Installs nothing when everything is there already; uses sudo when not root.
#   scripts/install-deps.sh           building, tests, benchmarks, fuzzing
#   scripts/install-deps.sh package   and building Debian packages
#   scripts/install-deps.sh lint      and checking the shell scripts
set -euo pipefail

# Every program that the build, the tests (the package test runs make and
# pkg-config, the ABI tests nm, readelf, abidw and abidiff, the display tests
# Xvfb and xwininfo, a window manager (openbox) and wmctrl to ask it to
# close a window, and weston with Qt's Wayland platform, the clock tests
# faketime, the screen-reader test a D-Bus session, the AT-SPI bus and
# pyatspi, the bus service's test a bus of its own with its tools
# (dbus-send, dbus-monitor, busctl), Python's Gio, bubblewrap for a
# sandboxed caller and setpriv for another user's, the Qt Quick tests
# qmltestrunner and qmllint
# (with the QtQml modules' type files), the journal test journald,
# journalctl and the forwarding pair, the export test a JSON-LD processor
# and an RDF reader for the vocabulary), the benchmarks (xdotool: the
# settings window's clicks at scale; the desktop's permission store, beside
# which the bus service is timed) and the fuzzers call; Qt Quick and Qt Linguist's tools for the QML module and the
# translations.
packages=(
    cmake ninja-build make g++ pkg-config binutils abigail-tools xvfb x11-utils openbox wmctrl xdotool weston qt6-wayland
    faketime dbus-daemon at-spi2-core python3-pyatspi systemd systemd-journal-remote libsystemd-dev
    libboost-dev libboost-thread-dev libboost-date-time-dev
    qt6-base-dev libsqlite3-dev libssl-dev libcpp-httplib-dev
    python3-cryptography python3-jsonschema python3-pyld python3-rdflib
    qt6-declarative-dev qt6-declarative-dev-tools qml6-module-qtquick qml6-module-qtquick-controls
    qml6-module-qtquick-templates qml6-module-qtquick-layouts qml6-module-qtquick-window
    qml6-module-qtqml-workerscript qml6-module-qttest
    qml6-module-qtqml qml6-module-qtqml-models qt6-tools-dev qt6-l10n-tools
    libgtest-dev libgmock-dev libbenchmark-dev
    clang-14 libclang-rt-14-dev
    dbus-bin python3-gi gir1.2-glib-2.0 bubblewrap util-linux xdg-desktop-portal
)
for group in "$@"; do
    case $group in
        # CPack's DEB generator needs dpkg-shlibdeps and file; lintian checks the result.
        package) packages+=(dpkg-dev file lintian) ;;
        lint) packages+=(shellcheck) ;;
        *) echo "install-deps: unknown group: $group" >&2; exit 2 ;;
    esac
done

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

echo "Installing: ${missing[*]}"
as_root=()
if [ "$(id -u)" -ne 0 ]; then
    as_root=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
# apt's and dpkg's own chatter goes to a log, shown when something fails.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { "${as_root[@]}" apt-get update -qq && \
       "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "install-deps: apt-get failed" >&2
    exit 1
fi
