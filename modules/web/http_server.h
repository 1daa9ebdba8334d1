// The console's HTTP server, on libmicrohttpd with one thread per
// connection: a slow or stalled browser holds only its own thread, a live
// viewer may wait for its next fragment there, and a file is sent from its
// descriptor. The polling thread and the connection threads are started by
// Start (the module's Open) and joined by the destructor (Close), which the
// module calls after LiveHub::Stop has ended every viewer's wait. The
// connection threads run routes.cpp and touch only the Console's parts,
// each of which locks itself.
#pragma once

#include <memory>
#include <string>

#include "modules/metrics/listen_socket.h"
#include "routes.h"

struct MHD_Daemon;

namespace web {

class HttpServer {
 public:
  // With `certificate` and `key` (PEM text) the server speaks TLS. Null
  // with `why` when it cannot start.
  static std::unique_ptr<HttpServer> Start(metrics::UniqueFd listening, Console* console,
                                           const std::string& certificate, const std::string& key,
                                           std::string* why);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

 private:
  HttpServer() = default;
  MHD_Daemon* daemon = nullptr;
  std::string certificate, key;  // libmicrohttpd reads them in place
};

}  // namespace web
