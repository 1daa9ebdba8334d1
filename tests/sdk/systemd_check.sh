#!/usr/bin/env bash
# The Debian package under a real systemd: a fresh Debian root with only the
# package's dependencies (debootstrap, Debian's signed archive), booted with
# systemd-nspawn so that systemd is its PID 1, where systemd_scenario.sh
# installs the package and runs the service (start, signals, sandbox, kill -9,
# upgrade, stop, a module that crashes while loading). Needs root and a
# machine that can boot a container; skips (77) with the reason where it
# cannot, except that under CI=true a missing tool or an unreachable archive
# fails. Nothing is kept between runs.
# Usage: systemd_check.sh PACKAGE.deb
# Environment: QV_DEBIAN_MIRROR (default http://deb.debian.org/debian);
# QV_SYSTEMD_KEEP=1 keeps the container's root (its journal) and prints where.
set -euo pipefail
deb=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
mirror=${QV_DEBIAN_MIRROR:-http://deb.debian.org/debian}
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
skip() {
    echo "skipped: systemd run: $*"
    exit 77
}
# What a CI machine must have (scripts/install-deps installs it); elsewhere
# its absence only skips the run.
required() {
    if [[ ${CI:-} == true ]]; then fail "$*"; fi
    skip "$*"
}

[[ $(id -u) -eq 0 ]] || skip "needs root to build and boot a container"
for tool in systemd-nspawn debootstrap cc; do
    command -v "$tool" >/dev/null || required "$tool not installed"
done
[[ -f $keyring ]] || required "no Debian archive keyring at $keyring"
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[[ -n $suite ]] || skip "the host names no Debian release (VERSION_CODENAME)"

work=$(mktemp -d "${TMPDIR:-/var/tmp}/qvsystemd-XXXXXX")
machine=qvcheck-$$
nspawn_pid=
cleanup() {
    if [[ -n $nspawn_pid ]]; then
        kill -TERM "$nspawn_pid" 2>/dev/null || true
        wait "$nspawn_pid" 2>/dev/null || true
    fi
    if [[ ${QV_SYSTEMD_KEEP:-} == 1 ]]; then
        echo "kept: $work/root (journalctl -D $work/root/var/log/journal)"
    else
        rm -rf --one-file-system "$work"
    fi
    # systemd-nspawn leaves this empty directory where /run is not a tmpfs.
    rmdir "/run/systemd/nspawn/propagate/$machine" 2>/dev/null || true
}
trap cleanup EXIT
root=$work/root

# The package's dependencies, first alternatives, and systemd as init.
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/[[:space:]]//g')
# shellcheck disable=SC2086
include=$(printf '%s\n' systemd systemd-sysv $depends | paste -sd, -)
started=$SECONDS
if ! debootstrap --variant=minbase --keyring="$keyring" --include="$include" \
    "$suite" "$root" "$mirror" >"$work/debootstrap.log" 2>&1; then
    tail -5 "$work/debootstrap.log" >&2
    required "debootstrap of $suite from $mirror failed"
fi
echo "ok: $suite root from $mirror in $((SECONDS - started)) s"

mkdir "$root/qvcheck"
cp "$deb" "$root/qvcheck/qvserver.deb"
install -m 755 "$here/systemd_scenario.sh" "$root/qvcheck/scenario.sh"
cat >"$work/crashload.c" <<'EOF'
#include <signal.h>

#include "plugin/qvplugin.h"

int32_t Load(void *request, void *reply) {
  (void)request;
  (void)reply;
  raise(SIGSEGV);
  return 0;
}
EOF
cc -fPIC -shared -I "$source_dir" -o "$root/qvcheck/crashload.so" "$work/crashload.c" ||
    fail "building the crashing module"
cat >"$root/etc/systemd/system/qvcheck.service" <<'EOF'
[Unit]
Description=qvServer package check
After=multi-user.target

[Service]
Type=oneshot
ExecStart=/qvcheck/scenario.sh
TimeoutStartSec=10min
EOF
ln -s /etc/systemd/system/qvcheck.service "$root/etc/systemd/system/multi-user.target.wants/"

# Where the host runs systemd, nspawn can put the container in a scope of its
# own; elsewhere (a container or a VM without systemd) it keeps the caller's
# cgroup. The scenario marks that the container booted; a container that
# never gets there is a machine that cannot boot one.
modes=("--keep-unit")
if [[ -d /run/systemd/system ]]; then modes=("" "--keep-unit"); fi
# The scenario takes about a minute; timeout bounds the container's life
# (a first SIGTERM asks systemd-nspawn to halt it, SIGKILL follows).
container_running() { [[ -n $(jobs -rp) ]]; }
booted=no
for mode in "${modes[@]}"; do
    rm -f "$root/qvcheck/booted"
    # shellcheck disable=SC2086
    timeout -k 30 600 systemd-nspawn --quiet -D "$root" --machine="$machine" --register=no $mode \
        --console=pipe -b </dev/null >"$work/nspawn.log" 2>&1 &
    nspawn_pid=$!
    for ((i = 0; i < 1200; i++)); do
        [[ -e $root/qvcheck/booted ]] && break
        container_running || break
        sleep 0.1
    done
    if [[ -e $root/qvcheck/booted ]]; then
        booted=yes
        break
    fi
    kill -TERM "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
    nspawn_pid=
done
if [[ $booted == no ]]; then
    grep -v -F 'propagate' "$work/nspawn.log" | tail -5 >&2 || true
    skip "systemd-nspawn -b could not boot a container here"
fi

rc=0
wait "$nspawn_pid" || rc=$?
nspawn_pid=
cat "$root/qvcheck/log"
[[ $rc -ne 124 ]] || fail "the systemd run did not end within 10 min"
[[ $rc -eq 0 ]] && tail -1 "$root/qvcheck/log" | grep -q -x "ok: systemd run" ||
    fail "the systemd run failed (container exit status $rc)"
