#!/usr/bin/env bash
# CI check of the Debian package on the machine itself (needs root): lintian
# must report no error and no warning; then the package is installed with
# dpkg, its files and unit checked, the installed daemon run (qvtest_package),
# the guide's module built against the system-wide SDK, the package upgraded
# over itself (the setting in /var/lib/qvserver and the operator's choice to
# enable the unit or not survive), and purged, after which nothing may be left
# behind. Last, systemd_check.sh runs the package under a real systemd in a
# booted container, where the machine can boot one.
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
log=${TMPDIR:-/tmp}/qvserver-package-check.$$
trap 'rm -f "$log" "$log.dpkg"' EXIT
# dpkg, waiting (up to 10 minutes) while another package manager holds its
# lock: on a shared machine apt may be installing something else.
dpkg_() {
    local i
    for ((i = 0; i < 600; i++)); do
        dpkg "$@" 2>"$log.dpkg" && return 0
        grep -q -E 'frontend lock|database is locked' "$log.dpkg" || break
        sleep 1
    done
    cat "$log.dpkg" >&2
    return 1
}
wants=/etc/systemd/system/multi-user.target.wants/qvserver.service
# deb-systemd-helper's record of the unit's links, removed on purge.
unit_state=/var/lib/systemd/deb-systemd-helper-enabled/qvserver.service.dsh-also

# Debian's own checks: any error or warning fails the package.
lintian --no-cfg "$deb" >"$log" 2>&1 || true
grep -E '^[EW]: ' "$log" >"$log.ew" || true
if [[ -s $log.ew ]]; then
    cat "$log.ew" >&2
    rm -f "$log.ew"
    fail "lintian reports errors or warnings"
fi
rm -f "$log.ew"
echo "ok: lintian, no errors or warnings"

dpkg_ -i "$deb"
trap 'rm -f "$log" "$log.dpkg"; dpkg_ --purge qvserver >/dev/null || true' EXIT
mapfile -t files < <(dpkg -L qvserver)
for f in /usr/lib/qvserver/qvServer /usr/lib/qvserver/plugins /usr/lib/qvserver/examples/monitor.so \
         /usr/include/qvserver/qvplugin.h /usr/lib/cmake/qvServerPlugin/qvServerPluginConfig.cmake \
         /usr/share/pkgconfig/qvserver-plugin.pc /usr/lib/systemd/system/qvserver.service \
         /usr/share/man/man8/qvServer.8.gz /usr/share/doc/qvserver/writing-modules.md \
         /usr/share/doc/qvserver/copyright /usr/share/doc/qvserver/changelog.gz \
         /usr/lib/qvserver/core.xml /var/lib/qvserver; do
    printf '%s\n' "${files[@]}" | grep -q -x -F "$f" || fail "package lacks $f"
    [[ -e $f || -L $f ]] || fail "$f not installed"
done
unit=/usr/lib/systemd/system/qvserver.service
grep -q -x "ExecStart=/usr/lib/qvserver/qvServer" "$unit" ||
    fail "unit does not name /usr/lib/qvserver/qvServer"
grep -q -x "ReadWritePaths=/var/lib/qvserver" "$unit" ||
    fail "unit does not let the service write its state directory (and only that)"
[[ $(readlink /usr/lib/qvserver/core.xml) == /var/lib/qvserver/core.xml ]] ||
    fail "/usr/lib/qvserver/core.xml does not link to /var/lib/qvserver/core.xml"
systemd-analyze verify "$unit" >"$log" 2>&1 || { cat "$log" >&2; fail "systemd-analyze verify"; }
[[ ! -s $log ]] || { cat "$log" >&2; fail "systemd-analyze verify warnings"; }
exposure=$(systemd-analyze security --offline=true "$unit" 2>&1 | tail -1)
echo "ok: files and unit ($exposure)"
[[ ! -e $wants ]] || fail "the install enabled the unit"
[[ -f $unit_state ]] || fail "the install left no deb-systemd-helper state"
echo "ok: the install did not enable the unit"

QV_INSTALLED_CORE=/usr/lib/qvserver/qvServer "$tester" >"$log" 2>&1 ||
    { cat "$log"; fail "installed daemon"; }
grep -q '\[  PASSED  \] 1 test' "$log" && ! grep -q '\[  SKIPPED' "$log" ||
    { cat "$log"; fail "installed daemon test did not run"; }
# The daemon wrote its setting through the link, into the state directory.
[[ -L /usr/lib/qvserver/core.xml && -f /var/lib/qvserver/core.xml ]] ||
    fail "the daemon did not write /var/lib/qvserver/core.xml through the link"
grep -q 'Throttling="1"' /var/lib/qvserver/core.xml || fail "core.xml not written in canonical form"
[[ $(stat -c %a /var/lib/qvserver/core.xml) == 644 ]] ||
    fail "core.xml has mode $(stat -c %a /var/lib/qvserver/core.xml), not 644"
echo "ok: daemon"

# The system-wide SDK, without any search path of our own.
work=$(mktemp -d)
awk '$0 == "<!-- guide-module: hello.c -->" { f = 1; next } f == 1 && /^```/ { f = 2; next }
     f == 2 && /^```/ { exit } f == 2 { print }' /usr/share/doc/qvserver/writing-modules.md >"$work/hello.c"
# shellcheck disable=SC2046
cc -fPIC -shared $(pkg-config --cflags --libs qvserver-plugin) -o "$work/hello.so" "$work/hello.c" ||
    fail "guide module against the system-wide pkg-config file"
rm -rf "$work"
echo "ok: sdk"

# An upgrade over itself keeps the operator's setting and the layout.
sed -i 's/Throttling="1"/Throttling="0"/' /var/lib/qvserver/core.xml
dpkg_ -i "$deb"
grep -q 'Throttling="0"' /var/lib/qvserver/core.xml || fail "the upgrade lost the setting"
[[ $(readlink /usr/lib/qvserver/core.xml) == /var/lib/qvserver/core.xml ]] ||
    fail "the upgrade replaced the link"
[[ $(dpkg-query -W -f='${db:Status-Status}' qvserver) == installed ]] || fail "upgrade not configured"
[[ ! -e $wants ]] || fail "the upgrade enabled the unit"
# The operator's choice, either way, survives an upgrade.
systemctl enable --quiet qvserver.service || fail "systemctl enable"
dpkg_ -i "$deb" >/dev/null
[[ -L $wants ]] || fail "the upgrade disabled the unit the operator enabled"
systemctl disable --quiet qvserver.service || fail "systemctl disable"
dpkg_ -i "$deb" >/dev/null
[[ ! -e $wants ]] || fail "the upgrade enabled the unit the operator disabled"
systemctl enable --quiet qvserver.service || fail "systemctl enable"
echo "ok: upgrade"

trap 'rm -f "$log" "$log.dpkg"' EXIT
dpkg_ --purge qvserver
[[ ! -e $wants && ! -e $unit_state ]] || fail "the purge left the unit enabled or its state"
# Directories that other packages own, or that hold other files, stay.
for f in "${files[@]}"; do
    if [[ -d $f && ! -L $f ]]; then
        [[ -n $(ls -A "$f") ]] || dpkg -S "$f" >/dev/null 2>&1 ||
            fail "empty directory left behind after purge: $f"
    elif [[ -e $f || -L $f ]]; then
        fail "left behind after purge: $f"
    fi
done
for d in /usr/lib/qvserver /var/lib/qvserver; do
    [[ ! -e $d ]] || fail "left behind after purge: $d"
done
echo "ok: purge"

# The container is a root of the machine's own architecture: a package of
# another (the i386 one on x86-64) is run under systemd by hand only.
if [[ $(dpkg-deb -f "$deb" Architecture) != "$(dpkg --print-architecture)" ]]; then
    echo "skip: systemd run (the container is $(dpkg --print-architecture), the package $(dpkg-deb -f "$deb" Architecture))"
    exit 0
fi
rc=0
"$here/systemd_check.sh" "$deb" || rc=$?
[[ $rc -eq 0 || $rc -eq 77 ]] || fail "systemd run"
