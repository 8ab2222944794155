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

# The consumers, with no prefix or paths at all.
"$source_dir/tests/package/run-consumers.sh" "$work" /usr/share/consentry/messages

# The installed demo, found on PATH, finds its texts without options.
demo=$(command -v consentry-demo)
test "$demo" = /usr/bin/consentry-demo
answer=$(HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" consentry-demo --answer Allow ask UsageStatistics)
test "$answer" = "UsageStatistics: Allow"
test -f /usr/share/man/man1/consentry-demo.1.gz
test -f /usr/share/man/man1/consentry-admin.1.gz
# The fleet's witness, and the person's proof checker.
consentry-witness --key "$work/witness.key" --name witness.test/w1 --print-key | grep -q '^witness.test/w1+'
test -f /usr/share/man/man1/consentry-witness.1.gz
test -f /usr/share/man/man1/consentry-settings.1.gz
{ consentry verify-proof 2>&1 || true; } | grep -q "usage: consentry verify-proof"
# The machine's managed folder is there, empty, and checks clean.
test -d /etc/consentry/managed
consentry-admin validate /etc/consentry/managed | grep -q "0 thing(s) left out"
test -f /usr/share/consentry/managed-policies.schema.json
test -f /usr/lib/systemd/catalog/consentry.catalog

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
