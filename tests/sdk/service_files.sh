#!/usr/bin/env bash
# The installed manual page renders without warnings and names what an
# operator needs; the installed systemd unit is generated per install, parses,
# names the installed binary and keeps the service's writes to its own
# directories (checked where systemd-analyze exists).
source "$(dirname "$0")/lib.sh"
install_build

page="$prefix/share/man/man8/qvServer.8"
[[ -f $page ]] || fail "no manual page at $page"
LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" >"$work/page.txt" 2>"$work/man.err" ||
    fail "man -l failed"
[[ ! -s $work/man.err ]] || { cat "$work/man.err" >&2; fail "man -l warnings"; }
for text in "--debug" "plugins/" "core.xml" "/run/duvazizivu.pid" "~/qvServer" \
            "Successfully started" "Received signal N, Exiting..." "EXIT STATUS" "255" \
            "/run/qvserver/duvazizivu.pid" "reset-failed"; do
    grep -q -F -- "$text" "$work/page.txt" || fail "manual page lacks: $text"
done
echo "ok: manual page"

unit="$prefix/lib/systemd/system/qvserver.service"
[[ -f $unit ]] || fail "no unit at $unit"
# The unit is written per install: installs into other prefixes at the same
# time each get a unit that names their own binary.
for i in 1 2 3 4; do
    cmake --install "$QV_BUILD_DIR" --prefix "$work/other$i" >"$work/other$i.log" 2>&1 &
done
wait
for i in 1 2 3 4; do
    grep -q -x "ExecStart=$work/other$i/lib/qvserver/qvServer" \
        "$work/other$i/lib/systemd/system/qvserver.service" ||
        fail "concurrent install $i got another install's unit"
done
grep -q -x "ExecStart=$prefix/lib/qvserver/qvServer" "$unit" || fail "ExecStart does not name the installed binary"
# The service writes beside the core (core.xml) and in its runtime directory,
# where the PID file and the instance lock are; nothing else of /run and no
# home directory.
for line in "ReadWritePaths=$prefix/lib/qvserver" "Type=forking" "RuntimeDirectory=qvserver" \
            "PIDFile=/run/qvserver/duvazizivu.pid" "Environment=HOME=/run/qvserver" \
            "ProtectSystem=strict" "ProtectHome=yes" "ReadOnlyPaths=/run" "LimitCORE=infinity" \
            "StartLimitBurst=3"; do
    grep -q -x -F "$line" "$unit" || fail "the unit lacks $line"
done
[[ $(grep -c '^ReadWritePaths=' "$unit") == 1 ]] || fail "the unit has more than one ReadWritePaths="
if ! command -v systemd-analyze >/dev/null; then
    echo "skipped: systemd-analyze not available"
    exit 77
fi
# Documentation=man:qvServer(8) is looked up with man, so the page must be found.
MANPATH="$prefix/share/man" systemd-analyze verify "$unit" >"$work/verify.txt" 2>&1 ||
    { cat "$work/verify.txt" >&2; fail "systemd-analyze verify"; }
[[ ! -s $work/verify.txt ]] || { cat "$work/verify.txt" >&2; fail "systemd-analyze verify warnings"; }
echo "ok: unit"
