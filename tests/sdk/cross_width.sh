#!/usr/bin/env bash
# A module built out of tree against the installed SDK for the installed
# core's width (an i386 core: through the SDK's toolchain file, -m32) runs in
# that core with two of the core's own samples, framesource and monitor: it
# posts an event with a payload and every details byte set and gets it back,
# reads the status document, and opens, holds, releases and cancels a paced
# stream of framesource's frames (cross_width/viewer.c). The record sizes the
# core gives it must be the width's layouts.
source "$(dirname "$0")/lib.sh"
install_build

src="$(dirname "$0")/cross_width"
cmake -S "$src" -B "$work/viewer" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" \
      "${cmake_arch[@]}" >"$work/cmake.log" 2>&1 &&
    cmake --build "$work/viewer" >>"$work/cmake.log" 2>&1 ||
    { cat "$work/cmake.log" >&2; fail "build the module with CMake"; }

# ELF class: 1 is 32-bit, 2 is 64-bit.
elf_class() { od -An -tu1 -j4 -N1 "$1" | tr -d ' '; }
core=$prefix/lib/qvserver/qvServer
if [[ -n $arch ]]; then
    width=32 sizes="load params 16 bytes|write request 192 bytes|ioctl request 28 bytes, data 16"
else
    width=64 sizes="load params 24 bytes|write request 200 bytes|ioctl request 40 bytes, data 24"
fi
want=$((width / 32))
for file in "$core" "$work/viewer/viewer.so" "$prefix/lib/qvserver/examples/framesource.so"; do
    [[ $(elf_class "$file") == "$want" ]] || fail "$file is not $width-bit"
done

plugins=$prefix/lib/qvserver/plugins
install -m 644 "$work/viewer/viewer.so" "$plugins/"
install -m 644 "$prefix/lib/qvserver/examples/framesource.so" "$prefix/lib/qvserver/examples/monitor.so" \
        "$plugins/"

# The core in the foreground until the viewer is done; then a key stops it.
mkdir -p "$work/home"
mkfifo "$work/keys"
HOME="$work/home" QV_FRAMESOURCE_FPS=50 "$core" --debug <"$work/keys" >"$work/out.txt" 2>&1 &
pid=$!
exec 3>"$work/keys"
for ((i = 0; i < 1200; ++i)); do # 120 s at most
    grep -q '^viewer: done' "$work/out.txt" && break
    state=$(ps -o stat= -p "$pid" || true)
    [[ -n $state && $state != Z* ]] || break
    sleep 0.1
done
echo >&3
exec 3>&-
status=0
wait "$pid" || status=$?
((status == 0)) || { cat "$work/out.txt" >&2; fail "qvServer exited with $status"; }

out=$(cat "$work/out.txt")
! grep -q '^viewer: FAIL' <<<"$out" || { echo "$out" >&2; fail "the viewer found a fault"; }
IFS='|' read -r -a size_lines <<<"$sizes"
for line in "${size_lines[@]}" "load params .*version 3; module info 64 bytes" "reply 24 bytes" \
            "echo intact: 16 payload bytes, 152 details bytes" \
            "status document lists viewer.so and framesource.so" \
            "done: 5 frames intact, each held and released, paced"; do
    grep -q -E -- "^viewer: .*$line" <<<"$out" || { echo "$out" >&2; fail "missing: $line"; }
done
grep -q -x -F "monitor: write sender 0x00564957 type 0x03000200 flags 0x008 length 16: ping from viewer" \
    <<<"$out" || { echo "$out" >&2; fail "the monitor did not print the viewer's event"; }
grep -q -x -F "monitor: write sender 0x00465352 type 0x02000100 flags 0x002 length 65536" <<<"$out" ||
    { echo "$out" >&2; fail "the monitor did not print a frame"; }
echo "ok: a $width-bit module from the installed SDK in the $width-bit core"
