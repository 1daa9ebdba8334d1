#!/usr/bin/env bash
# The guide's stream modules and their harness tests ("Streams under the
# harness"), built out of tree against the installed SDK only, with CMake and
# with plain cc and pkg-config: the camera (a capture thread handing frames to
# its Read) and the motion gate that copies instead of holding both pass, the
# gate streaming every frame; a gate that holds each frame until the next
# fails the same test with the core's warning naming it; and the installed
# qvinspect accepts both, showing the camera's description.
source "$(dirname "$0")/lib.sh"
install_build

src="$work/streams"
mkdir -p "$src"
for file in camera.c camera_test.c gate.c gate_test.c CMakeLists.txt; do
    guide_block "streams/$file" >"$src/$file"
    [[ -s $src/$file ]] || fail "guide block streams/$file not found"
done
# The gate as it is first written: the same test, the retaining module.
mkdir -p "$work/retaining"
cp "$src"/* "$work/retaining/"
cp "$QV_SOURCE_DIR/tests/sdk/guide/retaining_gate.c" "$work/retaining/gate.c"

case $(sed -n 's/^QV_SANITIZE:STRING=//p' "$QV_BUILD_DIR/CMakeCache.txt") in
    address) san="-fsanitize=address,undefined" ;;
    thread) san="-fsanitize=thread" ;;
    *) san="" ;;
esac

# expect NAME STATUS PATTERN COMMAND...: COMMAND exits with STATUS and its
# output contains PATTERN.
expect() {
    local name=$1 status=$2 pattern=$3 rc=0
    shift 3
    "$@" >"$work/run.log" 2>&1 || rc=$?
    [[ $rc -eq $status ]] || { cat "$work/run.log" >&2; fail "$name: exit status $rc, not $status"; }
    grep -q -F -- "$pattern" "$work/run.log" || { cat "$work/run.log" >&2; fail "$name: no '$pattern'"; }
    echo "ok: $name"
}
warning="has waited 2 s for its previous frame, retained by plugin gate.so"

# 1. CMake, against the installed package config only; the tests through ctest.
for dir in "$src" "$work/retaining"; do
    cmake -S "$dir" -B "$dir/build" -DCMAKE_PREFIX_PATH="$prefix" \
          -DCMAKE_C_FLAGS="-Wall -Wextra -Werror $san" -DCMAKE_EXE_LINKER_FLAGS="$san" \
          -DCMAKE_MODULE_LINKER_FLAGS="$san" >"$work/cmake.log" 2>&1 &&
        cmake --build "$dir/build" >>"$work/cmake.log" 2>&1 ||
        { cat "$work/cmake.log" >&2; fail "$dir: build with CMake"; }
done
expect "cmake: the camera's frames come through its Read thread" 0 "camera_test: passed" \
    ctest --test-dir "$src/build" -V -R camera
expect "cmake: the copying gate streams every frame" 0 "gate_test: passed" \
    ctest --test-dir "$src/build" -V -R gate
expect "cmake: a gate holding the last frame stalls the stream, and is named" 8 "$warning" \
    ctest --test-dir "$work/retaining/build" -V -R gate
grep -q -F "the stream stalls on the frame before" "$work/run.log" || { cat "$work/run.log" >&2; fail "no stall reported"; }

# qvinspect accepts both, with no warning; the camera describes itself.
for module in camera gate; do
    "$prefix/bin/qvinspect" "$src/build/$module.so" >"$work/inspect-$module.txt" 2>&1 ||
        { cat "$work/inspect-$module.txt" >&2; fail "qvinspect refuses $module.so"; }
    ! grep -q "warning" "$work/inspect-$module.txt" || { cat "$work/inspect-$module.txt" >&2; fail "qvinspect warns on $module.so"; }
done
grep -q -x -F "    name    camera" "$work/inspect-camera.txt" &&
    grep -q -x -F "    summary a capture thread and paced Read streams" "$work/inspect-camera.txt" ||
    { cat "$work/inspect-camera.txt" >&2; fail "qvinspect shows no description for camera.so"; }
! grep -q "description" "$work/inspect-gate.txt" || fail "qvinspect shows a description for gate.so"
echo "ok: qvinspect accepts both and shows the camera's description"

# 2. Plain cc with the two pkg-config files (the retaining gate once is enough).
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
for dir in "$src"; do
    # shellcheck disable=SC2046
    cc -Wall -Wextra -Werror $san -fPIC -shared -pthread $(pkg-config --cflags --libs qvserver-plugin) \
       -o "$dir/camera.so" "$dir/camera.c" &&
        cc -Wall -Wextra -Werror $san -fPIC -shared $(pkg-config --cflags --libs qvserver-plugin) \
           -o "$dir/gate.so" "$dir/gate.c" ||
        fail "$dir: modules with cc and pkg-config"
    for test in camera_test gate_test; do
        # shellcheck disable=SC2046
        cc -Wall -Wextra -Werror $san $(pkg-config --cflags qvserver-harness) -o "$dir/$test" \
           "$dir/$test.c" $(pkg-config --libs qvserver-harness) || fail "$dir: $test with cc and pkg-config"
    done
done
expect "pkg-config: camera" 0 "camera_test: passed" "$src/camera_test" "$src/camera.so"
expect "pkg-config: the copying gate" 0 "gate_test: passed" "$src/gate_test" "$src/gate.so"
