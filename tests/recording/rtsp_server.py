#!/usr/bin/python3
"""A real RTSP server for the recording tests and the camera benchmark:
GStreamer's RTSP server from Debian (gir1.2-gst-rtsp-server-1.0), on
loopback. Run by Debian's /usr/bin/python3, which has python3-gi.

    rtsp_server.py [--port N] [--once] [--udp] MOUNT=SOURCE ...

SOURCE is one of
    h264:FRAMES:WxH:RATE   videotestsrc through x264enc, FRAMES frames
    h265:FRAMES:WxH:RATE   the same through x265enc (0 frames: endless)
    file:PATH              a pre-encoded H.264 MP4, served as it is (no encoding)
With --once every mount plays for one client only; later requests get
404 Not Found, so a camera that reconnects gets nothing more. With --udp
the media go over UDP only: a client that asks for TCP is refused.

Prints "ready PORT" when it listens, and "served MOUNT FRAMES" for every
client's stream when it ends (end of stream, client gone, or SIGTERM).
"""
import argparse
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402


def launch_line(source):
    kind, _, rest = source.partition(":")
    if kind == "file":
        return ("( filesrc location=%s ! qtdemux ! h264parse ! "
                "rtph264pay name=pay0 pt=96 config-interval=-1 )" % rest)
    frames, size, rate = rest.split(":")
    width, height = size.split("x")
    live = "is-live=true" if frames == "0" else "num-buffers=%s" % frames
    raw = ("videotestsrc %s ! video/x-raw,width=%s,height=%s,framerate=%s/1" %
           (live, width, height, rate))
    if kind == "h264":
        # SPS and PPS before every key frame, each in an RTP packet of its own,
        # as many cameras send them.
        return ("( %s ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=%s ! "
                "video/x-h264,profile=baseline ! rtph264pay name=pay0 pt=96 config-interval=-1 )"
                % (raw, rate))
    if kind == "h265":
        return ("( %s ! x265enc tune=zerolatency speed-preset=ultrafast key-int-max=%s ! "
                "video/x-h265,profile=main ! rtph265pay name=pay0 pt=96 config-interval=-1 )"
                % (raw, rate))
    raise SystemExit("unknown source " + source)


class Counter:
    """Counts the access units that reach one client's payloader."""

    def __init__(self, mount):
        self.mount = mount
        self.frames = 0
        self.reported = False

    def probe(self, pad, info):
        self.frames += 1
        return Gst.PadProbeReturn.OK

    def state(self, media, state):
        # The stream has ended once its pipeline is torn down.
        if state == Gst.State.NULL:
            self.report()

    def report(self):
        if not self.reported:
            self.reported = True
            print("served %s %d" % (self.mount, self.frames), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--once", action="store_true")
    parser.add_argument("--udp", action="store_true")
    parser.add_argument("mounts", nargs="+")
    args = parser.parse_args()

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(args.port))
    mounts = server.get_mount_points()
    counters = []

    def configure(factory, media, mount):
        counter = Counter(mount)
        counters.append(counter)
        pay = media.get_element().get_by_name("pay0")
        pay.get_static_pad("sink").add_probe(Gst.PadProbeType.BUFFER, counter.probe)
        media.connect("new-state", counter.state)
        if args.once:
            # Once this client's stream has ended, the mount is gone.
            media.connect("new-state", lambda m, state: state == Gst.State.NULL and
                          mounts.remove_factory(mount))

    for mount_arg in args.mounts:
        mount, _, source = mount_arg.partition("=")
        factory = GstRtspServer.RTSPMediaFactory()
        factory.set_launch(launch_line(source))
        factory.set_shared(False)
        if args.udp:
            factory.set_protocols(GstRtsp.RTSPLowerTrans.UDP)
        # The stream ends when the clip does, and the client is told so.
        factory.set_eos_shutdown(True)
        factory.connect("media-configure", configure, mount)
        mounts.add_factory(mount, factory)

    if server.attach(None) == 0:
        raise SystemExit("cannot listen")
    loop = GLib.MainLoop()

    def stop(*unused):
        for counter in counters:
            counter.report()
        loop.quit()

    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, stop)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGINT, stop)
    print("ready %d" % server.get_bound_port(), flush=True)
    loop.run()


if __name__ == "__main__":
    sys.exit(main())
