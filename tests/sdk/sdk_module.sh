#!/usr/bin/env bash
# The module of the author's guide, built out of tree against the installed
# SDK only (with CMake, then with plain cc and pkg-config), installed into the
# installed core's plugins/ and run there: it must print what the guide says.
source "$(dirname "$0")/lib.sh"
install_build

mkdir -p "$work/hello" "$work/home"
guide_block hello.c >"$work/hello/hello.c"
guide_block CMakeLists.txt >"$work/hello/CMakeLists.txt"
[[ -s $work/hello/hello.c && -s $work/hello/CMakeLists.txt ]] || fail "guide blocks not found"
# The lines the guide promises, in order.
mapfile -t expected < <(sed -n 's/^    \(hello: .*\)$/\1/p' "$QV_SOURCE_DIR/docs/writing-modules.md")
((${#expected[@]} >= 3)) || fail "expected output not found in the guide"

plugins="$prefix/lib/qvserver/plugins"
run_core() {
    # Foreground, standard input at its end: the core starts, delivers what
    # is queued and stops. A private home keeps the instance lock apart.
    HOME="$work/home" "$prefix/lib/qvserver/qvServer" --debug </dev/null >"$work/out.txt" 2>&1 ||
        { cat "$work/out.txt" >&2; fail "$1: qvServer exited with $?"; }
    local line at=0 n
    for line in "${expected[@]}"; do
        n=$(grep -n -x -F -- "$line" "$work/out.txt" | head -1 | cut -d: -f1)
        [[ -n $n && $n -gt $at ]] || { cat "$work/out.txt" >&2; fail "$1: missing or out of order: $line"; }
        at=$n
    done
    echo "ok: $1"
}

# 1. CMake, against the installed package config only.
cmake -S "$work/hello" -B "$work/hello/build" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >"$work/cmake.log" ||
    { cat "$work/cmake.log" >&2; fail "configure"; }
cmake --build "$work/hello/build" >>"$work/cmake.log" && cmake --install "$work/hello/build" >>"$work/cmake.log" ||
    { cat "$work/cmake.log" >&2; fail "build and install with CMake"; }
[[ -f $plugins/hello.so ]] || fail "hello.so not installed into $plugins"
run_core cmake

# 2. Plain cc with the pkg-config file.
rm -f "$plugins/hello.so"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
plugindir=$(pkg-config --variable=plugindir qvserver-plugin)
[[ $(realpath "$plugindir") == $(realpath "$plugins") ]] || fail "plugindir is $plugindir"
# The printed paths are clean: a doubled slash would mark a prefix that ends in one.
flags="$plugindir $(pkg-config --cflags --libs qvserver-plugin qvserver-harness)"
! grep -q '//' <<<"$flags" || fail "pkg-config prints a path with '//': $flags"
# shellcheck disable=SC2046
cc -Wall -Wextra -Werror -fPIC -shared $(pkg-config --cflags --libs qvserver-plugin) -o "$work/hello.so" "$work/hello/hello.c" ||
    fail "build with cc"
install -m 644 "$work/hello.so" "$plugindir"
run_core pkg-config
