"""The camera benchmark's figures: what the modules' closing log lines say,
what the RTSP server says it served, and the table made of them.

The camera module ends with one line per camera,
    camera: camera NAME: R frames received, P posted, D dropped, B received
and the archive module with one per camera,
    archive: camera NAME: R frames received, W written, D dropped, S segments;
    B received, F in files; latency to the file p50 A ms, p99 B ms
    (to the muxer p50 C ms, p99 D ms)
Byte counts there are rounded (FormatBytes: 0.1 of the unit); the bytes on
disk are counted exactly from the files.
"""
import re

UNITS = {"B": 1, "KiB": 1 << 10, "MiB": 1 << 20, "GiB": 1 << 30, "TiB": 1 << 40}

CAMERA_LINE = re.compile(
    r"^camera: camera (?P<name>\S+): (?P<received>\d+) frames received, (?P<posted>\d+) posted, "
    r"(?P<dropped>\d+) dropped, (?P<bytes>[\d.]+ \w+) received$")
ARCHIVE_LINE = re.compile(
    r"^archive: (?:camera (?P<name>\S+)|all (?P<all>\d+) cameras): "
    r"(?P<received>\d+) frames received, (?P<written>\d+) written, "
    r"(?P<dropped>\d+) dropped, (?P<segments>\d+) segments; (?P<bytes>[\d.]+ \w+) received, "
    r"(?P<files>[\d.]+ \w+) in files; latency to the file p50 (?P<file50>\d+) ms, "
    r"p99 (?P<file99>\d+) ms \(to the muxer p50 (?P<mux50>\d+) ms, p99 (?P<mux99>\d+) ms\)$")
SERVED_LINE = re.compile(r"^served (?P<mount>\S+) (?P<frames>\d+)$")

# The core names a module's lines ("12:00:00: Warning: plugin camera.so: ...");
# a core without the host's log service leaves them as the module wrote them
# ("camera: ...").
CORE_PREFIX = re.compile(r"^(?:\d\d:\d\d:\d\d: )?(?:[A-Z][a-z]+: )?plugin (\w+)\.so: ")


def module_line(line):
    """A module's log line in the module's own form: "camera: ..."."""
    return CORE_PREFIX.sub(lambda m: m.group(1) + ": ", line, count=1)


def parse_bytes(text):
    """'14.6 MiB' -> bytes, and the rounding's bound (half the last digit)."""
    number, unit = text.split()
    scale = UNITS[unit]
    half = 0 if unit == "B" else scale * 0.05
    return float(number) * scale, half


def camera_lines(log):
    """{camera: {received, posted, dropped, bytes, bytes_bound}} from the core's log."""
    cameras = {}
    for line in log.splitlines():
        m = CAMERA_LINE.match(module_line(line))
        if m:
            value, bound = parse_bytes(m["bytes"])
            cameras[m["name"]] = {
                "received": int(m["received"]), "posted": int(m["posted"]),
                "dropped": int(m["dropped"]), "bytes": value, "bytes_bound": bound}
    return cameras


def archive_lines(log):
    """{camera: {received, written, dropped, segments, file50, file99, mux50, mux99}}; the
    line for all cameras together (when there are several) under "*"."""
    cameras = {}
    for line in log.splitlines():
        m = ARCHIVE_LINE.match(module_line(line))
        if m:
            cameras[m["name"] or "*"] = {key: int(m[key]) for key in (
                "received", "written", "dropped", "segments", "file50", "file99", "mux50", "mux99")}
    return cameras


def served_lines(text):
    """{mount: frames} from the RTSP server's output, summed per mount."""
    served = {}
    for line in text.splitlines():
        m = SERVED_LINE.match(line.strip())
        if m:
            served[m["mount"]] = served.get(m["mount"], 0) + int(m["frames"])
    return served


def mib(value):
    return "%.1f" % (value / (1 << 20))


TABLE_HEAD = (
    "| N | frames served | received | in the files | lost | core CPU, steady | CPU per frame, "
    "steady | CPU, whole run | CPU per frame, whole run | to the file p50 / p99 | to the muxer "
    "p50 / p99 | MiB received | MiB on disk | on disk / received |\n"
    "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")


def table_row(r):
    return ("| %d | %d | %d | %d | %d | %.1f %% | %.0f µs | %.2f s | %.0f µs | %d / %d ms | "
            "%d / %d ms | %s | %s | %.4f |" % (
                r["cameras"], r["served"], r["received"], r["in_files"], r["lost"],
                100 * r["steady_share"], 1e6 * r["steady_per_frame"], r["total_cpu"],
                1e6 * r["total_per_frame"], r["file50"], r["file99"], r["mux50"], r["mux99"],
                mib(r["bytes_received"]), mib(r["bytes_on_disk"]), r["disk_ratio"]))


SHORT_HEAD = ("| N | frames served / recorded | core CPU (share of one processor) | per frame | "
              "frame to file p50 / p99 | on disk / received |\n"
              "|---:|---:|---:|---:|---:|---:|")


def short_row(r):
    return "| %d | %d / %d | %.1f %% | %.0f µs | %d / %d ms | %.4f |" % (
        r["cameras"], r["served"], r["in_files"], 100 * r["steady_share"],
        1e6 * r["steady_per_frame"], r["file50"], r["file99"], r["disk_ratio"])


# The goals, for the largest run: every frame kept, under half of one
# processor, bytes on disk within 2 % of bytes received.
MAX_SHARE = 0.5
MAX_BYTES_OFF = 0.02


def verdicts(r):
    """(goal, met, figure) for one run."""
    return [
        ("no frame lost (served = received = in the files)",
         r["lost"] == 0 and r["served"] == r["received"] == r["in_files"],
         "%d served, %d received, %d in the files" % (r["served"], r["received"], r["in_files"])),
        ("core under half of one processor", r["steady_share"] < MAX_SHARE,
         "%.1f %% of one processor" % (100 * r["steady_share"])),
        ("bytes on disk within 2 % of bytes received", abs(r["disk_ratio"] - 1) <= MAX_BYTES_OFF,
         "%.2f %% off" % (100 * abs(r["disk_ratio"] - 1))),
    ]
