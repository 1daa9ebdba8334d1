// The modules against real peers: GStreamer's RTSP server (H.264 and H.265
// from videotestsrc through x264enc / x265enc), MJPEG over HTTP served by
// ffmpeg, the server killed and started again, a full disk. Every recording
// is checked with ffprobe and decoded by ffmpeg.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>

#include "tests/recording/recording_fixture.h"

namespace qvrec {
namespace {

constexpr int FRAMES = 150;  // 6 s at 25 frames/s
constexpr int RATE = 25;

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

std::string Camera(const std::string& name, const std::string& url, const std::string& extra = "") {
  return "[" + name + "]\nurl = " + url + "\n" + extra;
}

bool HasDown(const std::vector<CameraEvent>& events, const std::string& reason) {
  for (const CameraEvent& e : events)
    if (e.state == QV_CAMERA_DOWN && e.reason.find(reason) != std::string::npos) return true;
  return false;
}

struct Codec {
  const char* source;  // rtsp_server.py's word
  const char* probed;  // ffprobe's codec name
  const char* shown;   // the camera's description
};

void PrintTo(const Codec& codec, std::ostream* out) { *out << codec.source; }

class RtspCodec : public RecordingTest, public ::testing::WithParamInterface<Codec> {};

// A camera that serves FRAMES frames and ends: all of them are recorded, in
// segments of two seconds cut at key frames, that add up to what was served.
TEST_P(RtspCodec, RecordsEveryFrameServed) {
  const Codec codec = GetParam();
  RtspServer server({std::string("/cam=") + codec.source + ":" + std::to_string(FRAMES) +
                     ":320x240:" + std::to_string(RATE)},
                    true, 0, work("server.log"));
  ASSERT_TRUE(server.ok()) << ReadText(work("server.log"));
  Start(Camera("cam", server.Url("/cam", "viewer:s3cret")), ArchiveConf(2));
  ASSERT_TRUE(WaitFor([&] { return HasDown(CameraEvents(), "end of stream"); }, 60s)) << Log();
  ASSERT_TRUE(WaitFor([&] { return FramesRecorded() >= FRAMES; }, 30s))
      << FramesRecorded() << " frames recorded\n"
      << Log();
  const int served = server.Served()["/cam"];
  Stop();

  EXPECT_EQ(served, FRAMES);
  EXPECT_EQ(FramesRecorded(), static_cast<uint32_t>(served));
  const std::vector<CameraEvent> events = CameraEvents();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].state, QV_CAMERA_UP);
  EXPECT_EQ(events[0].session, 1u);
  EXPECT_EQ(events[0].url, server.Url("/cam", "viewer:***"));
  EXPECT_NE(events[0].reason.find(std::string(codec.shown) + " 320x240"), std::string::npos)
      << events[0].reason;
  EXPECT_EQ(events[1].state, QV_CAMERA_DOWN);
  EXPECT_EQ(Log().find("s3cret"), std::string::npos) << "a password in the log";

  const std::vector<SegmentEvent> segments = Segments();
  ASSERT_GE(segments.size(), 3u);
  CheckSegments(codec.probed, 320, 240);
  double total = 0;
  for (const SegmentEvent& s : segments) total += ProbeFile(s.path).videoDuration;
  EXPECT_NEAR(total, static_cast<double>(served) / RATE, segments.size() * (1.0 / RATE));
  EXPECT_TRUE(FindFiles(root(), ".part").empty());
}

INSTANTIATE_TEST_SUITE_P(Codecs, RtspCodec,
                         ::testing::Values(Codec{"h264", "h264", "H.264"},
                                           Codec{"h265", "hevc", "H.265"}),
                         [](const auto& info) { return std::string(info.param.source); });

// MJPEG over HTTP, as ffmpeg serves it (multipart JPEG, no timestamps): the
// frames are timed on arrival and recorded as they came.
TEST_F(RecordingTest, RecordsMjpegOverHttp) {
  const int port = FreePort();
  const int frames = 40, rate = 10;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/cam.mjpg";
  Child ffmpeg({"ffmpeg",
                "-nostdin",
                "-v",
                "error",
                "-re",
                "-f",
                "lavfi",
                "-i",
                "testsrc2=size=320x240:rate=" + std::to_string(rate),
                "-frames:v",
                std::to_string(frames),
                "-c:v",
                "mjpeg",
                "-q:v",
                "5",
                "-f",
                "mpjpeg",
                "-listen",
                "1",
                url},
               work("ffmpeg.log"));
  Start(Camera("door", url), ArchiveConf(2));
  // The camera may try before ffmpeg listens: then it is down first.
  auto up = [&] {
    for (const CameraEvent& e : CameraEvents())
      if (e.state == QV_CAMERA_UP) return e;
    return CameraEvent{};
  };
  ASSERT_TRUE(WaitFor([&] { return up().state == QV_CAMERA_UP; }, 30s)) << Log();
  ffmpeg.Wait(30s);
  ASSERT_TRUE(WaitFor([&] { return CameraEvents().back().state == QV_CAMERA_DOWN; }, 30s)) << Log();
  ASSERT_TRUE(WaitFor([&] { return FramesRecorded() >= frames - 1; }, 30s))
      << FramesRecorded() << " frames recorded\n"
      << Log();
  Stop();
  EXPECT_EQ(up().reason, "MJPEG 320x240");  // no frame rate: the frames are timed on arrival
  // ffmpeg may close the connection inside its last part.
  EXPECT_GE(FramesRecorded(), static_cast<uint32_t>(frames - 1));
  EXPECT_LE(FramesRecorded(), static_cast<uint32_t>(frames));
  CheckSegments("mjpeg", 320, 240);
}

// The other ways a camera sends, each from a real server: RTSP with the
// media over UDP (a server that refuses TCP), MPEG-TS over HTTP and RTMP
// served by ffmpeg, and HLS made by ffmpeg and served by Python's
// http.server. Each serves 3 s of H.264 (with AAC where the format carries
// it) to one client: every frame is recorded, and the segments add up.
struct Source {
  const char* name;
  bool audio;  // AAC served beside the video
};

void PrintTo(const Source& source, std::ostream* out) { *out << source.name; }

class SourceKind : public RecordingTest, public ::testing::WithParamInterface<Source> {};

TEST_P(SourceKind, RecordsEveryFrameServed) {
  const Source source = GetParam();
  const std::string kind = source.name;
#if defined(__SANITIZE_THREAD__)
  // UDP does not deliver for sure, and under TSan the camera reads so slowly
  // that what it loses is no longer a few packets now and then. The normal
  // and ASan builds run it.
  if (kind == "rtsp_udp") GTEST_SKIP() << "RTSP over UDP is not checked under TSan";
#endif
  constexpr int frames = 75;  // 3 s at 25 frames/s
  const std::vector<std::string> encode = {
      "-f",   "lavfi",   "-i",       "testsrc2=size=320x240:rate=25:duration=3",
      "-f",   "lavfi",   "-i",       "sine=frequency=440:sample_rate=48000:duration=3",
      "-c:v", "libx264", "-preset",  "ultrafast",
      "-g",   "25",      "-pix_fmt", "yuv420p",
      "-c:a", "aac"};
  auto ffmpeg = [&](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.begin(), {"ffmpeg", "-nostdin", "-v", "error"});
    head.insert(head.end(), encode.begin(), encode.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const int port = FreePort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  std::unique_ptr<RtspServer> rtsp;
  std::unique_ptr<Child> peer;
  std::string camera;
  if (kind == "rtsp_udp") {
    rtsp = std::make_unique<RtspServer>(std::vector<std::string>{"/cam=h264:75:320x240:25"}, true,
                                        0, work("server.log"), true);
    ASSERT_TRUE(rtsp->ok()) << ReadText(work("server.log"));
    camera = Camera("cam", rtsp->Url("/cam"), "transport = udp\n");
  } else if (kind == "mpegts_http") {
    const std::string url = "http://" + address + "/cam.ts";
    peer = std::make_unique<Child>(ffmpeg({"-re"}, {"-f", "mpegts", "-listen", "1", url}),
                                   work("peer.log"));
    camera = Camera("cam", url);
  } else if (kind == "rtmp") {
    const std::string url = "rtmp://" + address + "/live/cam";
    peer = std::make_unique<Child>(ffmpeg({"-re"}, {"-f", "flv", "-listen", "1", url}),
                                   work("peer.log"));
    camera = Camera("cam", url);
  } else {
    const std::string hls = work("hls");
    std::filesystem::create_directories(hls);
    const Ran made = qvrec::Run(ffmpeg(
        {}, {"-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod", hls + "/cam.m3u8"}));
    ASSERT_EQ(made.status, 0) << made.output;
    peer = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1",
                                 "--directory", hls, std::to_string(port)},
        work("peer.log"));
    camera = Camera("cam", "http://" + address + "/cam.m3u8");
  }
  Start(camera, ArchiveConf(1));
  // The camera may try before its server listens: then it is down first.
  auto ended = [&] {
    bool up = false;
    for (const CameraEvent& e : CameraEvents()) {
      if (e.state == QV_CAMERA_UP) up = true;
      if (e.state == QV_CAMERA_DOWN && up) return true;
    }
    return false;
  };
  ASSERT_TRUE(WaitFor(ended, 60s)) << Log() << ReadText(work("peer.log"));
  // One client only: the next attempt finds nobody.
  if (peer != nullptr && kind == "hls") peer->Signal(SIGKILL);
  // UDP does not deliver for sure: on a loaded machine a packet is lost now
  // and then (its frame damaged, or gone), and the last packets may still
  // wait in FFmpeg's reorder queue when the server's BYE ends the stream. A
  // tenth of the frames may go; every frame that came is recorded as it came.
  const bool lossy = kind == "rtsp_udp";
  const int lossAllowed = lossy ? frames / 10 : 0;
  ASSERT_TRUE(
      WaitFor([&] { return FramesRecorded() >= static_cast<uint32_t>(frames - lossAllowed); }, 30s))
      << FramesRecorded() << " frames recorded\n"
      << Log();
  const int served = rtsp != nullptr ? rtsp->Served()["/cam"] : frames;
  Stop();

  EXPECT_EQ(served, frames);
  EXPECT_GE(FramesRecorded(), static_cast<uint32_t>(served - lossAllowed));
  EXPECT_LE(FramesRecorded(), static_cast<uint32_t>(served));
  CheckSegments("h264", 320, 240, lossy);
  double total = 0;
  const std::vector<SegmentEvent> segments = Segments();
  ASSERT_FALSE(segments.empty());
  for (const SegmentEvent& seg : segments) {
    const Probed probed = ProbeFile(seg.path);
    total += probed.videoDuration;
    if (source.audio) {
      EXPECT_EQ(probed.audioCodec, "aac") << seg.path;
    }
  }
  EXPECT_NEAR(total, static_cast<double>(served) / 25,
              (static_cast<double>(segments.size()) + lossAllowed) / 25);
}

INSTANTIATE_TEST_SUITE_P(Sources, SourceKind,
                         ::testing::Values(Source{"rtsp_udp", false}, Source{"mpegts_http", true},
                                           Source{"rtmp", true}, Source{"hls", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The camera's server dies and comes back on the same port: the camera
// reconnects within its back-off, recording goes on in a new session, and
// the bus hears exactly one "camera down" and one "camera up" about it.
TEST_F(RecordingTest, ReconnectsWhenTheServerComesBack) {
  auto server = std::make_unique<RtspServer>(std::vector<std::string>{"/cam=h264:0:320x240:25"},
                                             false, 0, work("server.log"));
  ASSERT_TRUE(server->ok());
  const int port = server->port();
  Start(Camera("cam", server->Url("/cam"), "timeout = 3\n"), ArchiveConf(1));
  auto segmentsOf = [&](uint32_t session) {
    int n = 0;
    for (const SegmentEvent& s : Segments()) n += s.session == session;
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return segmentsOf(1) >= 1; }, 30s)) << Log();
  server->Kill();
  ASSERT_TRUE(WaitFor([&] { return CameraEvents().size() >= 2; }, 20s)) << Log();
  server = std::make_unique<RtspServer>(std::vector<std::string>{"/cam=h264:0:320x240:25"}, false,
                                        port, work("server2.log"));
  ASSERT_TRUE(server->ok()) << ReadText(work("server2.log"));
  const auto restarted = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor([&] { return CameraEvents().size() >= 3; }, 40s)) << Log();
  // Attempts follow each other after at most 1.2, 2.4, 4.8 ... s: the first
  // one after the restart comes within the longest wait so far.
  EXPECT_LT(std::chrono::steady_clock::now() - restarted, 10s);
  ASSERT_TRUE(WaitFor([&] { return segmentsOf(2) >= 1; }, 30s)) << Log();
  Stop();

  const std::vector<CameraEvent> events = CameraEvents();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].state, QV_CAMERA_UP);
  EXPECT_EQ(events[1].state, QV_CAMERA_DOWN);
  EXPECT_EQ(events[1].session, 1u);
  EXPECT_EQ(events[2].state, QV_CAMERA_UP);
  EXPECT_EQ(events[2].session, 2u);
  CheckSegments("h264", 320, 240);
}

// A server that keeps the connection open but sends nothing (stopped with
// SIGSTOP): the camera counts the stream lost after its timeout, not
// before, and comes back once the server sends again.
TEST_F(RecordingTest, ASilentStreamIsLostAfterItsTimeout) {
  RtspServer server({"/cam=h264:0:320x240:25"}, false, 0, work("server.log"));
  ASSERT_TRUE(server.ok());
  Start(Camera("cam", server.Url("/cam"), "timeout = 2\n"), ArchiveConf(1));
  ASSERT_TRUE(WaitFor([&] { return CameraEvents().size() == 1; }, 30s)) << Log();
  ASSERT_EQ(CameraEvents()[0].state, QV_CAMERA_UP);
  server.Signal(SIGSTOP);
  const auto silent = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor([&] { return CameraEvents().size() >= 2; }, 30s)) << Log();
  const auto lost = std::chrono::steady_clock::now() - silent;
  server.Signal(SIGCONT);
  ASSERT_TRUE(WaitFor([&] { return CameraEvents().size() >= 3; }, 60s)) << Log();
  Stop();
  const std::vector<CameraEvent> events = CameraEvents();
  EXPECT_EQ(events[1].state, QV_CAMERA_DOWN);
  EXPECT_EQ(events[1].reason, "no data for 2 s");
  EXPECT_GE(lost, 1900ms);  // frames already in flight may arrive first, never fewer seconds
  EXPECT_EQ(events[2].state, QV_CAMERA_UP);
}

// A disk that fills up: recording stops with one log line, nothing crashes,
// and it goes on once there is room again.
TEST_F(RecordingTest, SurvivesAFullDisk) {
  const std::string mounted = MountSmallTmpfs(root(), 4u << 20);
  if (!mounted.empty()) {
    if (const char* ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true")
      FAIL() << "no small file system for the test: " << mounted;
    GTEST_SKIP() << "no small file system for the test: " << mounted;
  }
  setenv("QV_LOG", "archive.so:debug", 1);  // its retries are debug lines
  Start(Camera("demo", DemoClip()), ArchiveConf(1));
  ASSERT_TRUE(WaitFor([&] { return Segments().size() >= 2; }, 30s)) << Log();
  // Fill what is left.
  const std::string filler = root() + "/filler";
  {
    std::ofstream out(filler, std::ios::binary);
    std::string block(64 << 10, 'x');
    while (out.write(block.data(), block.size())) {
    }
  }
  const size_t before = Segments().size();
  ASSERT_TRUE(WaitFor([&] { return LogCount("No space left on device") >= 1; }, 20s)) << Log();
  // Several retries while the disk stays full: still the one line.
  ASSERT_TRUE(WaitFor([&] { return LogCount("another attempt failed") >= 2; }, 30s)) << Log();
  EXPECT_EQ(LogCount("No space left on device"), 1) << Log();
  const size_t during = Segments().size();
  unlink(filler.c_str());
  ASSERT_TRUE(WaitFor([&] { return Segments().size() >= during + 2; }, 30s)) << Log();
  Stop();
  EXPECT_EQ(LogCount("recording again"), 1) << Log();
  EXPECT_GE(during, before);
  CheckSegments("h264", 640, 360);
}

// Retention through the module: segments older than keep_days go at once,
// and while the archive is over max_bytes the oldest go first.
TEST_F(RecordingTest, RetentionDeletesTheOldestFirst) {
  // Seeds: ten days old (past keep_days), then one a day for four days.
  const int64_t now = time(nullptr);
  std::vector<std::string> seeds;
  for (int64_t daysAgo : {10, 4, 3, 2, 1}) {
    const int64_t t = now - daysAgo * 86400;
    char day[16], stamp[32];
    struct tm utc;
    time_t tt = static_cast<time_t>(t);
    gmtime_r(&tt, &utc);
    std::strftime(day, sizeof day, "%Y-%m-%d", &utc);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
    const std::string dir = root() + "/old/" + day;
    std::filesystem::create_directories(dir);
    seeds.push_back(dir + "/old-" + stamp + ".mp4");
    WriteText(seeds.back(), std::string(400 << 10, 'x'));
  }
  const std::string other = root() + "/old/notes.txt";  // not a segment: never deleted
  WriteText(other, "keep me");
  Start(Camera("demo", DemoClip()),
        ArchiveConf(1, "keep_days = 7\nmax_bytes = 1100K\nmin_free = 0\n"));
  auto exists = [](const std::string& p) { return access(p.c_str(), F_OK) == 0; };
  // The first pass: the ten-day seed for its age; then 1600 KiB of seeds
  // are over 1100 KiB, so the two oldest go.
  ASSERT_TRUE(WaitFor([&] { return !exists(seeds[0]) && !exists(seeds[2]); }, 30s)) << Log();
  EXPECT_FALSE(exists(seeds[1]));
  EXPECT_TRUE(exists(seeds[3]));
  EXPECT_TRUE(exists(seeds[4]));
  // Recording adds up: the last two seeds go too, the older one first.
  std::vector<std::string> order;
  ASSERT_TRUE(WaitFor(
      [&] {
        for (size_t i : {3u, 4u})
          if (!exists(seeds[i]) && std::find(order.begin(), order.end(), seeds[i]) == order.end())
            order.push_back(seeds[i]);
        return order.size() == 2;
      },
      90s))
      << Log();
  EXPECT_EQ(order, (std::vector<std::string>{seeds[3], seeds[4]}));
  Stop();
  EXPECT_TRUE(exists(other));
  EXPECT_NE(Log().find("older than keep_days"), std::string::npos) << Log();
  EXPECT_NE(Log().find("over max_bytes"), std::string::npos) << Log();
}

// A configuration error: the module says where and does not open; the core
// and the other module run on.
TEST_F(RecordingTest, RefusesAWrongConfiguration) {
  Start("[cam]\nurl = rtsp://127.0.0.1:1/x\ntransport = sctp\ncolour = red\n", ArchiveConf(1));
  ASSERT_TRUE(WaitFor([&] { return LogCount("no camera is started") == 1; }, 10s)) << Log();
  EXPECT_NE(Log().find("conf.d/camera.conf:3: key 'transport': 'sctp' is neither tcp nor udp"),
            std::string::npos)
      << Log();
  Stop();
  EXPECT_TRUE(CameraEvents().empty());
}

}  // namespace
}  // namespace qvrec
