#!/usr/bin/python3
"""The web console's benchmark: one 1080p30 camera (GStreamer's RTSP server
serving a pre-encoded clip, no encoding while it runs) recorded by the real
core with camera.so and archive.so, web.so serving, and a sink module
measuring each frame's delay from the camera module to its delivery.

    bench/web_bench.py [--build DIR] [--seconds 20] [--viewers 10] [--playbacks 5]

Two windows of the same length on one core: without clients, and with
`viewers` live streams and `playbacks` recordings played at their own pace
(each segment read with range requests, then the next when its length has
passed, as a browser plays them). For each window: the core's processor
time (the difference is what the console's serving costs; web.so's
connection threads, new in the second window, are counted alone too), the
core's resident memory, and the sink's p50/p99/max delay. Prints a
Markdown table.
"""
import argparse
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import camera_rig as rig

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
USER, PASSWORD = "bench", "bench password"


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))] if values else 0


class Clients:
    """The viewers and playbacks: one thread each, all ended by `stop`."""

    def __init__(self, port, cookie, segments):
        self.port, self.cookie, self.segments = port, cookie, segments
        self.stopping = threading.Event()
        self.bytes = {}
        self.errors = []
        self.threads = []
        self.lock = threading.Lock()

    def _count(self, name, n):
        with self.lock:
            self.bytes[name] = self.bytes.get(name, 0) + n

    def _live(self, name):
        try:
            c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
            c.request("GET", "/live/cam", headers={"Cookie": self.cookie})
            r = c.getresponse()
            if r.status != 200:
                raise RuntimeError("live %d" % r.status)
            while not self.stopping.is_set():
                chunk = r.read1(65536)
                if not chunk:
                    raise RuntimeError("live stream ended")
                self._count(name, len(chunk))
            c.close()
        except Exception as e:  # noqa: BLE001 - reported with the figures
            self.errors.append("%s: %s" % (name, e))

    def _playback(self, name, first):
        try:
            c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
            i = first
            while not self.stopping.is_set():
                seg = self.segments[i % len(self.segments)]
                due = time.monotonic() + seg["duration_ms"] / 1000
                offset = 0
                while offset < seg["bytes"]:
                    end = min(offset + (1 << 20), seg["bytes"]) - 1
                    c.request("GET", seg["url"], headers={
                        "Cookie": self.cookie, "Range": "bytes=%d-%d" % (offset, end)})
                    r = c.getresponse()
                    body = r.read()
                    if r.status != 206:
                        raise RuntimeError("playback %d" % r.status)
                    offset += len(body)
                    self._count(name, len(body))
                self.stopping.wait(max(0, due - time.monotonic()))
                i += 1
            c.close()
        except Exception as e:  # noqa: BLE001
            self.errors.append("%s: %s" % (name, e))

    def start(self, viewers, playbacks):
        for i in range(viewers):
            self.threads.append(threading.Thread(target=self._live, args=("live%d" % i,)))
        for i in range(playbacks):
            self.threads.append(threading.Thread(target=self._playback, args=("play%d" % i, i)))
        for t in self.threads:
            t.start()

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join(30)


def log_in(port):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request("POST", "/login", body="user=%s&password=%s" % (USER, PASSWORD.replace(" ", "+")),
              headers={"Origin": "http://127.0.0.1:%d" % port,
                       "Content-Type": "application/x-www-form-urlencoded"})
    r = c.getresponse()
    r.read()
    cookie = r.getheader("Set-Cookie", "")
    if r.status != 303 or not cookie:
        raise rig.RunFailed("login answered %d" % r.status)
    return cookie.split(";")[0]


def get_json(port, cookie, path):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request("GET", path, headers={"Cookie": cookie})
    r = c.getresponse()
    return json.loads(r.read())


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=os.path.join(SOURCE, "build"))
    p.add_argument("--seconds", type=int, default=20, help="each window's length")
    p.add_argument("--viewers", type=int, default=10)
    p.add_argument("--playbacks", type=int, default=5)
    p.add_argument("--size", default="1920x1080")
    p.add_argument("--rate", type=int, default=30)
    p.add_argument("--bitrate", default="4M")
    args = p.parse_args()

    build = args.build
    clip = rig.make_clip(os.path.join(build, "bench", "web-clip-%s-%d.mp4" % (args.size, args.rate)),
                         3 * args.seconds + 40, args.size, args.rate, args.bitrate)
    work = tempfile.mkdtemp(prefix="qvweb-bench-")
    bin_dir, root = os.path.join(work, "bin"), os.path.join(work, "recordings")
    for d in (os.path.join(bin_dir, "plugins"), os.path.join(bin_dir, "conf.d"), root,
              os.path.join(work, "home")):
        os.makedirs(d)
    shutil.copy(os.path.join(build, "bin", "qvServer"), bin_dir)
    for m in ("web", "camera", "archive"):
        shutil.copy(os.path.join(build, "bin", "modules", m + ".so"), os.path.join(bin_dir, "plugins"))
    shutil.copy(os.path.join(build, "bench", "web_latency_sink.so"), os.path.join(bin_dir, "plugins"))
    hash_ = subprocess.run(["mkpasswd", "-m", "yescrypt", "--stdin"], input=PASSWORD,
                           capture_output=True, text=True, check=True).stdout.strip()
    sink_file = os.path.join(work, "sink.txt")
    server = core = None
    try:
        server = subprocess.Popen([rig.PYTHON, os.path.join(SOURCE, "tests/recording/rtsp_server.py"),
                                   "/cam=file:" + clip], stdout=subprocess.PIPE, text=True)
        port = int(server.stdout.readline().split()[1])
        conf = os.path.join(bin_dir, "conf.d")
        with open(os.path.join(conf, "web.conf"), "w") as f:
            f.write("listen = 127.0.0.1:0\n[users]\n%s = %s\n" % (USER, hash_))
        with open(os.path.join(conf, "camera.conf"), "w") as f:
            f.write("[cam]\nurl = rtsp://127.0.0.1:%d/cam\n" % port)
        with open(os.path.join(conf, "archive.conf"), "w") as f:
            f.write("root = %s\nsegment_seconds = 4\nkeep_days = 0\nmax_bytes = 0\nmin_free = 0\n" % root)
        core_log = os.path.join(work, "core.log")
        core = subprocess.Popen([os.path.join(bin_dir, "qvServer"), "--debug"], cwd=bin_dir,
                                stdin=subprocess.PIPE, stdout=open(core_log, "w"),
                                stderr=subprocess.STDOUT,
                                env=dict(os.environ, HOME=os.path.join(work, "home"),
                                         QVBENCH_WEB_SINK=sink_file))
        web_port = []

        def serving():
            for line in open(core_log, errors="replace"):
                if "plugin web.so: serving http://127.0.0.1:" in line:
                    web_port.append(int(line.split("127.0.0.1:")[1].split("/")[0]))
                    return True
            return False
        rig.wait_for(serving, 30, "web.so serving")
        cookie = log_in(web_port[0])
        segments = []

        def recorded():
            segments[:] = get_json(web_port[0], cookie, "/api/recordings?camera=cam")["segments"]
            return len(segments) >= 3
        rig.wait_for(recorded, 60, "three segments")

        def window():
            t0, cpu0 = time.time(), rig.process_cpu(core.pid)
            rss = []
            end = time.monotonic() + args.seconds
            while time.monotonic() < end:
                rss.append(rss_kib(core.pid))
                time.sleep(0.5)
            cpu1 = rig.process_cpu(core.pid)
            return dict(t0=t0, t1=time.time(), cpu=rig.cpu_between(cpu0, cpu1), before=cpu0,
                        after=cpu1, rss=max(rss))

        quiet = window()
        clients = Clients(web_port[0], cookie, segments[:3])
        threads_before = set(rig.process_cpu(core.pid))
        clients.start(args.viewers, args.playbacks)
        time.sleep(3)  # every viewer past its first key frame
        busy = window()
        clients.stop()
        connection_cpu = sum(v - busy["before"].get(t, 0) for t, v in busy["after"].items()
                             if t not in threads_before) / 1e9
        core.stdin.close()
        core.wait(60)
        lat = []
        for line in open(sink_file):
            r, d = line.split()
            lat.append((int(r) / 1e6, int(d)))

        def delays(w):
            return [d for r, d in lat if w["t0"] <= r < w["t1"]]
        mbps = sum(clients.bytes.values()) * 8 / args.seconds / 1e6 / (1 + 3 / args.seconds)
        print("| window | core CPU s | % of a processor | RSS MiB | sink frames | sink p50 µs | "
              "sink p99 µs | sink max µs |")
        print("|---|---:|---:|---:|---:|---:|---:|---:|")
        for name, w in (("no clients", quiet),
                        ("%d live + %d playbacks" % (args.viewers, args.playbacks), busy)):
            d = delays(w)
            print("| %s | %.2f | %.1f | %.1f | %d | %d | %d | %d |" % (
                name, w["cpu"], 100 * w["cpu"] / args.seconds, w["rss"] / 1024, len(d),
                percentile(d, 0.5), percentile(d, 0.99), max(d) if d else 0))
        print()
        print("web.so's connection threads (new with the clients): %.2f s of processor time "
              "in the %d s window (%.1f %% of a processor)" %
              (connection_cpu, args.seconds, 100 * connection_cpu / args.seconds))
        print("served to the clients: about %.0f Mbit/s in all; errors: %s" %
              (mbps, clients.errors or "none"))
        return 1 if clients.errors else 0
    finally:
        for child in (core, server):
            if child is not None:
                rig.end_child(child)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
