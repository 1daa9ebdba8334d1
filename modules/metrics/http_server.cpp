#include "modules/metrics/http_server.h"

#include <microhttpd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "modules/metrics/module_log.h"

namespace metrics {

namespace {

// Enough for a scraper and a person with curl; more are refused at accept.
constexpr unsigned CONNECTION_LIMIT = 32;
constexpr unsigned PER_ADDRESS_LIMIT = 8;
// A connection that sends nothing for this long is closed.
constexpr unsigned IDLE_SECONDS = 15;

constexpr const char* CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

void LibraryLog(void*, const char* format, va_list args) {
  char line[512];
  vsnprintf(line, sizeof line, format, args);
  size_t n = strlen(line);
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
  Log(QV_LOG_WARNING, "HTTP server: %s", line);
}

MHD_Result Answer(MHD_Connection* connection, unsigned status, const std::string& body,
                  const char* allow) {
  MHD_Response* response = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                          status == MHD_HTTP_OK ? CONTENT_TYPE : "text/plain; charset=utf-8");
  if (allow != nullptr) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow);
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return queued;
}

MHD_Result Access(void* self, MHD_Connection* connection, const char* url, const char* method,
                  const char*, const char*, size_t* uploadSize, void** state) {
  // The first call only has the headers. An answer then leaves any body
  // unread, so libmicrohttpd closes the connection after it: right for a
  // method that is refused, whatever it sends. GET and HEAD are answered
  // once the body (if any) has been passed and dropped, which keeps the
  // connection for the scraper's next request.
  static int seen;
  if (*state == nullptr) {
    *state = &seen;
    if (strcmp(method, MHD_HTTP_METHOD_GET) != 0 && strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
      return HttpServer::Handle(self, connection, url, method) ? MHD_YES : MHD_NO;
    return MHD_YES;
  }
  if (*uploadSize != 0) {
    *uploadSize = 0;
    return MHD_YES;
  }
  return HttpServer::Handle(self, connection, url, method) ? MHD_YES : MHD_NO;
}

}  // namespace

bool HttpServer::Handle(void* self, void* connection, const char* url, const char* method) {
  auto* server = static_cast<HttpServer*>(self);
  auto* c = static_cast<MHD_Connection*>(connection);
  if (strcmp(method, MHD_HTTP_METHOD_GET) != 0 && strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
    return Answer(c, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD\n", "GET, HEAD") == MHD_YES;
  if (server->path != url)
    return Answer(c, MHD_HTTP_NOT_FOUND, "not found; the metrics are at " + server->path + "\n",
                  nullptr) == MHD_YES;
  std::string page;
  try {
    page = server->page();
  } catch (const std::exception& e) {
    Log(QV_LOG_ERROR, "cannot build the page: %s", e.what());
    return Answer(c, MHD_HTTP_INTERNAL_SERVER_ERROR, "cannot build the page\n", nullptr) == MHD_YES;
  }
  return Answer(c, MHD_HTTP_OK, page, nullptr) == MHD_YES;
}

std::unique_ptr<HttpServer> HttpServer::Start(UniqueFd listening, std::string path, Page page,
                                              std::string* why) {
  std::unique_ptr<HttpServer> server(new HttpServer(std::move(path), std::move(page)));
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  getsockname(listening.get(), reinterpret_cast<sockaddr*>(&address), &length);
  unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD | MHD_USE_ERROR_LOG;
  if (address.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
  const int fd = listening.get();
  server->daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &Access, server.get(), MHD_OPTION_EXTERNAL_LOGGER, &LibraryLog,
      nullptr, MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT, CONNECTION_LIMIT,
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, PER_ADDRESS_LIMIT, MHD_OPTION_CONNECTION_TIMEOUT,
      IDLE_SECONDS, MHD_OPTION_END);
  if (server->daemon == nullptr) {
    *why = "libmicrohttpd could not start its server";
    return nullptr;  // `listening` closes the socket
  }
  listening.Release();  // MHD_stop_daemon closes it
  return server;
}

HttpServer::~HttpServer() {
  if (daemon != nullptr) MHD_stop_daemon(daemon);
}

}  // namespace metrics
