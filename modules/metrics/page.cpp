#include "modules/metrics/page.h"

#include <qvserver/qvrecording.h>
#include <sys/statvfs.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "modules/metrics/exposition.h"

namespace metrics {

namespace {

// The QV_REFUSED_* kinds, in order, as label values.
constexpr const char* REFUSAL_REASONS[QV_REFUSED_KINDS] = {"stream_refused", "not_admitted",
                                                           "lapsed", "throttled", "no_memory"};

bool HasStatistics(const QvHostServices* host) {
  return host != nullptr &&
         host->header.size >= offsetof(QvHostServices, readStatistics) + sizeof(void*) &&
         host->readStatistics != nullptr;
}

// The core's figures; false when it offers none or is not running.
bool ReadCore(const QvHostServices* host, QvBusStatistics* bus,
              std::vector<QvModuleStatistics>* modules) {
  if (!HasStatistics(host)) return false;
  // Modules are loaded only while the core starts, so a second pass at most
  // sees the table that the first one counted.
  modules->resize(32);
  for (int attempt = 0; attempt < 3; ++attempt) {
    for (QvModuleStatistics& m : *modules) QV_PRESET(&m, QvModuleStatistics, 1);
    const int32_t loaded =
        host->readStatistics(bus, modules->data(), static_cast<uint32_t>(modules->size()));
    if (loaded < 0) return false;
    if (static_cast<size_t>(loaded) <= modules->size()) {
      modules->resize(static_cast<size_t>(loaded));
      return true;
    }
    modules->resize(static_cast<size_t>(loaded));
  }
  return false;
}

std::string Hex(uint32_t id) {
  char text[12];
  std::snprintf(text, sizeof text, "0x%08X", id);
  return text;
}

void CoreFamilies(Exposition& out, const QvBusStatistics& bus,
                  const std::vector<QvModuleStatistics>& modules) {
  struct Labelled {
    std::string module, id;
  };
  std::vector<Labelled> labels;
  for (const QvModuleStatistics& m : modules)
    labels.push_back(
        {ValidUtf8(std::string_view(m.fileName, strnlen(m.fileName, sizeof m.fileName))),
         Hex(m.id)});
  const auto each = [&](const char* name, const char* type, const char* help, auto value) {
    out.Family(name, type, help);
    for (size_t i = 0; i < modules.size(); ++i)
      out.Sample({{"module", labels[i].module}, {"id", labels[i].id}}, value(modules[i]));
  };
  each("qvserver_module_deliveries_total", "counter",
       "Events delivered to the module (Write and IOCTL 2 and 3 calls).",
       [](const QvModuleStatistics& m) { return m.deliveries; });
  each("qvserver_module_call_seconds_total", "counter",
       "Time the dispatcher spent in the module's delivery calls.",
       [](const QvModuleStatistics& m) { return m.callNanoseconds / 1e9; });
  each("qvserver_module_longest_call_seconds", "gauge",
       "The module's longest delivery call since the core started.",
       [](const QvModuleStatistics& m) { return m.longestCallNanoseconds / 1e9; });
  each("qvserver_module_calls_over_100ms_total", "counter",
       "Delivery calls of the module that took more than 100 ms.",
       [](const QvModuleStatistics& m) { return m.callsOver100ms; });
  each("qvserver_module_retained_payloads", "gauge", "Payloads the module holds beyond a call.",
       [](const QvModuleStatistics& m) { return m.retainedPayloads; });
  each("qvserver_module_posted_events_total", "counter",
       "Events the module posted, whatever the verdict.",
       [](const QvModuleStatistics& m) { return m.postedEvents; });
  out.Family("qvserver_module_refused_posts_total", "counter",
             "Posts of the module that the core refused, by reason.");
  for (size_t i = 0; i < modules.size(); ++i)
    for (int kind = 0; kind < QV_REFUSED_KINDS; ++kind)
      out.Sample(
          {{"module", labels[i].module}, {"id", labels[i].id}, {"reason", REFUSAL_REASONS[kind]}},
          modules[i].refused[kind]);

  out.Family("qvserver_modules_loaded", "gauge", "Modules loaded.");
  out.Sample({}, static_cast<uint64_t>(bus.moduleCount));
  out.Family("qvserver_bus_queued_events", "gauge",
             "Events queued on the bus, not yet taken by the dispatcher.");
  out.Sample({}, bus.queuedEvents);
  out.Family("qvserver_bus_queued_events_high_water", "gauge",
             "The most events queued at once since the core started.");
  out.Sample({}, bus.highWaterEvents);
  out.Family("qvserver_bus_queued_bytes", "gauge", "Payload bytes of the queued events.");
  out.Sample({}, bus.queuedBytes);
  out.Family("qvserver_bus_live_payloads", "gauge",
             "Payload copies alive: queued, in delivery or retained.");
  out.Sample({}, bus.livePayloads);
  out.Family("qvserver_bus_live_payload_bytes", "gauge", "Bytes of the payload copies alive.");
  out.Sample({}, bus.livePayloadBytes);
}

void RecordingFamilies(Exposition& out, const RecordingSnapshot& s) {
  const auto each = [&](const char* name, const char* type, const char* help, auto value) {
    out.Family(name, type, help);
    for (const auto& [camera, figures] : s.cameras)
      out.Sample({{"camera", camera}}, value(figures));
  };
  const auto some = [&](const char* name, const char* help, auto has, auto value) {
    out.Family(name, "gauge", help);
    for (const auto& [camera, figures] : s.cameras)
      if (has(figures)) out.Sample({{"camera", camera}}, value(figures));
  };
  out.Family("qvserver_camera_frames_total", "counter", "Frames the camera put on the bus.");
  for (const auto& [camera, figures] : s.cameras) {
    out.Sample({{"camera", camera}, {"media", "video"}}, figures.videoFrames);
    out.Sample({{"camera", camera}, {"media", "audio"}}, figures.audioFrames);
  }
  each("qvserver_camera_frame_bytes_total", "counter",
       "Bytes of the compressed frames the camera put on the bus.",
       [](const CameraFigures& c) { return c.frameBytes; });
  some(
      "qvserver_camera_up", "1 while the camera sends frames, 0 while it is down.",
      [](const CameraFigures& c) { return c.state != 0; },
      [](const CameraFigures& c) { return static_cast<uint64_t>(c.state == QV_CAMERA_UP); });
  some(
      "qvserver_camera_state_change_timestamp_seconds",
      "When the camera last came up or went down.",
      [](const CameraFigures& c) { return c.state != 0; },
      [](const CameraFigures& c) { return static_cast<double>(c.stateTime); });
  each("qvserver_camera_reconnects_total", "counter",
       "Times the camera came up again after its first connection.",
       [](const CameraFigures& c) { return c.ups > 0 ? c.ups - 1 : 0; });
  each("qvserver_archive_segments_total", "counter", "Recording segments closed.",
       [](const CameraFigures& c) { return c.segments; });
  each("qvserver_archive_segments_cut_short_total", "counter",
       "Segments ended early by a write error.",
       [](const CameraFigures& c) { return c.segmentsCutShort; });
  each("qvserver_archive_written_bytes_total", "counter", "Bytes of the closed segments.",
       [](const CameraFigures& c) { return c.segmentBytes; });
  each("qvserver_archive_recorded_frames_total", "counter", "Frames in the closed segments.",
       [](const CameraFigures& c) { return c.recordedFrames; });
  each("qvserver_archive_recorded_seconds_total", "counter", "Playing time of the closed segments.",
       [](const CameraFigures& c) { return c.recordedMs / 1e3; });
  some(
      "qvserver_archive_last_segment_end_timestamp_seconds", "When the newest closed segment ends.",
      [](const CameraFigures& c) { return c.segments > 0; },
      [](const CameraFigures& c) { return c.lastSegmentEndUs / 1e6; });
  out.Family("qvserver_metrics_ignored_events_total", "counter",
             "Camera and archive events the metrics module did not count, by reason.");
  out.Sample({{"reason", "malformed"}}, s.malformed);
  out.Sample({{"reason", "too_many_cameras"}}, s.untracked);
}

void DiskFamilies(Exposition& out, const std::string& root) {
  struct statvfs vfs;
  if (root.empty() || statvfs(root.c_str(), &vfs) != 0) return;
  const std::string path = ValidUtf8(root);
  out.Family("qvserver_archive_disk_free_bytes", "gauge",
             "Space left for the archive on the file system of its root.");
  out.Sample({{"path", path}}, static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize);
  out.Family("qvserver_archive_disk_size_bytes", "gauge",
             "Size of the file system of the archive's root.");
  out.Sample({{"path", path}}, static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize);
}

}  // namespace

std::string BuildPage(const PageSources& sources) {
  QvBusStatistics bus;
  QV_PRESET(&bus, QvBusStatistics, 1);
  std::vector<QvModuleStatistics> modules;
  const bool core = ReadCore(sources.host, &bus, &modules);
  const RecordingSnapshot recording = sources.figures->Take();

  Exposition out;
  out.Family("qvserver_start_time_seconds", "gauge", "When the metrics module was opened.");
  out.Sample({}, static_cast<double>(sources.startTime));
  if (core) CoreFamilies(out, bus, modules);
  RecordingFamilies(out, recording);
  DiskFamilies(out, sources.archiveRoot);
  return out.text();
}

}  // namespace metrics
