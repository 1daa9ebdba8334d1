#!/usr/bin/env bash
# The guide's further modules (a C++ module, and a C module that reads the
# status document with expat through <qvserver/qvxml.h>), extracted from the
# guide, built against the installed SDK only and run by the installed core;
# and the samples, built from their installed sources against the installed
# SDK, which must offer <qvsample/video_frame.h>.
source "$(dirname "$0")/lib.sh"
install_build

src="$work/more"
mkdir -p "$src" "$work/home"
for file in counter.cpp statusxml.c CMakeLists.txt; do
    guide_block "more/$file" >"$src/$file"
    [[ -s $src/$file ]] || fail "guide block more/$file not found"
done
# The lines the guide promises for these two modules (any order: the status
# document lists modules in directory order).
mapfile -t expected < <(sed -n 's/^    \(\(counter\|statusxml\): .*\)$/\1/p' "$QV_SOURCE_DIR/docs/writing-modules.md")
((${#expected[@]} >= 6)) || fail "expected output not found in the guide"

plugins="$prefix/lib/qvserver/plugins"
cmake -S "$src" -B "$src/build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" \
      -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" "${cmake_arch[@]}" >"$work/cmake.log" 2>&1 &&
    cmake --build "$src/build" >>"$work/cmake.log" 2>&1 &&
    cmake --install "$src/build" >>"$work/cmake.log" 2>&1 ||
    { cat "$work/cmake.log" >&2; fail "build and install with CMake"; }
[[ -f $plugins/counter.so && -f $plugins/statusxml.so ]] || fail "modules not installed into $plugins"

# The C++ module was built with hidden visibility: only its QV_EXPORT entry
# points are exported, and they are not mangled.
symbols=$(nm -D --defined-only "$plugins/counter.so" | awk '{print $3}')
exported=$(grep -E '^(Load|Unload|Open|Close|Read|Write|Seek|IOCTL)$' <<<"$symbols" | sort | tr '\n' ' ')
[[ $exported == "Close Load Open Write " ]] || fail "counter.so exports: $exported"
! grep -E '^_Z[0-9]+(Load|Open|Close|Write)' <<<"$symbols" || fail "counter.so exports mangled entry points"
"$prefix/bin/qvinspect" >"$work/inspect.txt" || { cat "$work/inspect.txt" >&2; fail "qvinspect refuses a guide module"; }

HOME="$work/home" "$prefix/lib/qvserver/qvServer" --debug </dev/null >"$work/out.txt" 2>&1 ||
    { cat "$work/out.txt" >&2; fail "qvServer exited with $?"; }
for line in "${expected[@]}"; do
    grep -q -x -F -- "$line" "$work/out.txt" || { cat "$work/out.txt" >&2; fail "missing: $line"; }
done
echo "ok: C++ module and expat module"

# The C++ module with plain c++ and pkg-config.
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
# shellcheck disable=SC2046
c++ $arch -Wall -Wextra -Werror -fPIC -shared $(pkg-config --cflags --libs qvserver-plugin) \
    -o "$work/counter.so" "$src/counter.cpp" || fail "c++ with pkg-config"
nm -D --defined-only "$work/counter.so" | grep -q -w Load || fail "pkg-config build exports no Load"
! pkg-config --cflags --libs qvserver-plugin | grep -q -E -- '-fPIC|-shared' || fail "compiler flags in the .pc file"
echo "ok: pkg-config"

# The samples from their installed sources: <qvsample/video_frame.h> comes from
# the SDK's include path, through pkg-config and through the CMake target.
samples="$prefix/share/doc/qvserver/examples"
for sample in framesource recorder monitor; do
    # shellcheck disable=SC2046
    cc $arch -Wall -Wextra -Werror -fPIC -shared -pthread $(pkg-config --cflags --libs qvserver-plugin) \
       -o "$work/$sample.so" "$samples/$sample/$sample.c" || fail "sample $sample with pkg-config"
done
mkdir -p "$work/samples"
cat >"$work/samples/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.16)
project(samples C)
find_package(qvServerPlugin 1 REQUIRED)
find_package(Threads REQUIRED)
qvserver_add_module(framesource $samples/framesource/framesource.c)
target_link_libraries(framesource PRIVATE Threads::Threads)
CMAKE
cmake -S "$work/samples" -B "$work/samples/build" -DCMAKE_PREFIX_PATH="$prefix" "${cmake_arch[@]}" >"$work/samples.log" 2>&1 &&
    cmake --build "$work/samples/build" >>"$work/samples.log" 2>&1 ||
    { cat "$work/samples.log" >&2; fail "sample with CMake"; }
echo "ok: samples against the installed SDK"
