"""One run of the camera benchmark: the clip, GStreamer's RTSP server serving
it to N cameras, the real core with camera.so and archive.so recording them,
and the core's processor time sampled while they stream.

Processes: the server and the core are children of this process, started
and ended here (by their own ids); each is killed if the run fails. The
server's standard output is read by one thread, which only appends lines.
"""
import os
import shutil
import signal
import subprocess
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import camera_figures as figures

FFMPEG = "ffmpeg"
FFPROBE = "ffprobe"
PYTHON = "/usr/bin/python3"  # Debian's, with python3-gi
POLL = 0.25                  # seconds between looks at the logs and the clock
SETTLE = 2.0                 # seconds after the last camera is up before the window opens
MIN_WINDOW = 2.0             # the shortest steady window that counts


class RunFailed(Exception):
    pass


def make_clip(path, seconds, size, rate, bitrate):
    """An H.264 clip, made once and kept: a moving test picture with noise
    (so that x264 needs the bit rate), a key frame every second, no B-frames,
    as a camera sends it."""
    if os.path.exists(path):
        return path
    os.makedirs(os.path.dirname(path), exist_ok=True)
    partial = path + ".tmp.mp4"
    subprocess.run([
        FFMPEG, "-nostdin", "-v", "error", "-y", "-f", "lavfi",
        "-i", "testsrc2=size=%s:rate=%d,noise=alls=12:allf=t" % (size, rate),
        "-t", str(seconds), "-c:v", "libx264", "-preset", "veryfast", "-profile:v", "main",
        "-bf", "0", "-g", str(rate), "-keyint_min", str(rate), "-sc_threshold", "0",
        "-b:v", bitrate, "-maxrate", bitrate, "-bufsize", bitrate, "-pix_fmt", "yuv420p", "-an",
        partial], check=True)
    os.rename(partial, path)
    return path


def probe_frames(path):
    """Video frames in a file, as ffprobe counts them (demuxed, not decoded)."""
    out = subprocess.run(
        [FFPROBE, "-v", "error", "-select_streams", "v:0", "-count_packets",
         "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", path],
        check=True, capture_output=True, text=True).stdout
    return int(out.strip().rstrip(","))


def probe_bitrate(path):
    """The file's mean bit rate, as ffprobe gives it."""
    out = subprocess.run(
        [FFPROBE, "-v", "error", "-show_entries", "format=bit_rate", "-of", "csv=p=0", path],
        check=True, capture_output=True, text=True).stdout
    return int(out.strip())


def process_cpu(pid):
    """{tid: nanoseconds on a processor} for every thread of `pid`."""
    threads = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return threads
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                threads[tid] = int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass  # the thread ended
    return threads


def cpu_between(before, after):
    """Processor seconds spent between two samples of process_cpu: threads in
    both by their difference, threads new in `after` by all of theirs."""
    ns = 0
    for tid, value in after.items():
        ns += value - before.get(tid, 0)
    return ns / 1e9


class Output:
    """Lines a child writes to a pipe, collected by a thread of their own."""

    def __init__(self, stream):
        self._lock = threading.Lock()
        self._lines = []
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for line in stream:
            with self._lock:
                self._lines.append(line.rstrip("\n"))

    def lines(self):
        with self._lock:
            return list(self._lines)

    def join(self, bound):
        self._thread.join(bound)


def wait_for(condition, bound, what, on_poll=None):
    deadline = time.monotonic() + bound
    while True:
        if on_poll:
            on_poll()
        if condition():
            return
        if time.monotonic() > deadline:
            raise RunFailed("gave up waiting %.0f s for %s" % (bound, what))
        time.sleep(POLL)


def end_child(child, bound=10):
    """SIGTERM, then SIGKILL, to one child of ours, and reaps it."""
    if child.poll() is not None:
        return
    child.send_signal(signal.SIGTERM)
    try:
        child.wait(bound)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()


class Rig:
    """N cameras served from `clip` and recorded by the core in `work`."""

    def __init__(self, paths, work, cameras, clip, clip_frames, rate, transport="tcp",
                 settle=SETTLE, min_window=MIN_WINDOW):
        self.transport = transport
        self.settle = settle
        self.min_window = min_window
        self.paths = paths
        self.work = work
        self.cameras = cameras
        self.clip = clip
        self.clip_frames = clip_frames
        self.rate = rate
        self.names = ["cam%02d" % i for i in range(1, cameras + 1)]
        self.bin = os.path.join(work, "bin")
        self.root = os.path.join(work, "recordings")
        self.log = os.path.join(work, "core.log")
        self.samples = []  # (monotonic seconds, process_cpu)

    def _lay_out(self):
        if os.path.exists(self.work):
            shutil.rmtree(self.work)
        for d in ("bin/plugins", "bin/conf.d", "home", "recordings"):
            os.makedirs(os.path.join(self.work, d))
        shutil.copy2(self.paths["server"], os.path.join(self.bin, "qvServer"))
        shutil.copy2(self.paths["camera"], os.path.join(self.bin, "plugins", "camera.so"))
        shutil.copy2(self.paths["archive"], os.path.join(self.bin, "plugins", "archive.so"))
        with open(os.path.join(self.bin, "conf.d", "archive.conf"), "w") as f:
            f.write("root = %s\nsegment_seconds = 10\nkeep_days = 0\nmax_bytes = 0\n"
                    "min_free = 0\n" % self.root)

    def _write_cameras(self, port):
        with open(os.path.join(self.bin, "conf.d", "camera.conf"), "w") as f:
            for name in self.names:
                f.write("[%s]\nurl = rtsp://127.0.0.1:%d/%s\ntransport = %s\n" %
                        (name, port, name, self.transport))

    def _log_lines(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read().splitlines()
        except OSError:
            return []

    def _count(self, word):
        """Cameras whose "camera NAME WORD:" line is in the core's log."""
        found = set()
        for line in self._log_lines():
            for name in self.names:
                if figures.module_line(line).startswith("camera: camera %s %s:" % (name, word)):
                    found.add(name)
        return len(found)

    def _sample(self):
        self.samples.append((time.monotonic(), process_cpu(self.core.pid)))

    def run(self, perf_dir=None):
        self._lay_out()
        mounts = ["/%s=file:%s" % (name, self.clip) for name in self.names]
        server_log = open(os.path.join(self.work, "server.err"), "w")
        self.server = subprocess.Popen(
            [PYTHON, self.paths["rtsp_server"], "--once"] + mounts, stdout=subprocess.PIPE,
            stderr=server_log, stdin=subprocess.DEVNULL, text=True)
        self.core = None
        perf = None
        try:
            served = Output(self.server.stdout)
            wait_for(lambda: any(l.startswith("ready ") for l in served.lines()), 30,
                     "the RTSP server")
            port = int(next(l for l in served.lines() if l.startswith("ready ")).split()[1])
            self._write_cameras(port)
            env = dict(os.environ, HOME=os.path.join(self.work, "home"), QV_MODULE_LOG_STDERR="1")
            env.pop("QV_MODULE_DEBUG", None)
            with open(self.log, "w") as log:
                self.core = subprocess.Popen(
                    [os.path.join(self.bin, "qvServer"), "--debug"], cwd=self.bin, env=env,
                    stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT)
            started = time.monotonic()
            wait_for(lambda: self._count("up") == self.cameras, 60, "every camera to come up",
                     self._sample)
            up_at = time.monotonic()
            if perf_dir:
                perf = self._start_perf(perf_dir, up_at)

            def ended():
                return (self._count("down") > 0 or
                        any(l.startswith("served ") for l in served.lines()))
            wait_for(ended, self.clip_frames / self.rate + 60, "the first stream's end",
                     self._sample)
            first_end = time.monotonic()
            wait_for(lambda: self._count("down") == self.cameras and
                     len(figures.served_lines("\n".join(served.lines()))) == self.cameras,
                     60, "every stream's end")
            if perf:
                end_child(perf, 30)
            stop_at = time.monotonic()
            self.core.stdin.close()
            usage = self._reap(60)
            stopped = time.monotonic()
            end_child(self.server)
            served.join(10)
        except BaseException:
            if perf:
                end_child(perf)
            if self.core is not None and self.core.poll() is None:
                self.core.kill()
                self.core.wait()
            end_child(self.server)
            raise
        finally:
            server_log.close()
        return self._figures(served.lines(), usage, started, up_at, first_end, stop_at, stopped)

    def _start_perf(self, perf_dir, up_at):
        os.makedirs(perf_dir, exist_ok=True)
        time.sleep(max(0.0, up_at + self.settle - time.monotonic()))
        seconds = max(1.0, self.clip_frames / self.rate - 2 * self.settle - 4)
        return subprocess.Popen(
            ["perf", "record", "-q", "-e", "cpu-clock", "-F", "999", "-g",
             "-o", os.path.join(perf_dir, "perf-%d.data" % self.cameras),
             "-p", str(self.core.pid), "--", "sleep", "%.1f" % seconds],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def _reap(self, bound):
        """Waits for the core's end; its resource usage (all its threads')."""
        deadline = time.monotonic() + bound
        while time.monotonic() < deadline:
            pid, status, usage = os.wait4(self.core.pid, os.WNOHANG)
            if pid == self.core.pid:
                self.core.returncode = os.waitstatus_to_exitcode(status)
                if self.core.returncode != 0:
                    raise RunFailed("the core exited with %d (log: %s)" %
                                    (self.core.returncode, self.log))
                return usage
            time.sleep(POLL)
        raise RunFailed("the core did not stop within %d s (log: %s)" % (bound, self.log))

    def _window(self, up_at, first_end):
        opens, closes = up_at + self.settle, first_end - 2 * POLL
        inside = [s for s in self.samples if opens <= s[0] <= closes]
        if len(inside) < 2 or inside[-1][0] - inside[0][0] < self.min_window:
            raise RunFailed("the streams ran too briefly for a steady window; use a longer clip")
        (t0, a), (t1, b) = inside[0], inside[-1]
        return t1 - t0, cpu_between(a, b)

    def _figures(self, server_lines, usage, started, up_at, first_end, stop_at, stopped):
        log = "\n".join(self._log_lines())
        cameras = figures.camera_lines(log)
        archive = figures.archive_lines(log)
        served = figures.served_lines("\n".join(server_lines))
        missing = [n for n in self.names if n not in cameras or n not in archive]
        if missing or len(served) != self.cameras:
            raise RunFailed("closing lines missing for %s (log: %s)" %
                            (", ".join(missing) or "the server", self.log))
        parts, files = [], []
        for d, _, names in os.walk(self.root):
            for name in names:
                (parts if name.endswith(".part") else files).append(os.path.join(d, name))
        with ThreadPoolExecutor(8) as pool:
            in_files = sum(pool.map(probe_frames, files))
        window, window_cpu = self._window(up_at, first_end)
        received = sum(c["received"] for c in cameras.values())
        total_cpu = usage.ru_utime + usage.ru_stime
        bytes_received = sum(c["bytes"] for c in cameras.values())
        bytes_on_disk = sum(os.path.getsize(p) for p in files + parts)
        merged = archive.get("*", archive[self.names[0]])
        return {
            "cameras": self.cameras,
            "served": sum(served.values()),
            "clip_frames": self.clip_frames,
            "received": received,
            "written": sum(a["written"] for n, a in archive.items() if n != "*"),
            "dropped": sum(c["dropped"] for c in cameras.values()) +
            sum(a["dropped"] for n, a in archive.items() if n != "*"),
            "in_files": in_files,
            "lost": sum(served.values()) - in_files,
            "segments": len(files),
            "parts_left": len(parts),
            "steady_seconds": window,
            "steady_cpu": window_cpu,
            "steady_share": window_cpu / window,
            "steady_per_frame": window_cpu / (window * self.rate * self.cameras),
            "total_cpu": total_cpu,
            "total_per_frame": total_cpu / received if received else 0.0,
            "run_seconds": stopped - started,
            "stop_seconds": stopped - stop_at,
            "file50": merged["file50"], "file99": merged["file99"],
            "mux50": merged["mux50"], "mux99": merged["mux99"],
            "bytes_received": bytes_received,
            "bytes_bound": sum(c["bytes_bound"] for c in cameras.values()),
            "bytes_on_disk": bytes_on_disk,
            "disk_ratio": bytes_on_disk / bytes_received if bytes_received else 0.0,
        }
