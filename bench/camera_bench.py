#!/usr/bin/python3
"""The camera benchmark: N RTSP cameras, served by GStreamer's RTSP server
from one pre-encoded H.264 clip (no encoding while it runs), recorded to
disk by the real core with camera.so and archive.so.

    bench/camera_bench.py [--build DIR] [--cameras 1,4,16,64] [--seconds 30]
                          [--results bench/RESULTS.md] [--perf DIR]

For every N it reports frames served, received and in the files; the core's
processor time (steady, while all N stream, and over the whole run, start
and stop included); the modules' latency from a frame's arrival to its
bytes in the file; bytes on disk against bytes received. `--smoke` is one
small camera for a few seconds, to see that the benchmark still works.
Exit status 1 when a frame was lost or a run failed; the goals' verdicts
are printed, not enforced.
"""
import argparse
import datetime
import os
import platform
import shutil
import subprocess
import sys
import tempfile

import camera_figures as figures
import camera_rig as rig

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
BEGIN = "<!-- camera benchmark -->"
END = "<!-- end of the camera benchmark -->"


def arguments():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=os.path.join(SOURCE, "build"),
                   help="the build tree with bin/qvServer and bin/modules/ (default: build)")
    p.add_argument("--server", help="the core's executable (default: BUILD/bin/qvServer)")
    p.add_argument("--camera-module", help="camera.so (default: BUILD/bin/modules/camera.so)")
    p.add_argument("--archive-module", help="archive.so (default: BUILD/bin/modules/archive.so)")
    p.add_argument("--cameras", default="1,4,16,64", help="the values of N, comma-separated")
    p.add_argument("--seconds", type=int, default=120,
                   help="the clip's length, served once to each camera (default 120: the last "
                   "group of pictures, written when the stream ends, stays under 1 %% of frames)")
    p.add_argument("--transport", choices=("tcp", "udp"), default="tcp",
                   help="RTSP transport of every camera")
    p.add_argument("--size", default="1920x1080")
    p.add_argument("--rate", type=int, default=30, help="frames per second")
    p.add_argument("--bitrate", default="4M")
    p.add_argument("--clip-dir", help="where the clip is made and kept (default: BUILD/bench)")
    p.add_argument("--work", help="where runs lay out the core and record (default: a temporary "
                   "directory); a run's recordings are removed after it unless --keep or it "
                   "failed")
    p.add_argument("--keep", action="store_true", help="keep the recordings and logs")
    p.add_argument("--results", help="write the table into this file (bench/RESULTS.md)")
    p.add_argument("--perf", metavar="DIR",
                   help="perf record the core (cpu-clock) during the largest N's steady window")
    p.add_argument("--smoke", action="store_true",
                   help="one 640x360 camera for 6 s: a check that the benchmark runs")
    args = p.parse_args()
    if args.smoke:
        args.cameras, args.seconds, args.size, args.bitrate = "1", 6, "640x360", "1M"
    args.cameras = [int(n) for n in args.cameras.split(",")]
    build = os.path.abspath(args.build)
    args.server = args.server or os.path.join(build, "bin", "qvServer")
    args.camera_module = args.camera_module or os.path.join(build, "bin", "modules", "camera.so")
    args.archive_module = args.archive_module or os.path.join(build, "bin", "modules",
                                                              "archive.so")
    args.clip_dir = args.clip_dir or os.path.join(build, "bench")
    return args


def machine():
    model = "unknown processor"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    return "%d processors, %s, %s %s; load average %s" % (
        os.cpu_count(), model, platform.system(), platform.release(), load)


def build_kind(server):
    """"RelWithDebInfo" (with a sanitizer, if any) from the core's build tree."""
    cache = os.path.join(os.path.dirname(os.path.dirname(server)), "CMakeCache.txt")
    kind, sanitizer = "unknown build", ""
    if os.path.exists(cache):
        for line in open(cache):
            if line.startswith("CMAKE_BUILD_TYPE:"):
                kind = line.split("=", 1)[1].strip() or "no build type"
            elif line.startswith("QV_SANITIZE:"):
                sanitizer = line.split("=", 1)[1].strip()
    return kind + (", QV_SANITIZE=" + sanitizer if sanitizer else "")


def commit():
    try:
        return subprocess.run(["git", "-C", SOURCE, "rev-parse", "--short", "HEAD"],
                              capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def describe(r):
    return ("N=%d: %d served, %d received, %d in %d files (%d .part left), %d dropped; "
            "core %.1f %% of one processor steady (%.2f s of CPU in %.1f s), %.2f s whole run "
            "(%.1f s); latency to the file p50 %d ms p99 %d ms, to the muxer p50 %d ms p99 %d ms; "
            "%.1f MiB received (±%.2f), %.1f MiB on disk, ratio %.4f; stop took %.1f s" % (
                r["cameras"], r["served"], r["received"], r["in_files"], r["segments"],
                r["parts_left"], r["dropped"], 100 * r["steady_share"], r["steady_cpu"],
                r["steady_seconds"], r["total_cpu"], r["run_seconds"], r["file50"], r["file99"],
                r["mux50"], r["mux99"], r["bytes_received"] / 2**20, r["bytes_bound"] / 2**20,
                r["bytes_on_disk"] / 2**20, r["disk_ratio"], r["stop_seconds"]))


def section(args, results, command, when, head):
    largest = results[-1]
    lines = [
        BEGIN,
        "## Camera benchmark",
        "",
        "Written by `bench/camera_bench.py` on %s, commit %s. Machine: %s." % (
            when, head, machine()),
        "",
        "    " + command,
        "",
        "Each of N cameras is served one %d-s %s H.264 clip at %d frames/s and %.2f Mbit/s "
        "(made once with ffmpeg/x264, a key frame every second, no B-frames) by GStreamer's RTSP "
        "server over %s on loopback, from the file; the core (`qvServer --debug`, a %s build) "
        "records them with camera.so and archive.so into fragmented MP4 segments of 10 s. "
        "Frames served are the server's count per client; received and the latencies are the "
        "modules' closing log lines; in the files is ffprobe's count; bytes on disk are the "
        "files' sizes, bytes received the camera module's (rounded to 0.1 MiB per camera). "
        "Core CPU is the core process's processor time, all threads: steady is from %.0f s "
        "after the last camera is up to the first stream's end, per frame at the clip's rate; "
        "whole run is from exec to exit, per frame received." % (
            args.seconds, args.size, args.rate, args.clip_bitrate / 1e6, args.transport.upper(),
            build_kind(args.server), rig.SETTLE),
        "",
        figures.TABLE_HEAD,
    ]
    lines += [figures.table_row(r) for r in results]
    lines += ["", "| Goal (N = %d) | Verdict | Figure |" % largest["cameras"], "|---|---|---|"]
    for goal, met, figure in figures.verdicts(largest):
        lines.append("| %s | %s | %s |" % (goal, "met" if met else "missed", figure))
    notes = os.path.join(HERE, "camera_notes.md")
    if os.path.exists(notes):
        with open(notes) as f:
            lines += ["", f.read().rstrip()]
    lines.append(END)
    return "\n".join(lines) + "\n"


def splice(path, text):
    """Puts the section into `path`, in place of the one before or at its end."""
    old = open(path).read() if os.path.exists(path) else ""
    if BEGIN in old and END in old:
        start = old.index(BEGIN)
        stop = old.index(END) + len(END) + 1
        new = old[:start] + text + old[stop:]
    else:
        new = old.rstrip("\n") + ("\n\n" if old else "") + text
    with open(path, "w") as f:
        f.write(new)


def main():
    args = arguments()
    paths = {
        "server": args.server, "camera": args.camera_module, "archive": args.archive_module,
        "rtsp_server": os.path.join(SOURCE, "tests", "recording", "rtsp_server.py"),
    }
    for what, path in paths.items():
        if not os.path.exists(path):
            sys.exit("camera_bench: no %s at %s" % (what, path))
    clip = rig.make_clip(
        os.path.join(args.clip_dir, "camera-%s-%dfps-%s-%ds.mp4" % (
            args.size, args.rate, args.bitrate, args.seconds)),
        args.seconds, args.size, args.rate, args.bitrate)
    clip_frames = rig.probe_frames(clip)
    args.clip_bitrate = rig.probe_bitrate(clip)
    work_root = args.work or tempfile.mkdtemp(prefix="qvcamerabench-")
    command = " ".join(["bench/camera_bench.py"] + [a for a in sys.argv[1:]])
    when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    head = commit()
    results, failed = [], False
    for n in args.cameras:
        print("camera_bench: N=%d ..." % n, file=sys.stderr, flush=True)
        window = {"settle": 0.5, "min_window": 1.0} if args.smoke else {}
        r = rig.Rig(paths, os.path.join(work_root, "n%d" % n), n, clip, clip_frames, args.rate,
                    args.transport, **window)
        perf = args.perf if args.perf and n == max(args.cameras) else None
        try:
            result = r.run(perf)
        except rig.RunFailed as e:
            print("camera_bench: N=%d failed: %s (left in %s)" % (n, e, r.work), file=sys.stderr)
            failed = True
            continue
        print(describe(result), flush=True)
        results.append(result)
        if result["lost"] or result["served"] != n * clip_frames or result["parts_left"]:
            print("camera_bench: N=%d lost frames or left a .part file (left in %s)" %
                  (n, r.work), file=sys.stderr)
            failed = True
        elif not args.keep:
            shutil.rmtree(r.work, ignore_errors=True)
    if not args.keep and not args.work and not failed:
        shutil.rmtree(work_root, ignore_errors=True)
    if results:
        text = section(args, results, command, when, head)
        print()
        print(text)
        if args.results:
            splice(args.results, text)
    return 1 if failed or not results else 0


if __name__ == "__main__":
    sys.exit(main())
