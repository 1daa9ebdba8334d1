#!/usr/bin/env bash
# CI check of the Debian package on the machine itself (needs root):
# installs it with dpkg, checks its files, runs the installed daemon
# (qvtest_package), builds the guide's module against the system-wide SDK,
# then purges the package and checks that nothing is left behind.
# Usage: package_check.sh PACKAGE.deb PATH/TO/qvtest_package
set -euo pipefail
deb=$(realpath "$1")
tester=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
[[ $(id -u) -eq 0 ]] || fail "needs root to install the package"

dpkg -i "$deb"
trap 'dpkg --purge qvserver >/dev/null 2>&1 || true' EXIT
mapfile -t files < <(dpkg -L qvserver)
for f in /usr/lib/qvserver/qvServer /usr/lib/qvserver/plugins /usr/lib/qvserver/examples/monitor.so \
         /usr/include/qvserver/qvplugin.h /usr/lib/cmake/qvServerPlugin/qvServerPluginConfig.cmake \
         /usr/lib/pkgconfig/qvserver-plugin.pc /usr/lib/systemd/system/qvserver.service \
         /usr/share/man/man8/qvServer.8 /usr/share/doc/qvserver/writing-modules.md; do
    printf '%s\n' "${files[@]}" | grep -q -x -F "$f" || fail "package lacks $f"
    [[ -e $f ]] || fail "$f not installed"
done
grep -q -x "ExecStart=/usr/lib/qvserver/qvServer" /usr/lib/systemd/system/qvserver.service ||
    fail "unit does not name /usr/lib/qvserver/qvServer"
echo "ok: files"

QV_INSTALLED_CORE=/usr/lib/qvserver/qvServer "$tester" >"${TMPDIR:-/tmp}/qvtest_package.log" 2>&1 ||
    { cat "${TMPDIR:-/tmp}/qvtest_package.log"; fail "installed daemon"; }
grep -q '\[  PASSED  \] 1 test' "${TMPDIR:-/tmp}/qvtest_package.log" &&
    ! grep -q '\[  SKIPPED' "${TMPDIR:-/tmp}/qvtest_package.log" ||
    { cat "${TMPDIR:-/tmp}/qvtest_package.log"; fail "installed daemon test did not run"; }
echo "ok: daemon"

# The system-wide SDK, without any search path of our own.
work=$(mktemp -d)
awk '$0 == "<!-- guide-module: hello.c -->" { f = 1; next } f == 1 && /^```/ { f = 2; next }
     f == 2 && /^```/ { exit } f == 2 { print }' /usr/share/doc/qvserver/writing-modules.md >"$work/hello.c"
# shellcheck disable=SC2046
cc $(pkg-config --cflags --libs qvserver-plugin) -o "$work/hello.so" "$work/hello.c" ||
    fail "guide module against the system-wide pkg-config file"
rm -rf "$work"
echo "ok: sdk"

trap - EXIT
dpkg --purge qvserver
# Directories that other packages own, or that hold other files, stay.
for f in "${files[@]}"; do
    if [[ -d $f ]]; then
        [[ -n $(ls -A "$f") ]] || dpkg -S "$f" >/dev/null 2>&1 ||
            fail "empty directory left behind after purge: $f"
    elif [[ -e $f ]]; then
        fail "left behind after purge: $f"
    fi
done
[[ ! -e /usr/lib/qvserver ]] || fail "left behind after purge: /usr/lib/qvserver"
echo "ok: purge"
