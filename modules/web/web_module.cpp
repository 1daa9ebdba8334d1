// web.so: the web console (routes.h) on the address of conf.d/web.conf,
// loopback port 8080 unless the operator says otherwise.
//
// Entry points and their threads: Load, Open, Close and Unload on the
// core's start/stop thread. Write on the dispatcher: camera state and frame
// formats into ServerState, and for watched cameras a copy of each video
// frame into the live hub's queue; it never retains a payload and never
// waits. IOCTL 2 (the status document, sent to all others) on the
// dispatcher too: parsed and stored. Open starts the stats watch's thread,
// the live hub's thread and the HTTP server's threads; Close stops them in
// the order that lets each end: the hub first (ending every live viewer's
// wait), then the HTTP server (joining its connection threads), then the
// watch.
#include <qvserver/qvframe.h>
#include <qvserver/qvplugin.h>
#include <qvserver/qvrecording.h>
#include <string.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "http_server.h"
#include "modules/archive/archive_config.h"
#include "modules/web/module_log.h"
#include "modules/web/web_config.h"

namespace {

constexpr const char* CONFIG_PATH = "conf.d/web.conf";
constexpr const char* ARCHIVE_CONFIG_PATH = "conf.d/archive.conf";
constexpr uint32_t MODULE_ID = 0x00514257u;  // "WBQ"

struct Module {
  const QvHostServices* host = nullptr;  // set in Load
  web::ServerState state;                // Write and IOCTL update, the HTTP threads read
  std::unique_ptr<web::LiveHub> live;    // Open and Close only; Write offers while it runs
  std::unique_ptr<web::StatsWatch> stats;
  std::unique_ptr<web::Console> console;
  std::unique_ptr<web::HttpServer> server;
};

Module& TheModule() {
  static Module module;
  return module;
}

std::string ArchiveRoot() {
  archive::ArchiveConfig config;
  std::vector<std::string> warnings;
  std::string error;
  if (access(ARCHIVE_CONFIG_PATH, F_OK) != 0) {
    web::Log(QV_LOG_WARNING, "no %s: no recordings are shown", ARCHIVE_CONFIG_PATH);
    return "";
  }
  if (!archive::LoadArchiveConfig(ARCHIVE_CONFIG_PATH, &config, &warnings, &error)) {
    web::Log(QV_LOG_WARNING, "no recordings are shown: %s", error.c_str());
    return "";
  }
  return config.root;
}

bool ReadWhole(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  *out = text.str();
  return !in.bad();
}

}  // namespace

QV_EXPORT const QvModuleDescription QvDescription = {
    QV_HEADER(QvModuleDescription, 1), "web console", "1.0.0",
    "status, recordings and live view in a browser, and a JSON API", "qvServer"};

int32_t Load(void*, void* reply) {
  auto* info = static_cast<ModuleInfo*>(reply);
  Module& m = TheModule();
  m.host = QvGetHostServices ? QvGetHostServices() : nullptr;
  web::LogInit(m.host, MODULE_ID);
  info->id = MODULE_ID;
  info->masks[1] = QV_FRAME_DISPATCH_KEY;
  info->masks[3] = QV_CAMERA_STATE_KEY;
  info->acceptWrite = 1;
  return 0;
}

int32_t Open(void*, void*) {
  Module& m = TheModule();
  web::WebConfig config;
  std::vector<std::string> warnings;
  std::string error;
  if (!web::LoadWebConfig(CONFIG_PATH, &config, &warnings, &error)) {
    web::Log(QV_LOG_ERROR, "%s; the console is not served", error.c_str());
    return 1;
  }
  for (const std::string& w : warnings) web::Log(QV_LOG_WARNING, "%s", w.c_str());
  std::string certificate, key;
  if (!config.tlsCertificate.empty()) {
    if (!ReadWhole(config.tlsCertificate, &certificate) || !ReadWhole(config.tlsKey, &key)) {
      web::Log(QV_LOG_ERROR,
               "cannot read tls_certificate %s or tls_key %s; the console is not served",
               config.tlsCertificate.c_str(), config.tlsKey.c_str());
      return 1;
    }
  }
  if (config.users.empty())
    web::Log(QV_LOG_WARNING, "no [users] in %s: nobody can log in to the console", CONFIG_PATH);

  sockaddr_storage bound{};
  std::string why;
  metrics::UniqueFd listening = metrics::Listen(config.listen, &bound, &why);
  if (listening.get() < 0) {
    web::Log(QV_LOG_ERROR, "cannot listen on %s (listen in %s): %s; the console is not served",
             config.listenText.c_str(), CONFIG_PATH, why.c_str());
    return 1;
  }
  m.live = std::make_unique<web::LiveHub>();
  m.stats = std::make_unique<web::StatsWatch>(m.host);
  const bool tls = !certificate.empty();
  m.console =
      std::make_unique<web::Console>(web::Users(config.users), int64_t{config.sessionHours} * 3600,
                                     ArchiveRoot(), &m.state, m.stats.get(), m.live.get(), tls);
  m.console->startedAt = static_cast<int64_t>(time(nullptr));
  m.live->Start();
  m.stats->Start();
  m.server = web::HttpServer::Start(std::move(listening), m.console.get(), certificate, key, &why);
  explicit_bzero(key.data(), key.size());
  if (!m.server) {
    web::Log(QV_LOG_ERROR, "cannot serve on %s: %s; the console is not served",
             config.listenText.c_str(), why.c_str());
    m.live->Stop();
    m.stats->Stop();
    m.console.reset();
    return 1;
  }
  web::Log(QV_LOG_INFO, "serving %s://%s/ for %zu user%s", tls ? "https" : "http",
           metrics::FormatAddress(bound).c_str(), config.users.size(),
           config.users.size() == 1 ? "" : "s");
  return 0;
}

// On the dispatcher: short updates and copies only.
int32_t Write(void* request, void*) {
  const auto* req = static_cast<const WriteRequest*>(request);
  const EventBody& ev = req->event;
  Module& m = TheModule();
  if (ev.type == QV_FRAME_TYPE) {
    const QvFrameHeader* h = qv_frame_check(ev.data, ev.length);
    if (h == nullptr) return 0;
    m.state.Frame(h->camera, h->codec, h->width, h->height, h->receivedUs);
    if (m.live) m.live->Offer(h);
  } else if (ev.type == QV_CAMERA_STATE_TYPE) {
    m.state.CameraEvent(ev.data, ev.length);
  }
  return 0;
}

// IOCTL 2: what the core sends to all modules but the sender, the status
// document among it.
int32_t IOCTL(void* request, void*) {
  const auto* req = static_cast<const IoctlRequest*>(request);
  if (req->command != IOCTL_BROADCAST_OTHERS || req->input.data == nullptr) return 0;
  web::StatusDocument doc;
  if (web::ParseStatusDocument(static_cast<const char*>(req->input.data), req->input.length,
                               &doc)) {
    Module& m = TheModule();
    m.state.SetStatus(std::move(doc));
    if (m.stats) m.stats->Begin();
  }
  return 0;
}

int32_t Close(void*, void*) {
  Module& m = TheModule();
  if (m.live) m.live->Stop();
  m.server.reset();
  if (m.stats) m.stats->Stop();
  m.console.reset();
  m.stats.reset();
  m.live.reset();
  return 0;
}
