/*
 * Runs libmicrohttpd on a socket that is already listening and hands complete requests to Route.
 * The library calls AccessHandler repeatedly for a request: the first call makes a Pending, the
 * next ones collect the body in it, and a later call without data routes the request; Completed
 * then frees the Pending. The daemon reads the certificate and key from the HttpServer's own
 * strings, so the destructor stops it before wiping the key.
 */
#include "http_server.h"

#include <microhttpd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "modules/web/module_log.h"

namespace web {

namespace {

constexpr unsigned CONNECTION_LIMIT = 64;
constexpr unsigned PER_ADDRESS_LIMIT = 32;
// A connection that moves nothing for this long is closed: a stalled live
// viewer among them.
constexpr unsigned IDLE_SECONDS = 30;
constexpr size_t MAX_BODY = 8192;  // a login form; nothing else takes a body

void LibraryLog(void*, const char* format, va_list args) {
  // Longer messages are cut to 511 characters by vsnprintf.
  char line[512];
  vsnprintf(line, sizeof line, format, args);
  size_t n = strlen(line);
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
  Log(QV_LOG_WARNING, "HTTP server: %s", line);
}

struct Pending {
  std::string body;
  bool tooLarge = false;
};

void Completed(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
  delete static_cast<Pending*>(*state);
  *state = nullptr;
}

MHD_Result AccessHandler(void* cls, MHD_Connection* connection, const char* url, const char* method,
                         const char*, const char* upload, size_t* uploadSize, void** state) {
  auto* console = static_cast<Console*>(cls);
  if (*state == nullptr) {
    *state = new Pending;
    return MHD_YES;  // the body, if any, comes in the next calls
  }
  auto* pending = static_cast<Pending*>(*state);
  // Setting the size to zero tells the library that the chunk was taken. An oversized body is also
  // read to its end, and tooLarge stays set, so that Route gets to answer it.
  if (*uploadSize != 0) {
    if (pending->body.size() + *uploadSize > MAX_BODY)
      pending->tooLarge = true;
    else
      pending->body.append(upload, *uploadSize);
    *uploadSize = 0;
    return MHD_YES;
  }
  return static_cast<MHD_Result>(
      Route(console, connection, url, method, pending->body, pending->tooLarge));
}

}  // namespace

std::unique_ptr<HttpServer> HttpServer::Start(metrics::UniqueFd listening, Console* console,
                                              const std::string& certificate,
                                              const std::string& key, std::string* why) {
  // Made before the daemon, so that the strings are at their final addresses when their pointers
  // are passed on.
  std::unique_ptr<HttpServer> server(new HttpServer);
  server->certificate = certificate;
  server->key = key;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  getsockname(listening.get(), reinterpret_cast<sockaddr*>(&address), &length);
  unsigned flags =
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG;
  // The library did not create this socket, so the address family is read back from the
  // descriptor.
  if (address.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
  // Without TLS, MHD_OPTION_END stands in the place of the certificate option, and the library
  // reads none of the arguments after it.
  const bool tls = !certificate.empty();
  if (tls) flags |= MHD_USE_TLS;
  const int fd = listening.get();
  // The TLS options come last, and only with TLS.
  server->daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &AccessHandler, console, MHD_OPTION_EXTERNAL_LOGGER, &LibraryLog,
      nullptr, MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT, CONNECTION_LIMIT,
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, PER_ADDRESS_LIMIT, MHD_OPTION_CONNECTION_TIMEOUT,
      IDLE_SECONDS, MHD_OPTION_NOTIFY_COMPLETED, &Completed, nullptr,
      tls ? MHD_OPTION_HTTPS_MEM_CERT : MHD_OPTION_END, server->certificate.c_str(),
      MHD_OPTION_HTTPS_MEM_KEY, server->key.c_str(), MHD_OPTION_END);
  if (server->daemon == nullptr) {
    *why = tls ? "libmicrohttpd could not start its server (is the certificate and key PEM, "
                 "and do they match?)"
               : "libmicrohttpd could not start its server";
    return nullptr;
  }
  // Given up only after a successful start; until then `listening` keeps the descriptor.
  listening.Release();  // MHD_stop_daemon closes it
  return server;
}

HttpServer::~HttpServer() {
  if (daemon != nullptr) MHD_stop_daemon(daemon);
  explicit_bzero(key.data(), key.size());
}

}  // namespace web
