#!/usr/bin/env bash
# The installed qvserver-new-module: the project it writes, in C and in C++,
# configures and builds against the installed SDK only, passes its own test
# (which checks the module's log lines through the host services), and is
# accepted by the installed qvinspect with its description and no warning;
# so with CMake and with the plain compiler commands its README gives. Names
# that are no safe identifier, and a directory that exists, are refused with
# nothing written.
source "$(dirname "$0")/lib.sh"
install_build

new="$prefix/bin/qvserver-new-module"
inspect="$prefix/bin/qvinspect"
[[ -x $new ]] || fail "bin/qvserver-new-module is not installed"
man -l "$prefix/share/man/man1/qvserver-new-module.1" >/dev/null 2>&1 || fail "manual page missing or broken"
mkdir "$work/new"
cd "$work/new"

# Refused names: nothing is created, the exit status is 2.
while IFS= read -r name; do
    before=$(ls -A)
    set +e
    "$new" "$name" >/dev/null 2>"$work/err"
    status=$?
    set -e
    ((status == 2)) || fail "name '$name': exit status $status, not 2"
    [[ $(ls -A) == "$before" ]] || fail "name '$name': something was written"
done <<'NAMES'

9lives
-x
a-b
a b
../up
x/y
$(id)
über
test
all
aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa
NAMES
set +e
"$new" $'a\nb' >/dev/null 2>&1
status=$?
set -e
((status == 2)) && [[ ! -e a && ! -e b ]] || fail "a name with a newline is taken"
# An existing directory, file or dangling link is left as it was.
mkdir taken && echo mine >taken/CMakeLists.txt
echo mine >takenfile
ln -s nowhere takenlink
for name in taken takenfile takenlink; do
    set +e
    "$new" "$name" >/dev/null 2>&1
    status=$?
    set -e
    ((status == 2)) || fail "existing $name: exit status $status"
done
[[ $(cat taken/CMakeLists.txt) == mine && $(ls -A taken) == CMakeLists.txt ]] || fail "taken/ changed"
[[ $(cat takenfile) == mine && $(readlink takenlink) == nowhere ]] || fail "an existing name changed"
echo "ok: names refused, nothing overwritten"

# A sanitizer build installs a sanitized harness: its test programs need the
# same runtime. The compiler wrappers give it to the README's plain commands too.
case $(sed -n 's/^QV_SANITIZE:STRING=//p' "$QV_BUILD_DIR/CMakeCache.txt") in
    address) san="-fsanitize=address,undefined" ;;
    thread) san="-fsanitize=thread" ;;
    *) san="" ;;
esac
mkdir -p "$work/wrap"
for compiler in cc c++; do
    printf '#!/bin/sh\nexec /usr/bin/%s -Wall -Wextra -Werror %s "$@"\n' "$compiler" "$san" >"$work/wrap/$compiler"
    chmod 755 "$work/wrap/$compiler"
done

# inspected NAME FILE: the installed qvinspect accepts FILE with no warning
# and shows the description the skeleton wrote.
inspected() {
    local status=0
    "$inspect" "$2" >"$work/inspect.txt" 2>&1 || status=$?
    ((status == 0)) || { cat "$work/inspect.txt" >&2; fail "$1: qvinspect exit status $status"; }
    ! grep -q -E "warning|likely cause" "$work/inspect.txt" || { cat "$work/inspect.txt" >&2; fail "$1: qvinspect warns"; }
    grep -q -x -F "    name    $1" "$work/inspect.txt" && grep -q -x -F "    version 0.1.0" "$work/inspect.txt" ||
        { cat "$work/inspect.txt" >&2; fail "$1: no description shown"; }
    grep -q -F "entry points: Load Close Write" "$work/inspect.txt" || { cat "$work/inspect.txt" >&2; fail "$1: entry points"; }
}

export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
for variant in c cxx; do
    name=gate_$variant
    option=""
    [[ $variant == cxx ]] && option=--cxx
    # shellcheck disable=SC2086
    "$new" "$name" $option >/dev/null || fail "$name: not written"
    ext=c
    [[ $variant == cxx ]] && ext=cpp
    for file in "$name.$ext" "$name.h" "${name}_test.c" CMakeLists.txt README.md; do
        [[ -s $name/$file ]] || fail "$name: no $file"
    done

    # 1. CMake, against the installed package config only; the test through ctest.
    cmake -S "$name" -B "$name/build" -DCMAKE_PREFIX_PATH="$prefix" \
          -DCMAKE_C_COMPILER="$work/wrap/cc" -DCMAKE_CXX_COMPILER="$work/wrap/c++" >"$work/cmake.log" 2>&1 &&
        cmake --build "$name/build" >>"$work/cmake.log" 2>&1 ||
        { cat "$work/cmake.log" >&2; fail "$name: build with CMake"; }
    ctest --test-dir "$name/build" --output-on-failure >"$work/ctest.log" 2>&1 ||
        { cat "$work/ctest.log" >&2; fail "$name: its test fails under ctest"; }
    inspected "$name" "$name/build/$name.so"
    echo "ok: $name with CMake"

    # 2. The README's plain commands, run as written in a copy of the sources.
    mkdir "$name-plain"
    cp "$name/$name.$ext" "$name/$name.h" "$name/${name}_test.c" "$name-plain/"
    sed -n '/^Or with plain compilers/,/^[^ ]/{/^    /s/^    //p}' "$name/README.md" >"$work/plain.sh"
    (($(wc -l <"$work/plain.sh") == 3)) || { cat "$work/plain.sh" >&2; fail "$name: README's plain commands not found"; }
    (cd "$name-plain" && PATH="$work/wrap:$PATH" bash -e "$work/plain.sh") >"$work/plain.log" 2>&1 ||
        { cat "$work/plain.sh" "$work/plain.log" >&2; fail "$name: README's pkg-config commands"; }
    grep -q -x -F "${name}_test: passed" "$work/plain.log" || { cat "$work/plain.log" >&2; fail "$name: plain test"; }
    inspected "$name" "$name-plain/$name.so"
    echo "ok: $name with pkg-config"
done
