# Shared by the installed-tree tests: a temporary prefix with the build
# installed into it, removed on exit, and a failure helper.
set -euo pipefail

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/qvsdk-XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
prefix="$work/prefix"
# The width of the core under test: modules and test programs built out of
# tree must match it. QV_MODULE_ARCH is i386 for an i386 build: cc is given
# $arch (unquoted, compiler words) and CMake the SDK's toolchain file.
arch=
cmake_arch=()
if [[ ${QV_MODULE_ARCH:-} == i386 ]]; then
    arch=-m32
    cmake_arch=(-DCMAKE_TOOLCHAIN_FILE="$prefix/lib/cmake/qvServerPlugin/i386.cmake")
fi

install_build() {
    cmake --install "$QV_BUILD_DIR" --prefix "$prefix" >"$work/install.log" ||
        { cat "$work/install.log" >&2; fail "cmake --install"; }
}

# Prints the fenced block that follows "<!-- guide-module: NAME -->" in the guide.
guide_block() {
    awk -v marker="<!-- guide-module: $1 -->" '
        $0 == marker { found = 1; next }
        found == 1 && /^```/ { found = 2; next }
        found == 2 && /^```/ { exit }
        found == 2 { print }
    ' "$QV_SOURCE_DIR/docs/writing-modules.md"
}
