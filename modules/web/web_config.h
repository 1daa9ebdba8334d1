// web.conf: where the console listens and who may use it.
//
//   listen = 127.0.0.1:8080     ; IP address and port; loopback unless set otherwise
//   tls_certificate = PATH      ; both or neither: HTTPS with this PEM certificate chain
//   tls_key = PATH              ; and its PEM private key
//   session_hours = 12          ; how long a login lasts (1 to 720)
//   [users]
//   NAME = $y$...               ; a yescrypt hash, as `mkpasswd -m yescrypt` prints it
//
// Relative paths are taken from the core's directory. Without a user
// nobody can log in: the console answers 401 to everything.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "modules/metrics/listen_socket.h"

namespace web {

constexpr const char* DEFAULT_LISTEN = "127.0.0.1:8080";

struct WebConfig {
  std::string listenText = DEFAULT_LISTEN;
  metrics::ListenAddress listen;
  std::string tlsCertificate, tlsKey;  // both empty: plain HTTP
  int sessionHours = 12;
  std::map<std::string, std::string> users;  // name -> yescrypt hash
};

// Letters, digits, '.', '_' and '-', 1 to 64 of them.
bool IsValidUserName(const std::string& name);

// Reads `path`; a missing file leaves the defaults (and no users). False
// with `error` naming the file, line and key of what is wrong. A user whose
// hash is not yescrypt is left out with a warning.
bool LoadWebConfig(const std::string& path, WebConfig* config, std::vector<std::string>* warnings,
                   std::string* error);

}  // namespace web
