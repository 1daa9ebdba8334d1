// metrics.so in the real core: its page against the core's own statistics
// of the same moment, the camera and archive figures counted from their
// events (posted here with hostile names, and by the real modules), the
// paths and methods it answers, a listen address it cannot use, and a stop
// while it is being scraped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <qvserver/qvframe.h>
#include <qvserver/qvrecording.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>

#include "tests/metrics/metrics_fixture.h"

namespace qvmet {
namespace {

using qvrec::TempDir;
using qvrec::WaitFor;

// The kernel picks a free port, and Port() finds it in the module's log line.
constexpr const char* ANY_PORT = "listen = 127.0.0.1:0\n";

struct CoreFigures {
  QvBusStatistics bus;
  std::vector<QvModuleStatistics> modules;
  // Compares raw bytes, so any difference in a figure counts as a change. The sizes are compared
  // first, which keeps the second memcmp inside both vectors.
  bool operator==(const CoreFigures& o) const {
    return std::memcmp(&bus, &o.bus, sizeof bus) == 0 && modules.size() == o.modules.size() &&
           std::memcmp(modules.data(), o.modules.data(),
                       modules.size() * sizeof(QvModuleStatistics)) == 0;
  }
};

// What the core's statistics say now, read as a module reads them.
CoreFigures ReadCore() {
  CoreFigures f;
  // The comparison covers every byte of the structure, so bytes that the core does not write must
  // be equal in two reads.
  std::memset(&f.bus, 0, sizeof f.bus);
  f.modules.resize(16);
  for (auto& m : f.modules) QV_PRESET(&m, QvModuleStatistics, 1);
  const QvHostServices* host = QvGetHostServices();
  const int32_t n = host->readStatistics(&f.bus, f.modules.data(), f.modules.size());
  EXPECT_GE(n, 0);
  // The vector is cut from its 16 prepared entries to the number returned. A negative result has
  // failed the expectation above and becomes 0 here, as it would otherwise turn into a huge size.
  f.modules.resize(std::max(n, 0));
  return f;
}

// Formats an ID as the page's id label does: 0x7300 becomes 0x00007300. That takes ten characters
// and the terminator, which fit into the buffer.
std::string Hex(uint32_t id) {
  char text[12];
  std::snprintf(text, sizeof text, "0x%08X", id);
  return text;
}

// Posts events with known outcomes, waits until the accepted ones have arrived, and then compares
// each figure on the page with the core's own.
TEST_F(MetricsTest, PageHoldsTheCoresStatisticsOfTheSameMoment) {
  Start(ANY_PORT);
  const int port = Port();
  ASSERT_GT(port, 0) << Log();
  // Posts the probe's statistics show: 40 accepted, and some refused.
  for (uint32_t i = 0; i < 40; ++i)
    ASSERT_EQ(qvh_post_event(h, PROBE_ID, EVENT_SELECT_7, PROBE_TYPE, &i, sizeof i), POST_ACCEPTED);
  EventRecord unopened;
  QV_PRESET(&unopened, EventRecord, 1);
  unopened.sender = PROBE_ID;
  unopened.flags = EVENT_SELECT_7;
  unopened.type = PROBE_TYPE;
  unopened.streamKey = 0x7777;  // a stream nobody opened
  for (int i = 0; i < 3; ++i) EXPECT_NE(qvh_post(h, &unopened), POST_ACCEPTED);
  // Once the accepted events have been delivered the counters can settle, which the comparison of
  // two reads below depends on.
  ASSERT_TRUE(qvh_wait_received(h, probe, 40, 10000));

  // The page between two reads that agree is that moment's.
  CoreFigures moment;
  Response page;
  ASSERT_TRUE(WaitFor(
      [&] {
        moment = ReadCore();
        page = Fetch(port, "GET", "/metrics");
        // If a figure moved during the scrape the reads differ, and WaitFor repeats the read, the
        // scrape and the second read together.
        return ReadCore() == moment;
      },
      20s));
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  const std::vector<Sample> samples = ParsePage(page.body);

  ASSERT_EQ(moment.modules.size(), 2u);  // metrics.so and the probe
  // The loop below finds modules that the page lacks; the number of distinct names also finds
  // modules that the page shows but the core does not have.
  std::set<std::string> named;
  for (const Sample& s : samples)
    if (s.labels.count("module")) named.insert(s.labels.at("module"));
  EXPECT_EQ(named.size(), moment.modules.size());
  bool probeRefused = false;
  for (const QvModuleStatistics& m : moment.modules) {
    SCOPED_TRACE(m.fileName);
    const Labels l{{"module", m.fileName}, {"id", Hex(m.id)}};
    EXPECT_EQ(Value(samples, "qvserver_module_deliveries_total", l), m.deliveries);
    // The doubles are compared exactly, so the page must print enough digits for a value to read
    // back unchanged.
    EXPECT_EQ(Value(samples, "qvserver_module_call_seconds_total", l), m.callNanoseconds / 1e9);
    EXPECT_EQ(Value(samples, "qvserver_module_longest_call_seconds", l),
              m.longestCallNanoseconds / 1e9);
    EXPECT_EQ(Value(samples, "qvserver_module_calls_over_100ms_total", l), m.callsOver100ms);
    EXPECT_EQ(Value(samples, "qvserver_module_retained_payloads", l), m.retainedPayloads);
    EXPECT_EQ(Value(samples, "qvserver_module_posted_events_total", l), m.postedEvents);
    const char* reasons[] = {"stream_refused", "not_admitted", "lapsed", "throttled", "no_memory"};
    // The names are indexed by refusal kind and must stand in the same order. A further kind needs
    // a further name, or the loop would read past the array.
    for (int k = 0; k < QV_REFUSED_KINDS; ++k) {
      Labels r = l;
      r["reason"] = reasons[k];
      EXPECT_EQ(Value(samples, "qvserver_module_refused_posts_total", r), m.refused[k]);
      if (m.id == PROBE_ID && m.refused[k] > 0) probeRefused = true;
    }
    if (m.id == PROBE_ID) {
      // Refused posts are counted as well: 40 accepted and 3 refused.
      EXPECT_EQ(m.postedEvents, 43u);
    }
  }
  // Makes sure that at least one refusal figure was compared with something other than 0.
  EXPECT_TRUE(probeRefused);
  EXPECT_EQ(Value(samples, "qvserver_modules_loaded"), moment.bus.moduleCount);
  EXPECT_EQ(Value(samples, "qvserver_bus_queued_events"), moment.bus.queuedEvents);
  EXPECT_EQ(Value(samples, "qvserver_bus_queued_events_high_water"), moment.bus.highWaterEvents);
  EXPECT_EQ(Value(samples, "qvserver_bus_queued_bytes"), moment.bus.queuedBytes);
  EXPECT_EQ(Value(samples, "qvserver_bus_live_payloads"), moment.bus.livePayloads);
  EXPECT_EQ(Value(samples, "qvserver_bus_live_payload_bytes"), moment.bus.livePayloadBytes);
}

// ---- Camera and archive figures from their events -----------------------

std::vector<unsigned char> Frame(const std::string& camera, uint32_t codec, uint32_t bytes) {
  // The payload is the header followed by the given number of filler bytes. dataSize states the
  // same number, so the frame passes the module's check until a test shortens it.
  std::vector<unsigned char> payload(sizeof(QvFrameHeader) + bytes, 0x11);
  QvFrameHeader h;
  std::memset(&h, 0, sizeof h);
  h.magic = QV_FRAME_MAGIC;
  h.version = QV_FRAME_VERSION;
  h.headerSize = sizeof h;
  h.codec = codec;
  h.streamIndex = QV_CODEC_IS_AUDIO(codec) ? 1 : 0;
  h.streamCount = 2;
  h.session = 1;
  h.dataSize = bytes;
  // The structure was zeroed and the copy stops one byte short of the field, so the name stays
  // terminated and a longer one is cut.
  std::strncpy(h.camera, camera.c_str(), sizeof h.camera - 1);
  std::memcpy(payload.data(), &h, sizeof h);
  return payload;
}

// Builds a state event that passes the module's check; the time is in seconds and comes back as
// the page's state change timestamp.
QvCameraStateEvent State(const std::string& camera, uint32_t state, int64_t time) {
  QvCameraStateEvent e;
  std::memset(&e, 0, sizeof e);
  e.magic = QV_CAMERA_STATE_MAGIC;
  e.version = QV_RECORDING_VERSION;
  e.size = sizeof e;
  e.state = state;
  e.time = time;
  std::strncpy(e.camera, camera.c_str(), sizeof e.camera - 1);
  return e;
}

std::vector<unsigned char> Segment(const std::string& camera, int64_t startUs, uint64_t bytes,
                                   uint32_t ms, uint32_t frames, uint32_t flags) {
  // The camera's name goes into the path unchanged, so hostile characters reach the module through
  // both fields.
  const std::string path = "/recordings/" + camera + "/segment.mp4";
  QvSegmentEvent e;
  std::memset(&e, 0, sizeof e);
  e.magic = QV_SEGMENT_MAGIC;
  e.version = QV_RECORDING_VERSION;
  e.size = sizeof e;
  // The start is given in microseconds, and whole seconds are cut off from it: 1700000001500000
  // gives 1700000001.
  e.startTime = startUs / 1000000;
  e.startTimeUs = startUs;
  e.bytes = bytes;
  e.durationMs = ms;
  e.frames = frames;
  e.pathLength = path.size();
  e.flags = flags;
  std::strncpy(e.camera, camera.c_str(), sizeof e.camera - 1);
  // The path follows the structure with a terminating zero that pathLength leaves out. For camera
  // demo the path has 28 characters, so 29 bytes follow the structure.
  std::vector<unsigned char> payload(sizeof e + path.size() + 1, 0);
  std::memcpy(payload.data(), &e, sizeof e);
  std::memcpy(payload.data() + sizeof e, path.data(), path.size());
  return payload;
}

// Posts the same events for every camera, so the expected figures are the same under each label,
// and a name that is mixed up or split shows at once.
TEST_F(MetricsTest, CameraAndArchiveFiguresKeepHostileNamesIntact) {
  TempDir root;
  Start(ANY_PORT, "root = " + root.path() + "\n");
  const int port = Port();
  ASSERT_GT(port, 0) << Log();
  // Names as another module might send them, and the labels they must read
  // back as: the page escapes them and repairs what is not UTF-8.
  const struct {
    // Name and label differ only for the byte FF, which is not valid UTF-8 and reads back as the
    // replacement character EF BF BD. The name with the brace would close its label and add a
    // sample of its own if it were not escaped. The literals with FF and BD are split because the
    // b of byte would otherwise be read as another hexadecimal digit.
    std::string name, label;
  } cameras[] = {
      {"front-door", "front-door"},
      {"quote\"d", "quote\"d"},
      {"back\\slash\\", "back\\slash\\"},
      {"line\nfeed", "line\nfeed"},
      {"x\"} 1\nqvserver_evil{a=\"b", "x\"} 1\nqvserver_evil{a=\"b"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"bad\xFF"
       "byte",
       "bad\xEF\xBF\xBD"
       "byte"},
      {std::string(63, 'n'), std::string(63, 'n')},
  };
  // A failed assertion leaves only this lambda: the failure is recorded, but the test goes on with
  // the next post.
  const auto post = [&](uint32_t sender, uint32_t flags, uint32_t type, const void* data,
                        size_t length) {
    ASSERT_EQ(qvh_post_event(h, sender, flags, type, data, static_cast<uint32_t>(length)),
              POST_ACCEPTED);
  };
  const int64_t t0 = 1700000000;
  for (const auto& c : cameras) {
    // The first rise is the first connection and only the second one, after a loss, counts as a
    // reconnect, so 1 is expected. The last event is a rise, so the camera reads as up, with the
    // time t0 + QV_CAMERA_UP.
    for (uint32_t state : {QV_CAMERA_DOWN, QV_CAMERA_UP, QV_CAMERA_DOWN, QV_CAMERA_UP}) {
      const QvCameraStateEvent e = State(c.name, state, t0 + state);
      post(QV_CAMERA_MODULE_ID, QV_RECORDING_SELECT, QV_CAMERA_STATE_TYPE, &e, sizeof e);
    }
    // Three video and two audio frames. The byte figure has no media label and adds both kinds:
    // 600 + 30 = 630.
    for (auto [codec, bytes] : {std::pair{QV_CODEC_H264, 100u},
                                {QV_CODEC_H264, 200u},
                                {QV_CODEC_H264, 300u},
                                {QV_CODEC_AAC, 10u},
                                {QV_CODEC_AAC, 20u}}) {
      const auto f = Frame(c.name, codec, bytes);
      post(QV_CAMERA_MODULE_ID, QV_FRAME_SELECT, QV_FRAME_TYPE, f.data(), f.size());
    }
    // The second segment starts where the first ends, after 1.5 s, and lasts 2.25 s. Together they
    // give 3.75 s, 3000 bytes and 75 frames, and the last end is t0 + 3.75. These fractions are
    // exact in binary, so the checks need no tolerance.
    const auto s1 = Segment(c.name, t0 * 1000000, 1000, 1500, 25, 0);
    const auto s2 = Segment(c.name, t0 * 1000000 + 1500000, 2000, 2250, 50, QV_SEGMENT_CUT_SHORT);
    post(QV_ARCHIVE_MODULE_ID, QV_RECORDING_SELECT, QV_SEGMENT_CLOSED_TYPE, s1.data(), s1.size());
    post(QV_ARCHIVE_MODULE_ID, QV_RECORDING_SELECT, QV_SEGMENT_CLOSED_TYPE, s2.data(), s2.size());
  }
  // Payloads that do not check are counted, not read.
  auto shortFrame = Frame("front-door", QV_CODEC_H264, 100);
  // One byte is missing, so the header announces more data than the payload holds.
  shortFrame.resize(shortFrame.size() - 1);
  post(QV_CAMERA_MODULE_ID, QV_FRAME_SELECT, QV_FRAME_TYPE, shortFrame.data(), shortFrame.size());
  QvCameraStateEvent unterminated = State("front-door", QV_CAMERA_DOWN, t0);
  // Fills the whole field and leaves no terminating zero, so reading the name as a string would
  // run past it.
  std::memset(unterminated.camera, 'x', sizeof unterminated.camera);
  post(QV_CAMERA_MODULE_ID, QV_RECORDING_SELECT, QV_CAMERA_STATE_TYPE, &unterminated,
       sizeof unterminated);
  // The dispatcher delivers in order: once the probe has this, metrics.so
  // has had every event before it.
  uint32_t last = 0;
  post(PROBE_ID, EVENT_SELECT_7, PROBE_TYPE, &last, sizeof last);
  ASSERT_TRUE(WaitFor(
      [&] {
        // The probe also receives the state and segment events, so the closing event is looked for
        // by its type and not by a count.
        for (size_t i = 0, n = qvh_received_count(h, probe); i < n; ++i) {
          qvh_received r;
          if (qvh_received_at(h, probe, i, &r) && r.type == PROBE_TYPE) return true;
        }
        return false;
      },
      10s));

  const Response page = Fetch(port, "GET", "/metrics");
  ASSERT_EQ(page.status, 200);
  const std::vector<Sample> samples = ParsePage(page.body);
  std::set<std::string> labels;
  for (const Sample& s : samples) {
    EXPECT_EQ(s.name.rfind("qvserver", 0), 0u) << s.name;
    // This text appears in a sample's name only if a camera's name broke out of its label.
    EXPECT_EQ(s.name.find("evil"), std::string::npos);
    if (s.labels.count("camera")) labels.insert(s.labels.at("camera"));
  }
  // Equal numbers mean that no two names fell together and that the malformed events created no
  // camera.
  EXPECT_EQ(labels.size(), std::size(cameras));
  for (const auto& c : cameras) {
    SCOPED_TRACE(c.label);
    const Labels l{{"camera", c.label}};
    EXPECT_EQ(
        Value(samples, "qvserver_camera_frames_total", {{"camera", c.label}, {"media", "video"}}),
        3);
    EXPECT_EQ(
        Value(samples, "qvserver_camera_frames_total", {{"camera", c.label}, {"media", "audio"}}),
        2);
    EXPECT_EQ(Value(samples, "qvserver_camera_frame_bytes_total", l), 630);
    EXPECT_EQ(Value(samples, "qvserver_camera_up", l), 1);
    EXPECT_EQ(Value(samples, "qvserver_camera_state_change_timestamp_seconds", l),
              t0 + QV_CAMERA_UP);
    EXPECT_EQ(Value(samples, "qvserver_camera_reconnects_total", l), 1);
    EXPECT_EQ(Value(samples, "qvserver_archive_segments_total", l), 2);
    EXPECT_EQ(Value(samples, "qvserver_archive_segments_cut_short_total", l), 1);
    EXPECT_EQ(Value(samples, "qvserver_archive_written_bytes_total", l), 3000);
    EXPECT_EQ(Value(samples, "qvserver_archive_recorded_frames_total", l), 75);
    EXPECT_EQ(Value(samples, "qvserver_archive_recorded_seconds_total", l), 3.75);
    EXPECT_EQ(Value(samples, "qvserver_archive_last_segment_end_timestamp_seconds", l), t0 + 3.75);
  }
  // These are the shortened frame and the state event without a terminator. Neither changed the
  // figures of front-door, which the loop above has checked.
  EXPECT_EQ(Value(samples, "qvserver_metrics_ignored_events_total", {{"reason", "malformed"}}), 2);
  EXPECT_EQ(
      Value(samples, "qvserver_metrics_ignored_events_total", {{"reason", "too_many_cameras"}}), 0);

  // The archive root's file system, as statvfs sees it now.
  struct statvfs vfs;
  ASSERT_EQ(statvfs(root.path().c_str(), &vfs), 0);
  const double size = static_cast<double>(vfs.f_blocks) * vfs.f_frsize;
  // f_bavail counts the blocks that unprivileged users may still take, in units of f_frsize;
  // f_bfree would include the blocks reserved for root.
  const double free = static_cast<double>(vfs.f_bavail) * vfs.f_frsize;
  EXPECT_EQ(Value(samples, "qvserver_archive_disk_size_bytes", {{"path", root.path()}}), size);
  const auto shown = Value(samples, "qvserver_archive_disk_free_bytes", {{"path", root.path()}});
  ASSERT_TRUE(shown.has_value());
  EXPECT_NEAR(*shown, free, size * 0.05);  // other programs write meanwhile
}

// camera.so and archive.so themselves: metrics.so counts what they post.
TEST_F(MetricsTest, RealCameraAndArchiveAreCounted) {
  TempDir root;
  const std::string conf = std::string(qvh_directory(h)) + "/conf.d";
  mkdir(conf.c_str(), 0755);
  // The camera's configuration has to exist before Start, which writes only those of metrics.so
  // and archive.so before it starts the core.
  qvrec::WriteText(conf + "/camera.conf", "[demo]\nurl = " + qvrec::DemoClip() + "\n");
  // Segments of one second let the two that the test waits for close early.
  Start(ANY_PORT,
        "root = " + root.path() +
            "\nsegment_seconds = 1\nkeep_days = 0\nmax_bytes = 0\nmin_free = 0\n",
        {qvrec::CameraModule(), qvrec::ArchiveModule()});
  const int port = Port();
  ASSERT_GT(port, 0) << Log();
  // Adds up the segment events that the probe has received, from the first one on each call, so
  // two equal results mean that none arrived in between. The array holds count, bytes and frames
  // in this order.
  const auto segments = [&] {
    uint64_t count = 0, bytes = 0, frames = 0;
    for (size_t i = 0, n = qvh_received_count(h, probe); i < n; ++i) {
      qvh_received r;
      if (!qvh_received_at(h, probe, i, &r) || r.type != QV_SEGMENT_CLOSED_TYPE) continue;
      const QvSegmentEvent* e = qv_segment_check(r.data, r.length);
      if (e == nullptr) continue;
      ++count;
      bytes += e->bytes;
      frames += e->frames;
    }
    return std::array<uint64_t, 3>{count, bytes, frames};
  };
  // Waits for a second segment, so that the page has to add figures up and not just repeat one
  // event's.
  ASSERT_TRUE(WaitFor([&] { return segments()[0] >= 2; }, 60s)) << Log();
  std::array<uint64_t, 3> moment;
  Response page;
  ASSERT_TRUE(WaitFor(
      [&] {
        moment = segments();
        page = Fetch(port, "GET", "/metrics");
        // The page is accepted only if no segment event reached the probe during the scrape;
        // otherwise its totals could already include one that moment lacks.
        return segments() == moment;
      },
      20s));
  const std::vector<Sample> samples = ParsePage(page.body);
  const Labels demo{{"camera", "demo"}};
  EXPECT_EQ(Value(samples, "qvserver_camera_up", demo), 1);
  EXPECT_EQ(Value(samples, "qvserver_camera_reconnects_total", demo), 0);
  EXPECT_EQ(Value(samples, "qvserver_archive_segments_total", demo), moment[0]);
  EXPECT_EQ(Value(samples, "qvserver_archive_written_bytes_total", demo), moment[1]);
  EXPECT_EQ(Value(samples, "qvserver_archive_recorded_frames_total", demo), moment[2]);
  const auto video =
      Value(samples, "qvserver_camera_frames_total", {{"camera", "demo"}, {"media", "video"}});
  const auto audio =
      Value(samples, "qvserver_camera_frames_total", {{"camera", "demo"}, {"media", "audio"}});
  // Both values are optional and are dereferenced below, so a missing figure has to end the test
  // here.
  ASSERT_TRUE(video && audio);
  EXPECT_GE(*video, static_cast<double>(moment[2]));  // what was recorded was sent first
  EXPECT_GT(*audio, 0);
  EXPECT_GT(Value(samples, "qvserver_camera_frame_bytes_total", demo).value_or(0), 0);
  EXPECT_TRUE(Value(samples, "qvserver_archive_disk_free_bytes", {{"path", root.path()}}));
}

// ---- HTTP ------------------------------------------------------------

TEST_F(MetricsTest, OnlyGetAndHeadOfMetricsAreServed) {
  // The method is judged before the path: DELETE of / gives 405 although GET of / gives 404. A
  // query after /metrics is ignored, but the path itself must match exactly, so /metrics/ is not
  // found.
  Start(ANY_PORT);
  const int port = Port();
  ASSERT_GT(port, 0) << Log();
  const struct {
    const char* method;
    const char* target;
    int status;
  } cases[] = {
      {"GET", "/metrics", 200},    {"GET", "/metrics?name[]=x", 200},
      {"HEAD", "/metrics", 200},   {"GET", "/", 404},
      {"GET", "/metrics/", 404},   {"GET", "/metricsx", 404},
      {"GET", "/../metrics", 404}, {"HEAD", "/other", 404},
      {"POST", "/metrics", 405},   {"PUT", "/metrics", 405},
      {"DELETE", "/", 405},        {"OPTIONS", "/metrics", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Response r = Fetch(port, c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 405) {
      EXPECT_EQ(r.headers["allow"], "GET, HEAD");
    }
    // HEAD must send no body but still state the length that GET would have. The limit of 1000
    // only shows that a real page was measured.
    if (std::string(c.method) == "HEAD") {
      EXPECT_EQ(r.body, "");
      if (c.status == 200) {
        EXPECT_GT(std::atoi(r.headers["content-length"].c_str()), 1000);
      }
    } else if (c.status == 200) {
      EXPECT_NE(r.body.find("# TYPE qvserver_modules_loaded gauge\n"), std::string::npos);
    }
  }
}

// Close waits for a scrape in progress and leaves nothing listening.
TEST_F(MetricsTest, StopWhileScraped) {
  Start(ANY_PORT);
  const int port = Port();
  ASSERT_GT(port, 0) << Log();
  // Both variables are shared with the scraping thread: it counts its good answers, and the test
  // tells it when to end.
  std::atomic<int> answered{0};
  std::atomic<bool> done{false};
  std::thread scraper([&] {
    while (!done.load())
      if (Fetch(port, "GET", "/metrics").status == 200) ++answered;
  });
  // Twenty answers show that the scraper is in full swing, so Stop is likely to meet a request in
  // progress.
  ASSERT_TRUE(WaitFor([&] { return answered.load() >= 20; }, 20s));
  Stop();
  // Set only after Stop has returned, so the scraper keeps sending requests for the whole of the
  // shutdown.
  done = true;
  scraper.join();
  // Fetch reports status 0 when it gets no answer.
  EXPECT_EQ(Fetch(port, "GET", "/metrics").status, 0);
}

// ---- A listen address it cannot use --------------------------------------

struct BadListen {
  const char* name;
  const char* conf;    // "{busy}" becomes a port that is taken
  const char* reason;  // in the module's log line
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// bytes of the structure.
void PrintTo(const BadListen& param, std::ostream* out) { *out << param.name; }

class MetricsBadListen : public MetricsTest, public ::testing::WithParamInterface<BadListen> {};

TEST_P(MetricsBadListen, IsLoggedAndTheCoreRunsOn) {
  // A port that another socket listens on.
  const int busy = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one for bind, and getsockname then stores its
  // number in address.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(busy, 1), 0);
  socklen_t length = sizeof address;
  getsockname(busy, reinterpret_cast<sockaddr*>(&address), &length);
  std::string conf = GetParam().conf;
  // Only the PortTaken case has the placeholder; the other configurations are used as they stand.
  if (size_t at = conf.find("{busy}"); at != std::string::npos)
    conf.replace(at, 6, std::to_string(ntohs(address.sin_port)));

  // Start asserts that the core itself starts, so a module that cannot listen must not keep it
  // from running.
  Start(conf);
  // One line says what is wrong and what follows from it.
  bool said = false;
  for (size_t i = 0, n = qvh_log_count(h); i < n; ++i) {
    const std::string line = qvh_log_line(h, i);
    // All three parts have to stand in the same line; once such a line is found, later ones cannot
    // reset the result.
    said = said || (line.rfind("plugin metrics.so: ", 0) == 0 &&
                    line.find(GetParam().reason) != std::string::npos &&
                    line.find("; no metrics are served") != std::string::npos);
  }
  EXPECT_TRUE(said) << Log();
  EXPECT_TRUE(LogHas("plugin metrics.so open returned 1")) << Log();
  EXPECT_EQ(Port(), 0);
  uint32_t payload = 7;
  // An event that still reaches the probe shows that the dispatcher works on without the metrics
  // page.
  ASSERT_EQ(qvh_post_event(h, PROBE_ID, EVENT_SELECT_7, PROBE_TYPE, &payload, sizeof payload),
            POST_ACCEPTED);
  EXPECT_TRUE(qvh_wait_received(h, probe, 1, 10000));
  Stop();
  // The socket is kept open until the core has stopped, so the port stays taken for the module's
  // whole life.
  close(busy);
}

// The number after metrics.conf is the line of the faulty key: in HostName a remark comes first,
// so it is 2. The final lambda makes the names part of the test names, which must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Addresses, MetricsBadListen,
    ::testing::Values(
        BadListen{"NoPort", "listen = nonsense\n",
                  "conf.d/metrics.conf:1: key 'listen': 'nonsense' has no port"},
        BadListen{"PortOutOfRange", "listen = 127.0.0.1:70000\n",
                  "'70000' is not a port (0 to 65535)"},
        BadListen{"HostName", "# where\nlisten = localhost:9725\n",
                  "conf.d/metrics.conf:2: key 'listen': 'localhost' is not an IP address"},
        BadListen{"NotThisMachine", "listen = 192.0.2.1:9725\n",
                  "cannot listen on 192.0.2.1:9725 (listen in conf.d/metrics.conf): bind: "
                  "Cannot assign requested address"},
        BadListen{"PortTaken", "listen = 127.0.0.1:{busy}\n", "bind: Address already in use"}),
    [](const ::testing::TestParamInfo<BadListen>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvmet
