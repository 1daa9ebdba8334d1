#!/bin/sh
# Two qvbench processes in lockstep (--turns), as scripts/bench-compare runs
# them: both must finish, pass their checks and report every cell.
# Usage: lockstep_check.sh QVBENCH [OPTIONS...]
set -eu
qvbench=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkfifo "$work/a" "$work/b"
exec 3<>"$work/a"
printf t >&3
"$qvbench" --csv --check --turns="$work/a,$work/b" "$@" >"$work/a.csv" &
first=$!
status=0
"$qvbench" --csv --check --turns="$work/b,$work/a" "$@" >"$work/b.csv" || status=1
wait "$first" || status=1
lines_a=$(wc -l <"$work/a.csv")
lines_b=$(wc -l <"$work/b.csv")
if [ "$status" -ne 0 ] || [ "$lines_a" -ne "$lines_b" ] || [ "$lines_a" -lt 2 ]; then
  echo "lockstep check failed: status $status, $lines_a and $lines_b lines" >&2
  exit 1
fi
echo "lockstep check passed: $((lines_a - 1)) cells each"
