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
build forker -DFORK_IN_LOAD
build swapper -DSWAP_SIBLING
build described -DDESCRIBED
build described_hostile -DDESCRIBED_HOSTILE
build described_short -DDESCRIBED_SHORT
# buildxx NAME [c++ flags...]: mangled.cpp as $mods/NAME.so.
buildxx() {
    local name=$1
    shift
    c++ -Wall -Wextra -Werror -fPIC -shared "${sdk[@]}" "$@" -o "$mods/$name.so" "$src/mangled.cpp" ||
        fail "build $name"
}
buildxx mangled
buildxx mangled_ns -DIN_NAMESPACE
buildxx mangled_member -DSTATIC_MEMBER
buildxx mangled_hidden -DHIDDEN_TYPED
# Names no compiler writes, in files that load as before: terminal escapes and
# bytes that are not UTF-8 in an undefined symbol and in a mangled Load.
malformed="$src/malformed.py"
/usr/bin/python3 "$malformed" replace "$mods/unresolved.so" "$mods/esc_undefined.so" \
    'b"function_nobody_defines"' 'b"\x1b]0;owned\x07\x1b[2K\xff\xfexxxxxxx"' || fail "esc_undefined"
/usr/bin/python3 "$malformed" replace "$mods/mangled_ns.so" "$mods/esc_mangled.so" \
    'b"2mg4Load"' 'b"2\x1b\x9b4Load"' || fail "esc_mangled"

# A fresh plugins directory for one case, beside a core-like directory.
case_dir() {
    local dir="$work/case-$1/plugins"
    rm -rf "$work/case-$1"
    mkdir -p "$dir"
    chmod 755 "$work/case-$1" "$dir"
    echo "$dir"
}

# clean FILE WHAT: FILE is UTF-8 with no control character but newlines, so
# that nothing a module or a file name says reaches the terminal as a command.
clean() {
    /usr/bin/python3 -c '
import sys, unicodedata
text = open(sys.argv[1], "rb").read().decode("utf-8")
bad = [c for c in text if c != "\n" and unicodedata.category(c) == "Cc"]
sys.exit(1 if bad else 0)' "$1" || { cat -v "$1" >&2; fail "$2: control characters or bytes that are not UTF-8"; }
}

# run [ARGS...]: the table and JSON of the installed tool; sets $out, $json,
# $status. Both must be clean; the JSON must parse as UTF-8.
run() {
    set +e
    "$inspect" "$@" >"$work/out" 2>"$work/stderr"
    status=$?
    "$inspect" --json "$@" >"$work/json" 2>/dev/null
    set -e
    out=$(cat "$work/out")
    json=$(cat "$work/json")
    clean "$work/out" "$*"
    clean "$work/json" "$* --json"
    /usr/bin/python3 -c 'import json,sys; json.loads(open(sys.argv[1], "rb").read())' "$work/json" ||
        { cat -v "$work/json" >&2; fail "$*: --json is not JSON"; }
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
mangled_ns|refused|no Load$|likely cause: Load is exported with C\+\+ linkage, as "_ZN2mg4LoadEPvS0_" \(mg::Load\(void\*, void\*\)\), inside a namespace or class
mangled_member|refused|no Load$|likely cause: Load is exported with C\+\+ linkage, as "_ZN5Entry4LoadEPvS0_" \(Entry::Load\(void\*, void\*\)\), inside a namespace or class
mangled_hidden|refused|no Load$|likely cause: Load is defined with C\+\+ linkage, as "_Z4LoadPK10LoadParamsP10ModuleInfo" \(Load\(LoadParams const\*, ModuleInfo\*\)\), and is not exported
esc_undefined|refused|the dynamic loader refused it: .*undefined symbol: \\x1b\]0;owned\\x07\\x1b\[2K\\xff\\xfexxxxxxx|
esc_mangled|refused|no Load$|likely cause: Load is exported with C\+\+ linkage, as "_ZN2\\x1b\\x9b4LoadEPvS0_"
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

# json_entry NAME EXPR: EXPR holds in Python for the JSON entry `e` named NAME.
json_entry() {
    /usr/bin/python3 -c '
import json, sys
report = json.loads(open(sys.argv[1], "rb").read())
e = next(e for e in report["entries"] if e["name"] == sys.argv[2])
sys.exit(0 if eval("(" + sys.argv[3] + ")") else 1)' "$work/json" "$1" "$2" || { cat "$work/json" >&2; fail "$1: not $2"; }
}

# A module's QvDescription, in the table and in the JSON: as the author wrote
# it; hostile texts escaped, cut, or left out when they point nowhere; a
# record that is no description named as such; none at all is null.
dir=$(case_dir described)
install -m 644 "$mods/described.so" "$dir/described.so"
run "$dir"
expect described.so accepted "id 0x00494E53"
grep -q -x -F -e "  description" <<<"$out" &&
    grep -q -x -F -e "    name    shapes" <<<"$out" && grep -q -x -F -e "    version 1.2.0" <<<"$out" &&
    grep -q -x -F -e "    summary a module in many shapes" <<<"$out" &&
    grep -q -x -F -e "    author  Ann Åuthor" <<<"$out" || { echo "$out" >&2; fail "described: table"; }
json_entry described.so 'e["description"] == {"name": "shapes", "version": "1.2.0",
    "summary": "a module in many shapes", "author": "Ann \u00c5uthor"}'
dir=$(case_dir described_hostile)
install -m 644 "$mods/described_hostile.so" "$dir/described_hostile.so"
run "$dir"
expect described_hostile.so accepted "id 0x00494E53" \
    'warning: the QvDescription summary is longer than 512 bytes: only its beginning is shown'
grep -q -x -F -e '    name    evil\x1b]0;owned\x07\xff' <<<"$out" &&
    grep -q -F 'warning: the QvDescription author points to memory the module does not map' <<<"$out" &&
    ! grep -q -E '^    (version|author) ' <<<"$out" || { echo "$out" >&2; fail "described_hostile: table"; }
json_entry described_hostile.so 'e["description"]["name"] == "evil\x1b]0;owned\x07\\xff" and
    e["description"]["version"] is None and e["description"]["author"] is None and
    len(e["description"]["summary"]) == 512 and e["description"]["summary"].startswith("abcdefg")'
dir=$(case_dir described_short)
install -m 644 "$mods/described_short.so" "$dir/described_short.so"
run "$dir"
expect described_short.so accepted "id 0x00494E53" \
    'warning: QvDescription is not a QvModuleDescription \(its header says size 8, version 1'
json_entry described_short.so 'e["description"] is None'
install -m 644 "$mods/good.so" "$dir/described_short.so"
run "$dir"
json_entry described_short.so 'e["description"] is None'
! grep -q "description" <<<"$out" || { echo "$out" >&2; fail "no description: table"; }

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

# A file name that would be a terminal command is shown escaped.
dir=$(case_dir escname)
install -m 644 "$mods/good.so" "$dir/evil"$'\e]0;owned\a\e[2K'".so"
run "$dir"
expect 'evil\x1b]0;owned\x07\x1b[2K.so' accepted "id 0x00494E53"

# A relative directory, and one file given by a relative or an absolute path:
# the file is judged as the core would judge it in its directory.
dir=$(case_dir relative)
install -m 644 "$mods/good.so" "$dir/good.so"
install -m 644 "$mods/noload.so" "$dir/noload.so"
install -m 644 "$mods/good.so" "$dir/good.so.1"
cd "$work"
run case-relative/plugins
expect good.so accepted "id 0x00494E53"
expect noload.so refused "no Load$"
run case-relative/plugins/good.so
expect good.so accepted "id 0x00494E53"
[[ -z $(row noload.so) ]] || fail "one file: other entries are reported"
((status == 0)) || fail "accepted file: exit status $status"
cd - >/dev/null
run "$dir/noload.so"
expect noload.so refused "no Load$"
((status == 1)) || fail "refused file: exit status $status"
run "$dir/good.so.1"
expect good.so.1 skipped "not matched: versioned name"
((status == 1)) || fail "a file the core does not look at: exit status $status"
chmod 777 "$dir"
run "$dir/good.so"
expect good.so refused "the plugins directory is world-writable"
chmod 755 "$dir"

# A module of the other width is refused as such, not with the dynamic
# loader's bare "wrong ELF class".
if [[ $(od -An -tu1 -j4 -N1 "$(readlink -f "$inspect")" | tr -d ' ') == 2 ]]; then
    other=-m32 other_name=i386
else
    other=-m64 other_name=x86-64
fi
if cc "$other" -fPIC -shared "${sdk[@]}" -o "$mods/otherarch.so" "$src/shapes.c" 2>/dev/null; then
    dir=$(case_dir otherarch)
    install -m 644 "$mods/otherarch.so" "$dir/otherarch.so"
    run "$dir"
    expect otherarch.so refused "architecture mismatch: .*$other_name"
else
    echo "skip: no $other compiler for the other-width module"
fi

# A file listed as a library and swapped for a FIFO before it is opened (by
# the Load of a module listed before it): refused, nothing waits for a writer.
dir=$(case_dir swap)
install -m 644 "$mods/swapper.so" "$dir/one.so"
install -m 644 "$mods/swapper.so" "$dir/two.so"
# The probe's unprivileged user (run as root) must be able to swap.
if (($(id -u) == 0)); then chown nobody "$dir"; fi
order=($(/usr/bin/python3 -c 'import os,sys; print(*os.listdir(sys.argv[1]))' "$dir"))
set +e
out=$(cd "$dir/.." && QV_SWAP_SIBLING=${order[1]} timeout 60 "$inspect" "$dir" 2>"$work/stderr")
status=$?
set -e
((status != 124)) || fail "swapped for a FIFO: the tool hangs"
expect "${order[0]}" accepted "id 0x00494E53"
expect "${order[1]}" refused "not a regular file \(FIFO\)"

# Load leaves a process behind: the probe's whole process group ends with
# the probe, at once; run as root, the probe is not root unless asked.
probe_fork() {
    local mark=$1
    shift
    rm -f "$mark"
    local started=$SECONDS
    set +e
    out=$(cd "$dir/.." && QV_FORK_MARK=$mark "$inspect" "$@" "$dir" 2>"$work/stderr")
    set -e
    elapsed=$((SECONDS - started))
    expect forker.so accepted "id 0x00494E53"
    ((elapsed < 8)) || fail "fork in Load: the tool waited ${elapsed} s"
    [[ -s $mark ]] || fail "fork in Load: the process never ran"
    read -r left uid <"$mark"
    local state=""
    for _ in $(seq 100); do
        state=$(awk '{print $3}' "/proc/$left/stat" 2>/dev/null || true)
        [[ -z $state || $state == Z ]] && break
        sleep 0.1
    done
    [[ -z $state || $state == Z ]] || { kill -9 "$left"; fail "fork in Load: process $left outlived the tool"; }
}
dir=$(case_dir fork)
install -m 644 "$mods/forker.so" "$dir/forker.so"
install -d -m 1777 "$work/marks"
probe_fork "$work/marks/fork"
if (($(id -u) == 0)); then
    ((uid != 0)) || fail "fork in Load: the probe ran as root"
    grep -q "probe runs as nobody" <<<"$out" || { echo "$out" >&2; fail "the probe's user is not named"; }
    probe_fork "$work/marks/fork-root" --keep-root
    ((uid == 0)) || fail "--keep-root: the probe ran as uid $uid"
    # A module only root may read: the unprivileged probe cannot tell, and says so.
    dir=$(case_dir rootonly)
    install -m 600 "$mods/good.so" "$dir/good.so"
    run "$dir"
    expect good.so refused "cannot open it .*--keep-root"
    run --keep-root "$dir"
    expect good.so accepted "id 0x00494E53"
fi

# Hostile and damaged files, under a 1 GiB address-space cap (not in the
# sanitizer builds, whose shadow memory needs more): no abort, no false
# warning, and each in a bounded time.
if ldd "$(readlink -f "$inspect")" | grep -q -E 'lib(a|t)san'; then cap=0; else cap=$((1 << 30)); fi
dir=$(case_dir hostile)
/usr/bin/python3 "$malformed" cases "$mods/good.so" "$dir" || fail "malformed.py"
cp "$mods/good.so" "$dir/big.so"
truncate -s 1536M "$dir/big.so"
chmod 644 "$dir"/*.so
for file in "$dir"/*.so; do
    name=${file##*/}
    measure=$(/usr/bin/python3 - "$inspect" "$file" "$cap" "$work/out" <<'PY'
import resource, subprocess, sys, time
tool, path, cap, out = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
def limit():
    if cap:
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
started = time.monotonic()
with open(out, "wb") as f:
    code = subprocess.run([tool, path], stdout=f, stderr=subprocess.DEVNULL,
                          preexec_fn=limit).returncode
elapsed = time.monotonic() - started
peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
print(f"{code} {elapsed:.2f} {peak:.0f}")
PY
)
    read -r code secs peak <<<"$measure"
    echo "measured: $name exit $code, $secs s, peak $peak MiB"
    ((code == 0 || code == 1)) || { cat "$work/out" >&2; fail "$name: exit $code"; }
    /usr/bin/python3 -c 'import sys; sys.exit(float(sys.argv[1]) >= 20)' "$secs" || fail "$name: $secs s"
    clean "$work/out" "$name"
    out=$(cat "$work/out")
    expect "$name" accepted "id 0x00494E53" "entry points: Load Write"
    ! grep -q "exports no" <<<"$out" || { echo "$out" >&2; fail "$name: a warning from missing data"; }
    case $name in
        big.so | strings.so | sections.so) ;;
        *) grep -q "note: the symbol tables cannot be read" <<<"$out" || { echo "$out" >&2; fail "$name: no note"; } ;;
    esac
done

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
