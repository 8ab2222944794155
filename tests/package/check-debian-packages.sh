#!/usr/bin/env bash
# Installs the Debian packages with apt, builds and runs the consumers against
# them with nothing but find_package and pkg-config (no prefix, no paths),
# runs the installed demo from PATH, then purges the packages and checks that
# no file of theirs is left. It changes the system's packages, so it runs
# only where it is told that the system is disposable (the fresh Debian root
# of scripts/fresh-debian.sh).
#   check-debian-packages.sh --on-a-disposable-system PACKAGE_DIR
set -euo pipefail
if [ $# -ne 2 ] || [ "$1" != "--on-a-disposable-system" ]; then
    echo "usage: $0 --on-a-disposable-system PACKAGE_DIR (installs and purges system packages)" >&2
    exit 2
fi
package_dir=$(cd "$2" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

debs=("$package_dir"/*.deb)
packages=()
for deb in "${debs[@]}"; do
    packages+=("$(dpkg-deb --field "$deb" Package)")
done
echo "installing: ${packages[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -qq --no-install-recommends "${debs[@]}" >"$work/apt-install.log" 2>&1 ||
    { cat "$work/apt-install.log" >&2; exit 1; }

# What the packages put on the system, to look for after the purge.
for package in "${packages[@]}"; do
    dpkg-query --listfiles "$package"
done | sort -u >"$work/installed-files"

# Hosts built with find_package alone, and with the README's pkg-config
# lines: on hostkit, with components of their own, and the privacy panel.
export QT_QPA_PLATFORM=offscreen
export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
texts=/usr/share/consentry/messages
cmake -S "$source_dir/tests/package/cmake-consumer" -B "$work/cmake-consumer" -G Ninja >/dev/null
cmake --build "$work/cmake-consumer" >"$work/cmake-build.log" || { cat "$work/cmake-build.log" >&2; exit 1; }
"$work/cmake-consumer/consumer"
"$work/cmake-consumer/service-only"
"$work/cmake-consumer/own-host" "$work/own-host.db" "$texts" | grep -qx 'UsageStatistics: Allow'
cmake -S "$source_dir/examples/privacy-panel" -B "$work/privacy-panel" -G Ninja >/dev/null
cmake --build "$work/privacy-panel" >"$work/panel-build.log" || { cat "$work/panel-build.log" >&2; exit 1; }
"$work/privacy-panel/privacy-panel" --list "$work/panel.db" "$texts" | grep -qx 'UsageStatistics: Prompt'

mkdir "$work/pkgconfig-consumer"
cp "$source_dir/tests/package/pkgconfig-consumer/Makefile" "$work/pkgconfig-consumer/"
cp "$source_dir/tests/package/consumer.cpp" "$source_dir/tests/package/service-only.cpp" \
   "$source_dir/tests/package/own-host.cpp" "$work/"
make -s -C "$work/pkgconfig-consumer"
"$work/pkgconfig-consumer/consumer"
"$work/pkgconfig-consumer/service-only"
"$work/pkgconfig-consumer/own-host" "$work/own-host-pc.db" "$texts" | grep -qx 'UsageStatistics: Allow'
make -s -C "$work/pkgconfig-consumer" -f "$source_dir/examples/privacy-panel/Makefile" \
     SRC="$source_dir/examples/privacy-panel" privacy-panel
"$work/pkgconfig-consumer/privacy-panel" --list "$work/panel-pc.db" "$texts" | grep -qx 'CrashReports: Prompt'
c++ -std=c++17 -o "$work/readme-host" "$work/service-only.cpp" $(pkg-config --cflags --libs consentry-hostkit)
"$work/readme-host"

# The installed demo, found on PATH, finds its texts without options.
demo=$(command -v consentry-demo)
test "$demo" = /usr/bin/consentry-demo
answer=$(HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" consentry-demo --answer Allow ask UsageStatistics)
test "$answer" = "UsageStatistics: Allow"
test -f /usr/share/man/man1/consentry-demo.1.gz

apt-get purge -y -qq "${packages[@]}" >"$work/apt-purge.log" 2>&1 || { cat "$work/apt-purge.log" >&2; exit 1; }
left=()
while IFS= read -r path; do
    # A folder shared with other packages (/usr/share/doc, ...) stays, rightly.
    if [ -e "$path" ] || [ -L "$path" ]; then
        if ! dpkg-query --search "$path" >/dev/null 2>&1; then
            left+=("$path")
        fi
    fi
done <"$work/installed-files"
if [ ${#left[@]} -ne 0 ]; then
    printf 'left behind after the purge: %s\n' "${left[@]}" >&2
    exit 1
fi
echo "debian packages ok: ${packages[*]}"
