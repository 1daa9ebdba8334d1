// qvbench_mqtt: what mqtt.so costs the bus. 64 cameras, each closing a
// segment and changing state every round (a burst of 128 events), a round
// every 100 ms, statistics every second, against a mosquitto broker on
// loopback: healthy, and stopped with SIGSTOP (it keeps its connection and
// reads nothing). A sink module measures post-to-delivery latency of the
// segment events; a run without mqtt.so is the reference.
//
//   qvbench_mqtt [--rounds=N]     (default 50; prints a Markdown table)
#include <dirent.h>
#include <dlfcn.h>
#include <qvserver/qvharness.h>
#include <qvserver/qvrecording.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/mqtt/peers.h"

namespace {

using namespace std::chrono_literals;
// Sets the load and the spacing: a round posts two events per camera, 128 in all, and at 100 ms a
// round the cameras start about 1.56 ms apart.
constexpr int CAMERAS = 64;

// Whole microseconds, with the remainder dropped: 12 s and 345678 ns give 12000345. The sink
// subtracts this from its own CLOCK_MONOTONIC reading, so clock and unit must stay the same on
// both sides.
int64_t MonotonicUs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// User and system time of the thread named `name`, in milliseconds.
double ThreadCpuMs(const char* name) {
  // Adds up every thread that carries the name; the result is 0 when none does or when the task
  // directory cannot be opened.
  double ms = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  // The kernel counts in clock ticks. At 100 ticks per second one tick is 10 ms, so the figure
  // then moves in steps of 10.
  const double tick = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  while (dirent* d = readdir(tasks)) {
    if (d->d_name[0] == '.') continue;
    std::string dir = std::string("/proc/self/task/") + d->d_name;
    std::string comm;
    std::getline(std::ifstream(dir + "/comm"), comm);
    if (comm != name) continue;
    std::string stat;
    std::getline(std::ifstream(dir + "/stat"), stat);
    // The thread name stands in parentheses and may itself hold spaces or brackets, so splitting
    // starts after the last ")". The first word read is then field 3, which is why the loop starts
    // at 3 and finds user time at 14 and system time at 15.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
      if (i == 14) utime = std::stoull(f);
      if (i == 15) stime = std::stoull(f);
    }
    ms += static_cast<double>(utime + stime) * tick;
  }
  closedir(tasks);
  return ms;
}

// One round: every camera's state and segment, spread evenly over `period`.
void PostRound(qvh_harness* h, int round, std::chrono::steady_clock::time_point start,
               std::chrono::microseconds period) {
  for (int c = 0; c < CAMERAS; ++c) {
    // Multiplying before dividing keeps the rounding below one microsecond: in a 100 ms period
    // camera 32 is due at 50 ms. A time already past returns at once, so a late round catches up
    // instead of shifting.
    std::this_thread::sleep_until(start + period * c / CAMERAS);  // pacing
    QvCameraStateEvent s;
    std::memset(&s, 0, sizeof s);
    s.magic = QV_CAMERA_STATE_MAGIC;
    s.version = QV_RECORDING_VERSION;
    s.size = sizeof s;
    // Alternates by round, up in round 0 and down in round 1, so that every post is a change of
    // state for its camera.
    s.state = round % 2 == 0 ? QV_CAMERA_UP : QV_CAMERA_DOWN;
    s.time = time(nullptr);
    std::snprintf(s.camera, sizeof s.camera, "camera-%02d", c);
    std::snprintf(s.url, sizeof s.url, "rtsp://192.0.2.%d/stream1", c + 1);
    std::snprintf(s.reason, sizeof s.reason, "H.264 1920x1080 25 fps");
    qvh_post_event(h, QV_CAMERA_MODULE_ID, QV_RECORDING_SELECT, QV_CAMERA_STATE_TYPE, &s, sizeof s);

    const std::string path =
        "/var/lib/qvserver/recordings/camera-" + std::to_string(c) + "/2026-01-01/12-00-00.mp4";
    // Holds the event, then the path, then its terminating null. The longest path built here has
    // 62 characters, so 128 bytes are enough; a longer path needs a larger buffer.
    unsigned char payload[sizeof(QvSegmentEvent) + 128];
    QvSegmentEvent e;
    std::memset(&e, 0, sizeof e);
    e.magic = QV_SEGMENT_MAGIC;
    e.version = QV_RECORDING_VERSION;
    e.size = sizeof e;
    e.startTime = time(nullptr);
    e.bytes = 45u << 20;
    // One minute with 1500 frames agrees with the 25 fps named in the state event.
    e.durationMs = 60000;
    e.frames = 1500;
    e.session = 1;
    e.pathLength = static_cast<uint32_t>(path.size());
    std::snprintf(e.camera, sizeof e.camera, "camera-%02d", c);
    // Taken after the strings are formatted, so that work is not counted as latency, but before
    // the copy into the payload, which would otherwise carry a zero time.
    e.startTimeUs = MonotonicUs();  // read by the sink
    std::memcpy(payload, &e, sizeof e);
    std::memcpy(payload + sizeof e, path.c_str(), path.size() + 1);
    qvh_post_event(h, QV_ARCHIVE_MODULE_ID, QV_RECORDING_SELECT, QV_SEGMENT_CLOSED_TYPE, payload,
                   static_cast<uint32_t>(sizeof e + path.size() + 1));
  }
}

// Write itself, called as the dispatcher calls it, on a copy of mqtt.so
// loaded outside any core (the host callback accepts every post): the time
// the module holds the dispatch thread per event.
struct WriteCost {
  // Times are in microseconds. ok turns true only at the very end of TimeWrites, so any early
  // return shows up as an incomplete row.
  double p50 = 0, p99 = 0, max = 0, mean = 0;
  bool ok = false;
};

// Stands in for the host: it reports each post as accepted and drops the event.
int32_t AcceptAll(const EventRecord*, EventReply* reply) {
  reply->result = POST_ACCEPTED;
  return 0;
}

// Drives the module's entry points by hand, in the order Load, Open, Write for each event, Close,
// Unload. With stalled set, the broker is paused once the module is online and stays so for all
// the timed calls.
WriteCost TimeWrites(bool stalled, int events) {
  WriteCost w;
  qvmqtt::TempDir dir;
  const int port = qvmqtt::FreePort();
  qvmqtt::Broker broker(
      dir.path(), "listener " + std::to_string(port) + " 127.0.0.1\nallow_anonymous true\n", port);
  if (!broker.Start()) return w;
  // Subscribes before the module is loaded, so that its availability message is seen when it
  // arrives.
  qvmqtt::Subscriber online(port, "bench/s1/availability");
  char cwd[4096];
  // The configuration below is written to a relative path, so the process moves into the temporary
  // directory first; the old directory is kept for the way back.
  if (getcwd(cwd, sizeof cwd) == nullptr || chdir(dir.path().c_str()) != 0) return w;
  mkdir("conf.d", 0755);
  std::ofstream("conf.d/mqtt.conf") << "port = " << port << "\nprefix = bench\nserver = s1\n";
  void* lib = dlopen(qvmqtt::MqttModule().c_str(), RTLD_NOW | RTLD_LOCAL);
  auto entry = [&](const char* name) { return reinterpret_cast<EntryPoint>(dlsym(lib, name)); };
  LoadParams load;
  QV_PRESET(&load, LoadParams, 3);
  load.hostCallback = &AcceptAll;
  ModuleInfo info;
  QV_PRESET(&info, ModuleInfo, 1);
  OpenRequest open;
  QV_PRESET(&open, OpenRequest, 1);
  OpenReply opened;
  QV_PRESET(&opened, OpenReply, 1);
  entry("Load")(&load, &info);
  entry("Open")(&open, &opened);
  // The emptiness test must come first, as back() on an empty list is undefined. Without "online"
  // within 10 s the loop below runs zero times, the module is still closed and unloaded, and the
  // result stays incomplete.
  bool up = online.WaitFor([](auto& m) { return !m.empty() && m.back().payload == "online"; }, 10s);
  if (stalled) broker.Pause();
  std::vector<double> us;
  us.reserve(static_cast<size_t>(events));
  unsigned char payload[sizeof(QvSegmentEvent) + 128];
  for (int i = 0; i < events && up; ++i) {
    QvSegmentEvent e;
    std::memset(&e, 0, sizeof e);
    e.magic = QV_SEGMENT_MAGIC;
    e.version = QV_RECORDING_VERSION;
    e.size = sizeof e;
    const std::string path = "/var/lib/qvserver/recordings/camera-" + std::to_string(i % CAMERAS) +
                             "/2026-01-01/12-00-00.mp4";
    e.pathLength = static_cast<uint32_t>(path.size());
    std::snprintf(e.camera, sizeof e.camera, "camera-%02d", i % CAMERAS);
    std::memcpy(payload, &e, sizeof e);
    std::memcpy(payload + sizeof e, path.c_str(), path.size() + 1);
    WriteRequest req;
    QV_PRESET(&req, WriteRequest, 1);
    req.event.data = payload;
    req.event.length = static_cast<uint32_t>(sizeof e + path.size() + 1);
    req.event.sender = QV_ARCHIVE_MODULE_ID;
    req.event.flags = QV_RECORDING_SELECT;
    req.event.type = QV_SEGMENT_CLOSED_TYPE;
    WriteReply reply;
    QV_PRESET(&reply, WriteReply, 1);
    // Only the call lies between the two clock readings; payload, request and reply are built
    // beforehand.
    auto t0 = std::chrono::steady_clock::now();
    entry("Write")(&req, &reply);
    auto t1 = std::chrono::steady_clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    // Pauses after each 64th event (i = 63, 127 and so on), outside the timed interval.
    if (i % CAMERAS == CAMERAS - 1) std::this_thread::sleep_for(1ms);  // pacing between rounds
  }
  // The broker runs again before Close, so shutting the module down does not face a stopped peer.
  if (stalled) broker.Resume();
  CloseRequest close;
  QV_PRESET(&close, CloseRequest, 1);
  CloseReply closed;
  QV_PRESET(&closed, CloseReply, 1);
  entry("Close")(&close, &closed);
  UnloadRequest unload;
  QV_PRESET(&unload, UnloadRequest, 1);
  UnloadReply unloaded;
  QV_PRESET(&unloaded, UnloadReply, 1);
  entry("Unload")(&unload, &unloaded);
  // Comes after Unload, because the entry points live in this library.
  dlclose(lib);
  if (chdir(cwd) != 0) return w;
  if (us.empty()) return w;
  double sum = 0;
  for (double v : us) sum += v;
  std::sort(us.begin(), us.end());
  // Sorted positions: with 6400 samples the median is at index 3200 and p99 at 6336. Both indexes
  // stay below the size for any non-empty list.
  w.p50 = us[us.size() / 2];
  w.p99 = us[us.size() * 99 / 100];
  w.max = us.back();
  w.mean = sum / static_cast<double>(us.size());
  w.ok = true;
  return w;
}

// One row of the first table. Latencies are in microseconds as the sink recorded them, and ok
// means that every expected segment event arrived in time.
struct Result {
  const char* name;
  double cpuMs = 0;
  uint64_t deliveries = 0, callNs = 0, longestNs = 0;
  double p50 = 0, p99 = 0, max = 0;
  size_t events = 0;
  bool ok = false;
};

// none leaves mqtt.so out and serves as the reference; stalled differs from healthy only in the
// pause after the connection is up.
enum class Broker { none, healthy, stalled };

// Runs one harness from start to stop and collects its figures. Every early return leaves ok
// false, and the local owners clean up.
Result Run(const char* name, Broker mode, int rounds) {
  Result r;
  r.name = name;
  qvmqtt::TempDir dir;
  const int port = qvmqtt::FreePort();
  std::unique_ptr<qvmqtt::Broker> broker;
  if (mode != Broker::none) {
    broker = std::make_unique<qvmqtt::Broker>(
        dir.path(), "listener " + std::to_string(port) + " 127.0.0.1\nallow_anonymous true\n",
        port);
    if (!broker->Start()) return r;
  }
  // Declared after the broker and the directory, so it is destroyed before them on every path out.
  std::unique_ptr<qvh_harness, decltype(&qvh_destroy)> owned(qvh_create(), &qvh_destroy);
  qvh_harness* h = owned.get();
  if (h == nullptr) return r;
  const std::string root = qvh_directory(h);
  qvh_add_module(h, QVBENCH_SINK);
  if (mode != Broker::none) {
    mkdir((root + "/conf.d").c_str(), 0755);
    // Has to exist before qvh_start, when the module is started with the harness.
    std::ofstream(root + "/conf.d/mqtt.conf")
        << "port = " << port << "\nprefix = bench\nserver = s1\nstats_seconds = 1\n";
    qvh_add_module(h, qvmqtt::MqttModule().c_str());
  }
  if (qvh_start(h) != 0) return r;
  // RTLD_NOLOAD yields a handle to the copy that the harness has already loaded. A second copy
  // would have its own latency array, which would stay empty.
  void* sink = dlopen((root + "/plugins/mqtt_latency_sink.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  auto latencies =
      reinterpret_cast<uint32_t (*)(const int64_t**)>(dlsym(sink, "qvbench_latencies"));
  auto connected = [&] {
    for (size_t i = 0, n = qvh_log_count(h); i < n; ++i)
      if (std::strstr(qvh_log_line(h, i), "connected to the broker") != nullptr) return true;
    return false;
  };
  // Connecting is kept out of the measurement, and a stalled run needs a live connection before
  // the broker is paused.
  if (mode != Broker::none && !qvrec::WaitFor(connected, 10s)) return r;
  if (mode == Broker::stalled) broker->Pause();

  // Start-up and connection cost is already in this reading and is subtracted later.
  const double cpu0 = ThreadCpuMs("qv-mqtt");
  auto next = std::chrono::steady_clock::now();
  for (int round = 0; round < rounds; ++round) {
    // Rounds follow a fixed timetable: next grows by 100 ms whatever the round took, so delays do
    // not add up.
    PostRound(h, round, next, 100ms);
    next += 100ms;
  }
  const int64_t* values = nullptr;
  // Segment events only, one per camera and round: 50 rounds give 3200. The sink stores at most
  // 1048576 latencies, which is 16384 rounds.
  const size_t expected = static_cast<size_t>(rounds) * CAMERAS;
  // A timeout does not end the run; the figures so far are still collected and main marks the row
  // as incomplete.
  r.ok = qvrec::WaitFor([&] { return latencies(&values) >= expected; }, 30s);
  r.cpuMs = ThreadCpuMs("qv-mqtt") - cpu0;
  std::vector<QvModuleStatistics> modules(8);
  for (QvModuleStatistics& m : modules) QV_PRESET(&m, QvModuleStatistics, 1);
  int32_t count = QvGetHostServices()->readStatistics(nullptr, modules.data(), 8);
  // Both bounds are needed: count may be negative or larger than the array of 8.
  for (int32_t i = 0; i < count && i < 8; ++i)
    if (std::strcmp(modules[i].fileName, "mqtt.so") == 0) {
      r.deliveries = modules[i].deliveries;
      r.callNs = modules[i].callNanoseconds;
      r.longestNs = modules[i].longestCallNanoseconds;
    }
  std::vector<int64_t> sorted(values, values + latencies(&values));
  std::sort(sorted.begin(), sorted.end());
  r.events = sorted.size();
  if (!sorted.empty()) {
    r.p50 = static_cast<double>(sorted[sorted.size() / 2]);
    r.p99 = static_cast<double>(sorted[sorted.size() * 99 / 100]);
    r.max = static_cast<double>(sorted.back());
  }
  // All figures are read by now, while the modules are still loaded; the broker resumes so that
  // stopping does not face a stopped peer.
  if (mode == Broker::stalled) broker->Resume();
  qvh_stop(h);
  return r;
}

}  // namespace

// Exits with 0 only if all three runs and both Write timings completed.
int main(int argc, char** argv) {
  int rounds = 50;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));
  // Set before the first harness is created. Run looks for mqtt.so's connection message in the
  // log, so its info lines must get through.
  setenv("QV_LOG", "mqtt.so:info,*:warning", 1);
  // A braced list is evaluated from left to right, so the runs follow one another and never
  // compete for the machine.
  std::vector<Result> results = {Run("without mqtt.so", Broker::none, rounds),
                                 Run("mqtt.so, broker healthy", Broker::healthy, rounds),
                                 Run("mqtt.so, broker stalled", Broker::stalled, rounds)};
  std::printf(
      "Another subscriber's deliveries: %d rounds of %d segment and %d camera state "
      "events, spread over 100 ms each; statistics every second\n\n",
      rounds, CAMERAS, CAMERAS);
  std::printf(
      "| run | sink p50 µs | sink p99 µs | sink max µs | qv-mqtt thread CPU ms |\n"
      "|---|---:|---:|---:|---:|\n");
  bool ok = true;
  for (const Result& r : results) {
    ok = ok && r.ok;
    std::printf("| %s%s | %.0f | %.0f | %.0f | %.0f |\n", r.name, r.ok ? "" : " (incomplete)",
                r.p50, r.p99, r.max, r.cpuMs);
  }
  // As many calls as one run posts events of both kinds: 50 rounds give 6400.
  const int writes = rounds * CAMERAS * 2;
  WriteCost healthy = TimeWrites(false, writes), stalled = TimeWrites(true, writes);
  std::printf(
      "\nmqtt.so's Write, called as the dispatcher calls it, %d segment events:\n\n"
      "| broker | mean µs | p50 µs | p99 µs | max µs |\n|---|---:|---:|---:|---:|\n",
      writes);
  for (auto [name, w] : {std::pair{"healthy", healthy}, std::pair{"stalled", stalled}}) {
    ok = ok && w.ok;
    std::printf("| %s%s | %.2f | %.2f | %.2f | %.1f |\n", name, w.ok ? "" : " (incomplete)", w.mean,
                w.p50, w.p99, w.max);
  }
  return ok ? 0 : 1;
}
