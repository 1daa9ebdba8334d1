#!/usr/bin/env bash
# The installed qvinspect on a table of cases, each a plugins directory of its
# own: the verdict and the reason (or warning) that each entry must get. The
# modules are built out of tree against the installed SDK, as an author would.
source "$(dirname "$0")/lib.sh"
install_build

inspect="$prefix/bin/qvinspect"
[[ -L $inspect && -x $inspect ]] || fail "bin/qvinspect is not an executable link"
[[ -f $prefix/share/man/man1/qvinspect.1 ]] || fail "manual page not installed"
man -l "$prefix/share/man/man1/qvinspect.1" >/dev/null 2>&1 || fail "manual page does not render"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
# shellcheck disable=SC2207
sdk=($(pkg-config --cflags qvserver-plugin))
src="$(dirname "$0")/inspect"
mods="$work/mods"
mkdir -p "$mods"

# build NAME [cc flags...]: shapes.c as $mods/NAME.so.
build() {
    local name=$1
    shift
    cc -Wall -Wextra -Werror -fPIC -shared "${sdk[@]}" "$@" -o "$mods/$name.so" "$src/shapes.c" ||
        fail "build $name"
}
build good
build noload -DNO_LOAD
build hidden -fvisibility=hidden -DQV_NO_ENTRY_DECLARATIONS
build lower -DLOWER_LOAD
build coreid -DMODULE_ID=CORE_ID
build id0 -DMODULE_ID=0
build front -DMODULE_ID=FrontModuleId
build deaf -DMASK0=0 -DACCEPT_WRITE=0
build dupA -DMODULE_ID=0x00445550 -DMASK0=0xA
build dupB -DMODULE_ID=0x00445550 -DMASK0=0xB
build ctor -DCTOR_ABORT
build loadabort -DLOAD_ABORT
build unresolved -DUNRESOLVED
c++ -Wall -Wextra -Werror -fPIC -shared "${sdk[@]}" -o "$mods/mangled.so" "$src/mangled.cpp" ||
    fail "build mangled"

# A fresh plugins directory for one case, beside a core-like directory.
case_dir() {
    local dir="$work/case-$1/plugins"
    rm -rf "$work/case-$1"
    mkdir -p "$dir"
    chmod 755 "$work/case-$1" "$dir"
    echo "$dir"
}

# run [DIR]: the table and JSON of the installed tool; sets $out, $json, $status.
run() {
    set +e
    out=$("$inspect" ${1:+"$1"} 2>"$work/stderr")
    status=$?
    json=$("$inspect" --json ${1:+"$1"} 2>/dev/null)
    set -e
    python3 -c 'import json,sys; json.loads(sys.stdin.read())' <<<"$json" ||
        { echo "$json" >&2; fail "$1: --json is not JSON"; }
}

# row NAME: the summary row of NAME ("NAME VERDICT REASON").
row() { N=$1 awk '$1 == ENVIRON["N"] && !done { print; done = 1 }' <<<"$out"; }

# expect NAME VERDICT REASON-PATTERN [DETAIL-PATTERN]: the row says VERDICT and
# matches REASON-PATTERN; DETAIL-PATTERN, when given, is found somewhere below.
expect() {
    local name=$1 verdict=$2 reason=$3 detail=${4:-} line
    line=$(row "$name")
    [[ -n $line ]] || { echo "$out" >&2; fail "$name: no row"; }
    [[ $(awk '{print $2}' <<<"$line") == "$verdict" ]] ||
        { echo "$out" >&2; fail "$name: verdict is not $verdict: $line"; }
    grep -q -E -- "$reason" <<<"$line" || { echo "$out" >&2; fail "$name: reason not /$reason/: $line"; }
    if [[ -n $detail ]]; then
        grep -q -E -- "$detail" <<<"$out" || { echo "$out" >&2; fail "$name: no /$detail/"; }
    fi
    echo "ok: $name $verdict"
}

# Single-entry cases: FILE-IN-$mods (or a special) | verdict | reason | detail
while IFS='|' read -r file verdict reason detail; do
    [[ -z $file || $file == \#* ]] && continue
    dir=$(case_dir "$file")
    name=$file.so
    case $file in
        fifo) mkfifo "$dir/$name" ;;
        notelf) head -c 4096 /dev/zero | tr '\0' x >"$dir/$name" ;;
        writable) install -m 666 "$mods/good.so" "$dir/$name" ;;
        *) install -m 644 "$mods/$file.so" "$dir/$name" ;;
    esac
    run "$dir"
    expect "$name" "$verdict" "$reason" "$detail"
    want=1
    [[ $verdict == accepted ]] && want=0
    ((status == want)) || fail "$name: exit status $status, not $want"
done <<'CASES'
good|accepted|id 0x00494E53|masks 0x00000123 0x00000000
noload|refused|no Load$|
mangled|refused|no Load$|likely cause: Load is exported with C\+\+ linkage, as "_Z4LoadPK10LoadParamsP10ModuleInfo"
hidden|refused|no Load$|likely cause: Load is defined but not exported \(hidden visibility
lower|refused|no Load$|likely cause: the library exports "load": names are case-sensitive
coreid|refused|id 0x80000000 is reserved for the core|
id0|accepted|id 0x00000000|warning: id 0: the core takes every post with sender 0 as a stream request
front|accepted|id 0x00060000, front module|core: accepted, front module
deaf|accepted|id 0x00494E53|warning: subscribes to nothing and accepts no Write
writable|refused|world-writable: not opened|
fifo|refused|not a regular file \(FIFO\): not opened|
notelf|refused|the dynamic loader refused it: .*invalid ELF header|
unresolved|refused|the dynamic loader refused it: .*undefined symbol: function_nobody_defines|
ctor|refused|opening it ended the process \(signal 6, SIGABRT\): a constructor|
loadabort|refused|Load ended the process \(signal 6, SIGABRT\)|
CASES

# A duplicate id in both directory orders: the same two names, contents
# swapped. The entry listed second is refused, naming the first, whichever
# module that is; so each module wins once.
winners=()
for order in AB BA; do
    dir=$(case_dir "dup$order")
    install -m 644 "$mods/dup${order:0:1}.so" "$dir/one.so"
    install -m 644 "$mods/dup${order:1:1}.so" "$dir/two.so"
    run "$dir"
    first=$(awk '$1 == "one.so" || $1 == "two.so" { print $1; exit }' <<<"$out")
    second=one.so
    [[ $first == one.so ]] && second=two.so
    expect "$first" accepted "id 0x00445550"
    expect "$second" refused "id 0x00445550 already held by $first\$"
    ((status == 1)) || fail "duplicate: exit status $status"
    # Which module did the first file hold?
    if [[ $first == one.so ]]; then winners+=("${order:0:1}"); else winners+=("${order:1:1}"); fi
done
[[ ${winners[0]} != "${winners[1]}" ]] || fail "the same module won in both orders: ${winners[*]}"

# A name that is not UTF-8 loads, and is named with \x escapes.
dir=$(case_dir badname)
install -m 644 "$mods/good.so" "$dir/bad"$'\xff\xfe'"name.so"
run "$dir"
expect 'bad\xff\xfename.so' accepted "id 0x00494E53" 'warning: the name is not valid UTF-8: the core loads it'
((status == 0)) || fail "badname: exit status $status"

# Entries the core does not look at leave the exit status alone; the default
# directory is the installed core's plugins/, found through the bin/ link.
dir="$prefix/lib/qvserver/plugins"
install -m 644 "$mods/good.so" "$dir/good.so.1"
install -m 644 "$mods/good.so" "$dir/.hidden.so"
mkdir -p "$dir/sub"
run
grep -q -F "plugins directory: $(realpath "$dir")" <<<"$out" || { echo "$out" >&2; fail "default directory"; }
expect good.so.1 skipped "not matched: versioned name"
expect .hidden.so skipped "not matched: hidden name"
expect sub skipped "not matched: directory"
((status == 0)) || fail "skipped entries: exit status $status"

# Usage errors.
set +e
"$inspect" --bogus >/dev/null 2>&1
[[ $? == 2 ]] || fail "unknown option: not 2"
"$inspect" a b >/dev/null 2>&1
[[ $? == 2 ]] || fail "two directories: not 2"
"$inspect" "$work/none" >/dev/null 2>&1
[[ $? == 1 ]] || fail "missing directory: not 1"
set -e
echo "ok: usage"
