#!/usr/bin/python3
"""The console in a real browser: Debian's headless Chromium driven by
python3-selenium against the real core (the qvServer binary) with web.so,
camera.so pulling from the test RTSP server and archive.so recording.

    browser_test.py --server BIN --plugins WEB CAMERA ARCHIVE
                    --rtsp-server SCRIPT --artifacts DIR

Checks, in this order on one core: the login form; the overview shows the
camera up; a recorded segment plays in the page's <video> at the camera's
width and playback goes on into the next segment; the live view plays and
the delay it shows (camera module to screen) stays under 2 s; with the
camera's server killed the overview shows the camera down within the
camera module's timeout. Screenshots of the three pages go to DIR.

Every wait is on a condition with a generous bound. Prints one closing
line, "N passed, N failed".
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

USER = "alice"
PASSWORD = "correct horse"
WIDTH, HEIGHT, RATE = 640, 360, 25
CAMERA_TIMEOUT = 4          # camera.conf's timeout for the stopped server
MAX_LIVE_DELAY_MS = 2000


def wait_for(what, condition, bound):
    """Polls `condition` until it returns a true value or `bound` seconds pass."""
    deadline = time.monotonic() + bound
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %d s: %s" % (bound, what))
        time.sleep(0.1)


def yescrypt(password):
    done = subprocess.run(["mkpasswd", "-m", "yescrypt", "--stdin"], input=password,
                          capture_output=True, text=True, check=True)
    return done.stdout.strip()


class Peers:
    """The RTSP server and the core, each a child process with its own log."""

    def __init__(self, args, work):
        self.work = work
        self.args = args
        self.rtsp = None
        self.core = None
        self.port = 0

    def start_rtsp(self):
        log = open(os.path.join(self.work, "rtsp.log"), "w")
        self.rtsp = subprocess.Popen(
            ["/usr/bin/python3", self.args.rtsp_server,
             "/cam=h264:0:%dx%d:%d" % (WIDTH, HEIGHT, RATE)],
            stdout=subprocess.PIPE, stderr=log, text=True)
        line = self.rtsp.stdout.readline()
        match = re.match(r"ready (\d+)", line)
        if not match:
            raise AssertionError("the RTSP server did not start: " + line)
        return int(match.group(1))

    def start_core(self, rtsp_port):
        bin_dir = os.path.join(self.work, "bin")
        plugins = os.path.join(bin_dir, "plugins")
        conf = os.path.join(bin_dir, "conf.d")
        root = os.path.join(self.work, "recordings")
        for d in (plugins, conf, root, os.path.join(self.work, "home")):
            os.makedirs(d, exist_ok=True)
        shutil.copy(self.args.server, os.path.join(bin_dir, "qvServer"))
        for module in self.args.plugins:
            shutil.copy(module, plugins)
        with open(os.path.join(conf, "web.conf"), "w") as f:
            f.write("listen = 127.0.0.1:0\n[users]\n%s = %s\n" % (USER, yescrypt(PASSWORD)))
        with open(os.path.join(conf, "camera.conf"), "w") as f:
            f.write("[cam]\nurl = rtsp://127.0.0.1:%d/cam\ntimeout = %d\n"
                    % (rtsp_port, CAMERA_TIMEOUT))
        with open(os.path.join(conf, "archive.conf"), "w") as f:
            f.write("root = %s\nsegment_seconds = 2\nkeep_days = 0\nmax_bytes = 0\nmin_free = 0\n"
                    % root)
        self.core_log = os.path.join(self.work, "core.log")
        env = dict(os.environ, HOME=os.path.join(self.work, "home"))
        self.core = subprocess.Popen([os.path.join(bin_dir, "qvServer"), "--debug"], cwd=bin_dir,
                                     stdin=subprocess.PIPE, stdout=open(self.core_log, "w"),
                                     stderr=subprocess.STDOUT, env=env)

        def serving():
            match = re.search(r"plugin web\.so: serving http://127\.0\.0\.1:(\d+)/", self.log())
            return int(match.group(1)) if match else 0
        self.port = wait_for("web.so serving", serving, 60)

    def log(self):
        with open(self.core_log, errors="replace") as f:
            return f.read()

    def stop(self):
        status = None
        if self.rtsp and self.rtsp.poll() is None:
            self.rtsp.kill()
            self.rtsp.wait()
        if self.core and self.core.poll() is None:
            self.core.stdin.close()  # the core in the foreground stops at the end of its input
            try:
                status = self.core.wait(60)
            except subprocess.TimeoutExpired:
                self.core.kill()
                self.core.wait()
        return status


def browser(work):
    options = webdriver.ChromeOptions()
    for flag in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                 "--autoplay-policy=no-user-gesture-required", "--window-size=1280,900",
                 "--user-data-dir=" + os.path.join(work, "chromium")):
        options.add_argument(flag)
    options.binary_location = "/usr/bin/chromium"
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


class Checks:
    def __init__(self, driver, peers, artifacts):
        self.d = driver
        self.peers = peers
        self.artifacts = artifacts
        self.base = "http://127.0.0.1:%d" % peers.port

    def js(self, script, *args):
        return self.d.execute_script(script, *args)

    def text(self, element_id):
        """An element's text, or None while the page has none (one script: no stale handles)."""
        return self.js("const e = document.getElementById(arguments[0]);"
                       "return e ? e.textContent : null;", element_id)

    def shot(self, name):
        self.d.save_screenshot(os.path.join(self.artifacts, name))

    def camera_state(self):
        # In one script: the page rebuilds the table every 5 s, which would
        # leave element handles stale between two calls.
        return self.js("return Array.from(document.querySelectorAll("
                       "'#cameras tbody tr:first-child td')).slice(0, 2).map(c => c.textContent);")

    def log_in_and_overview(self):
        self.d.get(self.base + "/")
        self.d.find_element(By.NAME, "user").send_keys(USER)
        self.d.find_element(By.NAME, "password").send_keys(PASSWORD)
        self.d.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        wait_for("the user's name in the header",
                 lambda: self.text("user") == USER, 30)
        # The overview refreshes every 5 s; reload until the camera is up.
        def up():
            if self.camera_state() == ["cam", "up"]:
                return True
            self.d.refresh()
            return False
        wait_for("the camera up on the overview", up, 60)
        wait_for("the archive's figures", lambda: "segments today" in
                 self.text("archive"), 30)
        self.shot("overview.png")

    def recording_plays(self):
        # Three closed segments: one to play and one to go on into.
        root = os.path.join(self.peers.work, "recordings")
        wait_for("three closed segments", lambda: sum(
            f.endswith(".mp4") for _, _, fs in os.walk(root) for f in fs) >= 3, 60)
        self.d.get(self.base + "/#recordings")
        wait_for("the day's segments listed", lambda: self.js(
            "return document.querySelectorAll('#segments tbody tr a').length >= 3;"), 30)
        self.js("document.querySelector('#segments tbody tr a').click();")
        wait_for("the segment playing", lambda: self.js(
            "const v = document.getElementById('player');"
            "return v.currentTime > 0.5 && v.videoWidth > 0;"), 30)
        width = self.js("return document.getElementById('player').videoWidth;")
        assert width == WIDTH, "videoWidth %s, the camera's is %d" % (width, WIDTH)
        self.shot("recording.png")
        first = self.text("now-playing")
        wait_for("playback on into the next segment", lambda: self.js(
            "const v = document.getElementById('player');"
            "return v.currentTime > 0.2 && !v.paused;") and
            self.text("now-playing") != first, 30)

    def live_plays(self):
        self.d.get(self.base + "/#live")
        wait_for("the live video playing", lambda: self.js(
            "const v = document.getElementById('live-video');"
            "return v.currentTime > 1 && v.videoWidth > 0;"), 30)
        assert self.js("return document.getElementById('live-video').videoWidth;") == WIDTH
        # The page's own figure, from the camera module's arrival time of the
        # shown frame against the page's clock; sampled over a few seconds.
        delays = []

        def sampled():
            value = self.js("return document.getElementById('live-delay').dataset.delayMs;")
            if value is not None and (not delays or delays[-1][0] != value):
                delays.append((value, time.monotonic()))
            return len(delays) >= 20
        wait_for("20 delay readings", sampled, 30)
        figures = sorted(float(v) for v, _ in delays)
        print("live delay camera module to screen: median %.0f ms, max %.0f ms over %d readings"
              % (figures[len(figures) // 2], figures[-1], len(figures)))
        assert figures[0] > -50, "a frame shown before it came: %s" % figures
        assert figures[-1] < MAX_LIVE_DELAY_MS, "live delay %s ms" % figures
        self.shot("live.png")

    def camera_down(self):
        self.d.get(self.base + "/#overview")
        wait_for("the camera up", lambda: self.camera_state() == ["cam", "up"], 30)
        self.peers.rtsp.send_signal(signal.SIGKILL)
        self.peers.rtsp.wait()
        stopped = time.monotonic()
        # The page refreshes itself every 5 s: no reload here.
        wait_for("the camera down on the overview",
                 lambda: self.camera_state() == ["cam", "down"], CAMERA_TIMEOUT + 5 + 10)
        took = time.monotonic() - stopped
        print("overview showed the camera down %.1f s after its server stopped" % took)
        assert took < CAMERA_TIMEOUT + 5 + 1, "down after %.1f s" % took
        self.shot("overview-down.png")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--plugins", nargs=3, required=True)
    parser.add_argument("--rtsp-server", required=True)
    parser.add_argument("--artifacts", required=True)
    args = parser.parse_args()
    os.makedirs(args.artifacts, exist_ok=True)

    passed = failed = 0
    work = tempfile.mkdtemp(prefix="qvweb-browser-")
    peers = Peers(args, work)
    driver = None
    try:
        peers.start_core(peers.start_rtsp())
        driver = browser(work)
        checks = Checks(driver, peers, args.artifacts)
        # Each check needs the one before it (a session, a recording, a live camera).
        for check in (checks.log_in_and_overview, checks.recording_plays, checks.live_plays,
                      checks.camera_down):
            name = check.__name__
            started = time.monotonic()
            try:
                check()
                passed += 1
                print("ok %s (%.1f s)" % (name, time.monotonic() - started), flush=True)
            except Exception:  # noqa: BLE001 - reported, then the rest is skipped
                failed += 1
                print("FAILED %s" % name, flush=True)
                traceback.print_exc()
                shot = os.path.join(args.artifacts, "failed-%s.png" % name)
                driver.save_screenshot(shot)
                for entry in driver.get_log("browser"):
                    print("browser:", entry.get("message"))
                break
    except Exception:  # noqa: BLE001 - the peers or the browser did not start
        failed += 1
        traceback.print_exc()
    finally:
        if driver is not None:
            driver.quit()
        status = peers.stop()
        if status not in (0, None):  # a sanitizer's report ends the core with another status
            print("the core exited with %s" % status)
            failed += 1
        if failed and peers.core:
            print("---- core log ----\n" + peers.log())
        shutil.rmtree(work, ignore_errors=True)
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
