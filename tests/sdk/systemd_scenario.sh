#!/bin/bash
# Runs inside the booted container of systemd_check.sh, as a service under
# systemd as PID 1: installs the package and runs the daemon in its unit the
# way an operator does, with the system-call filter set to kill so that any
# call the core makes outside the filter ends it. Writes its report to
# /qvcheck/log and ends the container with its exit status (0: passed).
# Expects in /qvcheck: qvserver.deb and crashload.so (a module whose Load
# crashes).
set -uo pipefail
touch /qvcheck/booted
exec >>/qvcheck/log 2>&1

status=1
trap 'systemctl exit "$status"' EXIT
unit=qvserver.service
core=/usr/lib/qvserver
fail() {
    echo "FAIL: $*"
    journalctl --no-pager -o short-monotonic | tail -40
    exit 1
}
# wait_for SECONDS DESCRIPTION COMMAND...: polls until COMMAND succeeds.
wait_for() {
    local limit=$(($1 * 10)) what=$2 i
    shift 2
    for ((i = 0; i < limit; i++)); do
        "$@" && return 0
        sleep 0.1
    done
    fail "not within $((limit / 10)) s: $what"
}
property() { systemctl show -p "$1" --value "$unit"; }
main_pid() { property MainPID; }
active_with_new_pid() {
    [[ $(property ActiveState) == active && $(main_pid) != 0 && $(main_pid) != "$1" ]]
}
logged() { journalctl --no-pager -o cat "_PID=$1" | grep -q -F -- "$2"; }
# Every line since the cursor given, as "IDENT[PID]: MESSAGE". (journalctl
# drops the first line after the cursor when a match is given as well.)
lines_after() { journalctl --no-pager -o short --after-cursor="$1" | sed 's/^.\{15\} [^ ]* //'; }
cursor() { journalctl --no-pager -n 0 --show-cursor | sed -n 's/^-- cursor: //p'; }

dpkg -i /qvcheck/qvserver.deb >/qvcheck/dpkg.log 2>&1 || { cat /qvcheck/dpkg.log; fail "dpkg -i"; }
[[ $(systemctl is-enabled "$unit") == disabled ]] || fail "the install enabled the unit"
[[ $(systemctl is-active "$unit") == inactive ]] || fail "the install started the unit"
echo "ok: installed, neither enabled nor started"

# The daemon puts its PID file in RUNTIME_DIRECTORY, which the unit sets.
pid_file=/run/qvserver/duvazizivu.pid

# The operator's drop-in: a directory for the recorder's file, the samples'
# settings; the check's own: a refused system call kills the process.
mkdir -p /etc/systemd/system/$unit.d /var/lib/qvcheck /run/user/0 /home/someone
echo secret >/home/someone/secret
{
    echo "[Service]"
    echo "SystemCallErrorNumber=kill"
    echo "ReadWritePaths=/var/lib/qvcheck"
    echo "Environment=QV_MONITOR_SYSLOG=1 QV_RECORDER_FILE=/var/lib/qvcheck/recording.qvf"
    echo "Environment=QV_RECORDER_FRAMES=20"
} >/etc/systemd/system/$unit.d/check.conf
for m in monitor framesource recorder; do
    install -m 644 "$core/examples/$m.so" "$core/plugins/$m.so"
done
systemctl daemon-reload

systemctl start "$unit" || fail "systemctl start"
pid=$(main_pid)
[[ $pid != 0 && $(cat "$pid_file") == "$pid" ]] || fail "MainPID $pid, PID file $(cat "$pid_file")"
wait_for 10 "Successfully started" logged "$pid" "Successfully started"
wait_for 10 "the monitor's status document" logged "$pid" "monitor: ioctl 2 length"
echo "ok: started ($pid)"

# What the service may write, seen from inside its own mount namespace.
in_service() { nsenter -t "$pid" -m -- "$@" 2>/dev/null; }
# A unit search path and the run directory itself among them.
read_only=(/home/probe /root/probe /run/user/0/probe "$core/plugins/probe.so" /etc/probe
           /var/lib/probe /run/systemd/system/probe.service /run/probe /run/lock/probe)
for path in "${read_only[@]}"; do
    ! in_service touch "$path" || fail "the service can write $path"
done
! in_service test -e /home/someone/secret || fail "the service sees /home"
for path in /var/lib/qvserver/probe /run/qvserver/probe /var/lib/qvcheck/probe /tmp/probe; do
    in_service touch "$path" && in_service rm "$path" || fail "the service cannot write $path"
done
grep -q -E '^Max core file size +unlimited +unlimited' "/proc/$pid/limits" ||
    fail "core dumps limited: $(grep 'core file' "/proc/$pid/limits")"
echo "ok: sandbox (writes only its state, runtime and drop-in directories; no core limit)"

kill -USR1 "$pid"
wait_for 10 "statistics on SIGUSR1" logged "$pid" "statistics: bus:"
kill -HUP "$pid"
wait_for 10 "SIGHUP logged" logged "$pid" "Received signal 1 but did nothing with it."
[[ $(main_pid) == "$pid" && $(property ActiveState) == active ]] ||
    fail "gone after SIGUSR1, SIGHUP"
recording_written() { [[ -s /var/lib/qvcheck/recording.qvf ]]; }
wait_for 30 "the recorder's file" recording_written
echo "ok: SIGUSR1, SIGHUP, recording in the drop-in's directory"

kill -9 "$pid"
wait_for 30 "a restart after kill -9" active_with_new_pid "$pid"
killed=$pid
pid=$(main_pid)
wait_for 10 "Successfully started after kill -9" logged "$pid" "Successfully started"
[[ $(cat "$pid_file") == "$pid" ]] || fail "PID file after the restart"
echo "ok: restarted after kill -9 ($killed -> $pid)"

dpkg -i /qvcheck/qvserver.deb >/qvcheck/dpkg.log 2>&1 || { cat /qvcheck/dpkg.log; fail "upgrade"; }
wait_for 30 "a restart by the upgrade" active_with_new_pid "$pid"
wait_for 10 "the old daemon's Done" logged "$pid" "Done"
pid=$(main_pid)
[[ $(systemctl is-enabled "$unit") == disabled ]] || fail "the upgrade enabled the unit"
echo "ok: the upgrade restarted the service ($pid)"

systemctl stop "$unit"
wait_for 10 "Done" logged "$pid" "Done"
[[ $(property Result) == success && $(property ExecMainStatus) == 0 ]] ||
    fail "stop: result $(property Result), status $(property ExecMainStatus)"
[[ ! -e /run/qvserver ]] || fail "/run/qvserver left after the stop"
if journalctl --no-pager -o cat | grep -E 'status=31/SYS|^fatal signal'; then
    fail "the core was killed by the system-call filter or crashed"
fi
echo "ok: stopped with Done; no system call refused"

# A module that crashes while loading: every start fails at once, and the
# unit gives up after three.
mark=$(cursor)
install -m 644 /qvcheck/crashload.so "$core/plugins/crashload.so"
! systemctl start "$unit" 2>/dev/null || fail "a start with a crashing module succeeded"
gave_up() {
    [[ $(property ActiveState) == failed ]] &&
        lines_after "$mark" | grep -q -F "$unit: Start request repeated too quickly."
}
wait_for 60 "the start limit" gave_up
starts=$(lines_after "$mark" | grep -c -F "Starting $unit")
[[ $starts == 3 ]] || fail "$starts starts with the crashing module, expected 3"
crash_line="^duvazizivu\[[0-9]+\]: fatal signal 11 in plugin crashload.so entry Load$"
tries=$(lines_after "$mark" | grep -c -E "$crash_line")
[[ $tries == 3 ]] || fail "$tries crashes logged, expected one for each of 3 starts"
lines_after "$mark" | sed -n 's/^qvServer\[[0-9]*\]: [0-9:]*: //p' >/qvcheck/starter.txt
# The starter says how its daemon ended, each time, and does not claim a
# timeout.
ended_line="Daemon ended before reporting its start: signal 11 (fatal signal 11 in plugin"
ended_line+=" crashload.so entry Load)."
ended=$(grep -c -F "$ended_line" /qvcheck/starter.txt)
[[ $ended == 3 ]] && ! grep -q -F "Timeout waiting" /qvcheck/starter.txt ||
    { cat /qvcheck/starter.txt; fail "the starter did not say how the daemon ended"; }
echo "ok: a start that crashes is tried 3 times, then the unit is failed; the starter said:"
sort /qvcheck/starter.txt | uniq -c | sed 's/^/    /'

rm "$core/plugins/crashload.so"
systemctl reset-failed "$unit"
echo "ok: systemd run"
status=0
