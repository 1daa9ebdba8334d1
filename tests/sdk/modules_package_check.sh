#!/usr/bin/env bash
# CI check of the qvserver-modules package on the machine itself (needs root,
# after package_check.sh has purged the core): lintian must report no error
# and no warning; only this package depends on FFmpeg's libraries; installed
# beside the core, its modules are loadable where the core looks, its
# configuration is in /etc/qvserver as conffiles, and the installed core
# records a clip to the packaged archive root; a purge leaves nothing behind.
# Usage: modules_package_check.sh CORE.deb MODULES.deb
set -euo pipefail
core=$(realpath "$1")
modules=$(realpath "$2")
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
[[ $(id -u) -eq 0 ]] || fail "needs root to install the packages"
work=$(mktemp -d)
cleanup() {
    rm -rf /var/lib/qvserver/recordings/pkgcheck
    dpkg --purge qvserver-modules qvserver >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

lintian --no-cfg "$modules" >"$work/lintian" 2>&1 || true
if grep -E '^[EW]: ' "$work/lintian" >&2; then fail "lintian reports errors or warnings"; fi
echo "ok: lintian, no errors or warnings"

dpkg-deb -f "$modules" Depends | grep -q 'libavformat' || fail "qvserver-modules does not depend on libavformat"
dpkg-deb -f "$modules" Depends | grep -q 'qvserver (= ' || fail "qvserver-modules does not depend on qvserver"
if dpkg-deb -f "$core" Depends | grep -q 'libav'; then fail "the core's package depends on FFmpeg"; fi
if dpkg-deb -c "$core" | grep -q -E 'camera\.so|archive\.so|metrics\.so|mqtt\.so|web\.so|qvframe\.h|qvcommand\.h'; then
    fail "the core's package holds the modules' files"
fi
echo "ok: dependencies"

dpkg -i "$core" "$modules" >/dev/null
for f in /usr/lib/qvserver/plugins/camera.so /usr/lib/qvserver/plugins/archive.so \
         /usr/lib/qvserver/plugins/metrics.so /usr/lib/qvserver/modules/mqtt.so /usr/lib/qvserver/modules/web.so \
         /usr/include/qvserver/qvframe.h /usr/include/qvserver/qvrecording.h \
         /usr/include/qvserver/qvcommand.h \
         /etc/qvserver/camera.conf /etc/qvserver/archive.conf /etc/qvserver/metrics.conf \
         /etc/qvserver/mqtt.conf /etc/qvserver/web.conf /var/lib/qvserver/recordings \
         /usr/share/doc/qvserver-modules/copyright; do
    [[ -e $f ]] || fail "$f not installed"
done
[[ $(readlink /usr/lib/qvserver/conf.d) == /etc/qvserver ]] || fail "conf.d does not link to /etc/qvserver"
conffiles=$(dpkg-query -W -f='${Conffiles}' qvserver-modules)
for f in /etc/qvserver/{camera,archive,metrics,mqtt,web}.conf; do
    grep -q "^ $f " <<<"$conffiles" || fail "$f is not a conffile"
done
for f in camera.conf web.conf; do
    [[ $(stat -c %a /etc/qvserver/$f) == 600 ]] || fail "$f is readable by others"
done
/usr/lib/qvserver/qvinspect --keep-root >"$work/inspect" 2>&1 || { cat "$work/inspect"; fail "qvinspect"; }
for m in mqtt.so web.so; do
    [[ ! -e /usr/lib/qvserver/plugins/$m ]] || fail "$m is enabled before it is configured"
done
for m in camera.so archive.so metrics.so; do
    grep -q -E "^$m +accepted" "$work/inspect" || { cat "$work/inspect"; fail "$m not accepted"; }
done
echo "ok: files, conffiles, modules accepted"

# One camera playing a clip, two-second segments: the installed core records.
ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=320x240:rate=25 -t 3 -c:v libx264 -g 25 \
    -pix_fmt yuv420p "$work/clip.mp4"
printf '\n[pkgcheck]\nurl = %s\n' "$work/clip.mp4" >>/etc/qvserver/camera.conf
sed -i 's/^segment_seconds = .*/segment_seconds = 2/' /etc/qvserver/archive.conf
mkdir -p "$work/home"
mkfifo "$work/input"
HOME=$work/home /usr/lib/qvserver/qvServer --debug <"$work/input" >"$work/core.log" 2>&1 &
pid=$!
exec 3>"$work/input"  # the core runs until its input ends
found=""
for _ in $(seq 1 300); do
    found=$(find /var/lib/qvserver/recordings/pkgcheck -name '*.mp4' 2>/dev/null | head -1 || true)
    [[ -n $found ]] && break
    sleep 0.1
done
exec 3>&-
wait "$pid" || { cat "$work/core.log"; fail "the core did not stop cleanly"; }
[[ -n $found ]] || { cat "$work/core.log"; fail "no segment in /var/lib/qvserver/recordings"; }
[[ $(ffprobe -v error -select_streams v -show_entries stream=codec_name -of csv=p=0 "$found") == h264 ]] ||
    fail "$found is not H.264"
ffmpeg -nostdin -v error -i "$found" -f null - || fail "$found does not decode"
echo "ok: the installed core records ($found)"

rm -rf /var/lib/qvserver/recordings/pkgcheck
dpkg --purge qvserver-modules qvserver >/dev/null
for f in /etc/qvserver /usr/lib/qvserver /var/lib/qvserver /usr/include/qvserver; do
    [[ ! -e $f && ! -L $f ]] || fail "$f left behind by the purge"
done
echo "ok: purged"
