#!/usr/bin/env bash
# What a newcomer's machine does: builds a fresh Debian 12 root (debootstrap
# --variant=minbase), clones the commit under test into it and runs, as root
# inside a chroot, the README's two commands, then builds the Debian packages,
# installs them with apt and builds and runs hosts against them.
#
#   scripts/fresh-debian.sh              test HEAD of this repository
#   scripts/fresh-debian.sh --commit REV test another commit
#   scripts/fresh-debian.sh --keep DIR   keep the root in DIR afterwards
#   scripts/fresh-debian.sh --no-cache   build the pristine root anew
#
# Needs root. apt sources and Acquire settings are taken from this machine's
# apt configuration when the script runs. A pristine root is cached under
# /var/cache/consentry (FRESH_DEBIAN_CACHE) to save the debootstrap on the
# next run; a missing or broken cache only costs that time.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
suite=bookworm
commit=HEAD
keep=""
use_cache=1
cache_dir=${FRESH_DEBIAN_CACHE:-/var/cache/consentry/fresh-debian}

usage() { sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
while [ $# -gt 0 ]; do
    case $1 in
        --commit) [ $# -ge 2 ] || usage; commit=$2; shift 2 ;;
        --keep) [ $# -ge 2 ] || usage; keep=$2; shift 2 ;;
        --no-cache) use_cache=0; shift ;;
        -h|--help) usage ;;
        *) echo "fresh-debian: unknown argument: $1" >&2; usage ;;
    esac
done

if [ "$(id -u)" -ne 0 ]; then
    echo "fresh-debian: needs root (debootstrap, mount, chroot)" >&2
    exit 2
fi
if [ -n "$keep" ] && [ -e "$keep" ]; then
    echo "fresh-debian: $keep exists already; name a new folder for --keep" >&2
    exit 2
fi
commit=$(git -C "$repo" rev-parse --verify "$commit^{commit}")

log() { printf '== fresh-debian: %s\n' "$*"; }

# --- Everything mounted or left running is undone on every way out. --------
work=""
root=""
mounts=()

kill_chroot_processes() {
    local pid link
    for pid in /proc/[0-9]*; do
        link=$(readlink "$pid/root" 2>/dev/null) || continue
        case $link in
            "$root"|"$root"/*) kill -KILL "${pid#/proc/}" 2>/dev/null || true ;;
        esac
    done
}

cleanup() {
    local status=$?
    trap - EXIT INT TERM HUP
    if [ -n "$root" ]; then
        kill_chroot_processes
        local i
        for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
            umount "${mounts[i]}" 2>/dev/null || umount --lazy "${mounts[i]}" 2>/dev/null || true
        done
        # Never delete through a mount that would not come off. (The list is
        # read whole first: grep -q stopping early would fail the pipe.)
        local mounted
        mounted=$(findmnt --list --noheadings --output TARGET)
        if grep -q -F -- "$root" <<<"$mounted"; then
            echo "fresh-debian: mounts below $root remain; leaving $work in place" >&2
            exit 1
        fi
    fi
    if [ -n "$work" ]; then
        if [ -n "$keep" ] && [ -d "$root" ]; then
            mv "$root" "$keep" && echo "fresh-debian: the root is kept in $keep" >&2
        fi
        rm -rf --one-file-system "$work"
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

mount_into() { # mount_into TARGET mount-arguments...
    local target=$1
    shift
    mkdir -p "$target"
    mount "$@" "$target"
    mounts+=("$target")
}

# --- The machine's own apt configuration. ----------------------------------
if ! command -v debootstrap >/dev/null; then
    log "installing debootstrap"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null ||
        { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null; }
fi

# shellcheck disable=SC2016  # apt's own placeholders, not the shell's
targets_format='$(TARGET_OF) $(RELEASE) $(REPO_URI)'
mirror=$(apt-get indextargets --format "$targets_format" 2>/dev/null |
         awk -v suite="$suite" '$1 == "deb" && $2 == suite { print $3; exit }')
if [ -z "$mirror" ]; then
    # Index targets are listed only after an 'apt-get update'.
    apt-get update -qq
    mirror=$(apt-get indextargets --format "$targets_format" |
             awk -v suite="$suite" '$1 == "deb" && $2 == suite { print $3; exit }')
fi
if [ -z "$mirror" ]; then
    echo "fresh-debian: this machine's apt sources name no '$suite' archive" >&2
    exit 1
fi

sources_list=""
sources_parts=""
eval "$(apt-config shell sources_list Dir::Etc::sourcelist/f sources_parts Dir::Etc::sourceparts/d)"

# --- A pristine root, from the cache or from debootstrap. ------------------
mkdir -p "${TMPDIR:-/var/tmp}"
work=$(mktemp -d "${TMPDIR:-/var/tmp}/consentry-fresh-debian.XXXXXX")
root=$work/root
started=$SECONDS

cache_key=$(printf '%s %s minbase' "$suite" "$mirror" | sha256sum | cut -c1-16)
cache_file=$cache_dir/$suite-minbase-$cache_key.tar
mkdir -p "$root"
if [ "$use_cache" -eq 1 ] && [ -f "$cache_file" ] && tar -x -f "$cache_file" -C "$root" 2>/dev/null; then
    log "pristine $suite root from $cache_file"
else
    rm -rf --one-file-system "$root" && mkdir -p "$root"
    log "debootstrap --variant=minbase $suite from $mirror"
    debootstrap --variant=minbase "$suite" "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
        { tail -n 30 "$work/debootstrap.log" >&2; exit 1; }
    if [ "$use_cache" -eq 1 ]; then
        mkdir -p "$cache_dir"
        if ! { tar -c -f "$cache_file.partial" -C "$root" . && mv "$cache_file.partial" "$cache_file"; }; then
            rm -f "$cache_file.partial"
            echo "fresh-debian: could not cache the root (going on)" >&2
        fi
    fi
fi

# apt inside the root uses what this machine uses: its sources, the keyrings
# they name, and its Acquire settings (proxies, validity checks).
rm -f "$root/etc/apt/sources.list"
rm -f "$root"/etc/apt/sources.list.d/*
if [ -f "$sources_list" ]; then
    cp "$sources_list" "$root/etc/apt/sources.list"
fi
for part in "$sources_parts"*.list "$sources_parts"*.sources; do
    [ -f "$part" ] && cp "$part" "$root/etc/apt/sources.list.d/"
done
# One keyring a line, whatever its name holds: a one-line source's
# signed-by= option ends at a space or "]", a deb822 Signed-By: field at the
# end of its line.
sources=$(cat "$root"/etc/apt/sources.list "$root"/etc/apt/sources.list.d/* 2>/dev/null || true)
keyrings=$({ grep -o -E 'signed-by=/[^] ]+' <<<"$sources" | sed -e 's/^signed-by=//'
             grep -E '^Signed-By:[[:space:]]*/' <<<"$sources" |
                 sed -E -e 's/^Signed-By:[[:space:]]*//' -e 's/[[:space:]]+$//'; } | sort -u || true)
while IFS= read -r keyring; do
    if [ -n "$keyring" ] && [ -f "$keyring" ] && [ ! -e "$root$keyring" ]; then
        mkdir -p "$(dirname "$root$keyring")"
        cp "$keyring" "$root$keyring"
    fi
done <<<"$keyrings"
apt-config dump Acquire | grep -v -E '^Acquire::IndexTargets' >"$root/etc/apt/apt.conf.d/50machine-acquire" || true
cp -L /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true

# The root a mount of its own, as a machine's is: a test inside may then
# make a private mount namespace (the journal test's journald).
mount_into "$root" --bind "$root"
# A /dev of its own, so that nothing inside can reach the machine's devices.
mount_into "$root/proc" -t proc proc
mount_into "$root/sys" -t sysfs sysfs -o ro
mount_into "$root/dev" -t tmpfs devtmp -o mode=0755,nosuid
for node in "null c 1 3" "zero c 1 5" "full c 1 7" "random c 1 8" "urandom c 1 9" "tty c 5 0"; do
    read -r name kind major minor <<<"$node"
    mknod -m 0666 "$root/dev/$name" "$kind" "$major" "$minor"
done
ln -s pts/ptmx "$root/dev/ptmx"
ln -s /proc/self/fd "$root/dev/fd"
ln -s /proc/self/fd/0 "$root/dev/stdin"
ln -s /proc/self/fd/1 "$root/dev/stdout"
ln -s /proc/self/fd/2 "$root/dev/stderr"
mount_into "$root/dev/pts" -t devpts devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5
mount_into "$root/dev/shm" -t tmpfs shm -o mode=1777,nosuid,nodev
mount_into "$root/tmp" -t tmpfs tmp -o mode=1777,nosuid,nodev

# --- The commit under test, as a user's clone. -----------------------------
log "cloning $commit"
git clone --quiet --no-checkout "$repo" "$root/root/consentry"
git -C "$root/root/consentry" checkout --quiet --detach "$commit"

# Runs a command in the root. In the background, waited for: a signal to
# this script then runs its trap at once, which ends what runs in the root.
in_root() {
    chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        /bin/bash -c "cd /root/consentry && $1" </dev/null &
    wait $!
}

log "scripts/demo.sh --answer Allow ask UsageStatistics"
in_root 'scripts/demo.sh --answer Allow ask UsageStatistics' >"$work/demo.out"
cat "$work/demo.out"
if [ "$(tail -n 1 "$work/demo.out")" != "UsageStatistics: Allow" ]; then
    echo "fresh-debian: the demo did not store the answer" >&2
    exit 1
fi

log "scripts/test.sh"
in_root 'scripts/test.sh'

log "scripts/package.sh, then the packages installed, used and removed"
in_root 'scripts/package.sh && tests/package/check-debian-packages.sh --on-a-disposable-system build/packages'

log "passed in $((SECONDS - started)) s"
