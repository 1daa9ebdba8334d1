#!/usr/bin/env bash
# The test of the guide's "Testing your module", built out of tree against
# the installed SDK only, with CMake and with plain cc and pkg-config. It must
# pass for the guide's module and fail, for the right reason, for two broken
# versions of it: one that never releases a sample it retained, and one whose
# Read ignores Close.
source "$(dirname "$0")/lib.sh"
install_build

src="$work/relay"
mkdir -p "$src"
guide_block relay.c >"$src/relay.c"
guide_block relay_test.c >"$src/relay_test.c"
guide_block relay/CMakeLists.txt >"$src/CMakeLists.txt"
for f in relay.c relay_test.c CMakeLists.txt; do
    [[ -s $src/$f ]] || fail "guide block $f not found"
done

# A sanitizer build installs a sanitized harness library: the test programs
# built against it need the same runtime.
case $(sed -n 's/^QV_SANITIZE:STRING=//p' "$QV_BUILD_DIR/CMakeCache.txt") in
    address) san="-fsanitize=address,undefined" ;;
    thread) san="-fsanitize=thread" ;;
    *) san="" ;;
esac

# The broken modules, made from the guide's by the edits the guide names.
mkdir -p "$work/leaky" "$work/stuck"
sed '/^        release(data);$/d' "$src/relay.c" >"$work/leaky/relay.c"
sed 's/while (keptCount == 0 \&\& !closing)/while (keptCount == 0)/' "$src/relay.c" >"$work/stuck/relay.c"
for variant in leaky stuck; do
    cmp -s "$src/relay.c" "$work/$variant/relay.c" && fail "$variant: the edit did not apply"
    cp "$src/relay_test.c" "$src/CMakeLists.txt" "$work/$variant/"
done

# expect NAME STATUS PATTERN COMMAND...: COMMAND exits with STATUS and
# its output contains PATTERN.
expect() {
    local name=$1 status=$2 pattern=$3 rc=0
    shift 3
    "$@" >"$work/run.log" 2>&1 || rc=$?
    [[ $rc -eq $status ]] || { cat "$work/run.log" >&2; fail "$name: exit status $rc, not $status"; }
    grep -q -F -- "$pattern" "$work/run.log" || { cat "$work/run.log" >&2; fail "$name: no '$pattern'"; }
    echo "ok: $name"
}

# 1. CMake, against the installed package config only; the test runs through ctest.
for variant in relay leaky stuck; do
    dir=$work/$variant
    [[ $variant == relay ]] && dir=$src
    cmake -S "$dir" -B "$dir/build" -DCMAKE_PREFIX_PATH="$prefix" \
          -DCMAKE_C_FLAGS="-Wall -Wextra -Werror $san" -DCMAKE_EXE_LINKER_FLAGS="$san" "${cmake_arch[@]}" \
          -DCMAKE_MODULE_LINKER_FLAGS="$san" >"$work/cmake.log" 2>&1 &&
        cmake --build "$dir/build" >>"$work/cmake.log" 2>&1 ||
        { cat "$work/cmake.log" >&2; fail "$variant: build with CMake"; }
done
expect "cmake: the guide's module passes" 0 "relay_test: passed" \
    ctest --test-dir "$src/build" -V
expect "cmake: a retained sample never released is reported" 8 "relay.so: 5 payloads never released" \
    ctest --test-dir "$work/leaky/build" -V
expect "cmake: a Read that ignores Close is reported" 8 "a call still running at unload" \
    ctest --test-dir "$work/stuck/build" -V

# 2. Plain cc with the two pkg-config files; the test programs find the
# harness through the run path the .pc file gives them.
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
for variant in relay leaky stuck; do
    dir=$work/$variant
    [[ $variant == relay ]] && dir=$src
    # shellcheck disable=SC2046
    cc $arch -Wall -Wextra -Werror $san -fPIC -shared $(pkg-config --cflags --libs qvserver-plugin) -o "$dir/relay.so" "$dir/relay.c" &&
        cc $arch -Wall -Wextra -Werror $san $(pkg-config --cflags qvserver-harness) -o "$dir/relay_test" \
           "$dir/relay_test.c" $(pkg-config --libs qvserver-harness) ||
        fail "$variant: build with cc and pkg-config"
done
expect "pkg-config: the guide's module passes" 0 "relay_test: passed" \
    "$src/relay_test" "$src/relay.so"
expect "pkg-config: a retained sample never released is reported" 1 "relay.so: 5 payloads never released" \
    "$work/leaky/relay_test" "$work/leaky/relay.so"
expect "pkg-config: a Read that ignores Close is reported" 1 "a call still running at unload" \
    "$work/stuck/relay_test" "$work/stuck/relay.so"
