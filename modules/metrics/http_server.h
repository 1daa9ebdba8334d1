// The HTTP side, on libmicrohttpd: GET and HEAD of one path, answered with
// the text a callback builds; 404 for every other path, 405 for every other
// method.
//
// Threads: libmicrohttpd's one polling thread, started by Start and joined
// by the destructor (the module's Open and Close), accepts, reads requests
// and calls `page`; `page` is the last of the module's code it runs. It
// holds no lock of ours while it does.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "modules/metrics/listen_socket.h"

struct MHD_Daemon;

namespace metrics {

class HttpServer {
 public:
  using Page = std::function<std::string()>;

  // Serves `path` from `page` on `listening` (taken; closed by the server
  // or here on failure). Null with `why` when the server cannot start.
  static std::unique_ptr<HttpServer> Start(UniqueFd listening, std::string path, Page page,
                                           std::string* why);
  ~HttpServer();  // stops the thread and closes every connection
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // One request (an MHD_Connection); on the server's thread. False drops
  // the connection.
  static bool Handle(void* self, void* connection, const char* url, const char* method);

 private:
  HttpServer(std::string path, Page page) : path(std::move(path)), page(std::move(page)) {}

  const std::string path;
  const Page page;
  MHD_Daemon* daemon = nullptr;
};

}  // namespace metrics
