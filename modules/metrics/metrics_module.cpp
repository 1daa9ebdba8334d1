// metrics.so: the server's figures over HTTP, in the Prometheus text
// format, at /metrics on the address of conf.d/metrics.conf (loopback port
// 9725 unless the operator says otherwise). The page holds the core's
// statistics (read through the host services, the figures SIGUSR1 logs),
// the camera and archive figures counted from their events, and the free
// space of the archive's file system.
//
// Entry points and their threads: Load, Open, Close and Unload on the
// core's start/stop thread; Write on the dispatcher, where it only adds to
// counters (recording_figures.h). The HTTP server's thread (http_server.h)
// is started by Open and joined by Close; it builds each page without
// holding the counters' lock while it reads the core's statistics.
#include <qvserver/qvframe.h>
#include <qvserver/qvplugin.h>
#include <qvserver/qvrecording.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "modules/archive/archive_config.h"
#include "modules/metrics/http_server.h"
#include "modules/metrics/metrics_config.h"
#include "modules/metrics/module_log.h"
#include "modules/metrics/page.h"
#include "modules/metrics/recording_figures.h"

namespace {

constexpr const char* CONFIG_PATH = "conf.d/metrics.conf";
constexpr const char* ARCHIVE_CONFIG_PATH = "conf.d/archive.conf";
constexpr uint32_t MODULE_ID = 0x0051544Du;  // "MTQ"

struct Module {
  const QvHostServices* host = nullptr;  // set in Load
  metrics::RecordingFigures figures;     // Write adds, the server's thread copies
  metrics::PageSources sources;          // set in Open before the server starts, then read-only
  std::unique_ptr<metrics::HttpServer> server;  // Open and Close only
};

Module& TheModule() {
  static Module module;
  return module;
}

// The archive's root as archive.so resolves it, or "" without one.
std::string ArchiveRoot() {
  archive::ArchiveConfig config;
  std::vector<std::string> warnings;
  std::string error;
  if (access(ARCHIVE_CONFIG_PATH, F_OK) != 0) return "";
  if (!archive::LoadArchiveConfig(ARCHIVE_CONFIG_PATH, &config, &warnings, &error)) {
    metrics::Log(QV_LOG_WARNING, "no disk figures: %s", error.c_str());
    return "";
  }
  return config.root;
}

}  // namespace

int32_t Load(void* request, void* reply) {
  (void)request;
  auto* info = static_cast<ModuleInfo*>(reply);
  Module& m = TheModule();
  m.host = QvGetHostServices ? QvGetHostServices() : nullptr;
  metrics::LogInit(m.host, MODULE_ID);
  info->id = MODULE_ID;
  info->masks[1] = QV_FRAME_DISPATCH_KEY;                        // every camera's frames
  info->masks[3] = QV_CAMERA_STATE_KEY | QV_SEGMENT_CLOSED_KEY;  // their state, closed segments
  info->acceptWrite = 1;
  return 0;
}

int32_t Open(void*, void*) {
  Module& m = TheModule();
  metrics::MetricsConfig config;
  std::vector<std::string> warnings;
  std::string error;
  if (!metrics::LoadMetricsConfig(CONFIG_PATH, &config, &warnings, &error)) {
    metrics::Log(QV_LOG_ERROR, "%s; no metrics are served", error.c_str());
    return 1;
  }
  for (const std::string& warning : warnings) metrics::Log(QV_LOG_WARNING, "%s", warning.c_str());

  sockaddr_storage bound{};
  std::string why;
  metrics::UniqueFd listening = metrics::Listen(config.listen, &bound, &why);
  if (listening.get() < 0) {
    metrics::Log(QV_LOG_ERROR, "cannot listen on %s (listen in %s): %s; no metrics are served",
                 config.listenText.c_str(), CONFIG_PATH, why.c_str());
    return 1;
  }
  if (m.host == nullptr || m.host->header.size < sizeof(QvHostServices))
    metrics::Log(QV_LOG_WARNING,
                 "this core offers no statistics; only the camera and archive figures are served");
  m.sources.host = m.host;
  m.sources.figures = &m.figures;
  m.sources.archiveRoot = ArchiveRoot();
  m.sources.startTime = static_cast<int64_t>(time(nullptr));
  const metrics::PageSources* sources = &m.sources;
  m.server = metrics::HttpServer::Start(
      std::move(listening), "/metrics", [sources] { return metrics::BuildPage(*sources); }, &why);
  if (!m.server) {
    metrics::Log(QV_LOG_ERROR, "cannot serve on %s: %s; no metrics are served",
                 config.listenText.c_str(), why.c_str());
    return 1;
  }
  metrics::Log(QV_LOG_INFO, "serving http://%s/metrics%s%s", metrics::FormatAddress(bound).c_str(),
               m.sources.archiveRoot.empty() ? "" : ", disk figures of ",
               m.sources.archiveRoot.c_str());
  return 0;
}

// Write, on the dispatcher: only counts.
int32_t Write(void* request, void*) {
  const auto* req = static_cast<const WriteRequest*>(request);
  const EventBody& ev = req->event;
  Module& m = TheModule();
  switch (ev.type) {
    case QV_FRAME_TYPE:
      m.figures.CountFrame(ev.data, ev.length);
      break;
    case QV_CAMERA_STATE_TYPE:
      m.figures.CountCameraState(ev.data, ev.length);
      break;
    case QV_SEGMENT_CLOSED_TYPE:
      m.figures.CountSegment(ev.data, ev.length);
      break;
    default:
      break;
  }
  return 0;
}

int32_t Close(void*, void*) {
  TheModule().server.reset();
  return 0;
}
