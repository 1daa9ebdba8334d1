/*
 * Fills a MqttConfig from key and value entries, on top of the defaults its members already hold.
 * Entries are checked one by one, and the first bad value ends the load with an error, while an
 * unknown key only adds a note. Rules that span several keys are checked after the loop, because
 * keys may come in any order. The server name and client id are settled last. After a false return
 * the config may be partly filled and must not be used.
 */
#include "modules/mqtt/mqtt_config.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "modules/common/ini_file.h"
#include "modules/mqtt/topics.h"

namespace mqtt {
namespace {

// Opens the file rather than only looking for it, so a wrong path or missing permission is
// reported at load, with the line that named it.
bool Readable(const std::string& path, std::string* why) {
  std::ifstream in(path, std::ios::binary);
  if (in) return true;
  *why = "'" + path + "' cannot be read: " + std::strerror(errno);
  return false;
}

// The first line of the file, without its line end.
bool ReadPassword(const std::string& path, std::string* password, std::string* why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *why = "'" + path + "' cannot be read: " + std::strerror(errno);
    return false;
  }
  std::getline(in, *password);
  // getline drops the newline but keeps the carriage return of a file with CRLF line ends, which
  // would otherwise become part of the password. Spaces are kept.
  if (!password->empty() && password->back() == '\r') password->pop_back();
  if (password->empty()) {
    *why = "'" + path + "' holds no password on its first line";
    return false;
  }
  return true;
}

std::string HostName() {
  char name[256] = {};
  // The last byte is held back and the buffer starts zeroed, so the name is terminated even if it
  // was cut.
  if (gethostname(name, sizeof name - 1) != 0) return "qvserver";
  return name;
}

}  // namespace

bool LoadMqttConfig(const std::string& path, MqttConfig* config, std::vector<std::string>* notes,
                    std::string* error) {
  qvm::IniFile file;
  // Only a file that does not exist means defaults. Any other failure, such as a directory that
  // may not be searched, goes on to ReadIniFile. errno is read only after access has failed.
  if (access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
    notes->push_back(path + " not found: the defaults apply");
  } else if (!qvm::ReadIniFile(path, &file, error)) {
    return false;
  }
  // The line of whichever reconnect key came last, for the error that compares the two.
  int reconnectLine = 0;
  for (const qvm::IniEntry& entry : file.entries) {
    const std::string where = qvm::Where(file, entry);
    if (!entry.section.empty()) {
      *error = where + "mqtt.conf has no sections";
      return false;
    }
    const std::string& v = entry.value;
    std::string why;
    uint64_t n = 0;
    // Leaves the parsed value in n, which the branches then narrow to the field's type; every
    // maximum passed fits it.
    auto number = [&](uint64_t min, uint64_t max, const char* unit) {
      if (qvm::ParseUnsigned(v, min, max, &n, &why)) return true;
      *error = where + why + unit;
      return false;
    };
    auto text = [&](std::string* out) {
      if (v.empty()) {
        *error = where + "empty";
        return false;
      }
      *out = v;
      return true;
    };
    auto readFile = [&](std::string* out) {
      if (!text(out)) return false;
      if (Readable(v, &why)) return true;
      *error = where + why;
      return false;
    };
    const std::string& k = entry.key;
    bool ok = true;
    if (k == "host") {
      ok = text(&config->host);
    } else if (k == "port") {
      ok = number(1, 65535, "");
      config->port = static_cast<int>(n);
    } else if (k == "prefix") {
      if (!IsValidPrefix(v, &why)) {
        *error = where + "'" + v + "' " + why;
        return false;
      }
      config->prefix = v;
    } else if (k == "server") {
      ok = text(&config->serverGiven);
    } else if (k == "stats_seconds") {
      ok = number(0, 86400, " (seconds)");
      config->statsSeconds = static_cast<int>(n);
    } else if (k == "keepalive_seconds") {
      ok = number(5, 3600, " (seconds)");
      config->keepaliveSeconds = static_cast<int>(n);
    } else if (k == "client_id") {
      ok = text(&config->clientId);
    } else if (k == "user") {
      ok = text(&config->user);
    } else if (k == "password_file") {
      // Returns at once instead of setting ok, so an empty value is never opened as a path.
      if (!text(&config->passwordFile)) return false;
      if (!ReadPassword(v, &config->password, &why)) {
        *error = where + why;
        return false;
      }
    } else if (k == "ca_file") {
      ok = readFile(&config->caFile);
    } else if (k == "cert_file") {
      ok = readFile(&config->certFile);
    } else if (k == "key_file") {
      ok = readFile(&config->keyFile);
    } else if (k == "queue_messages") {
      ok = number(1, 1000000, " (messages)");
      config->queueMessages = static_cast<size_t>(n);
    } else if (k == "queue_bytes") {
      // n is compared only once the parse has succeeded. 1000 parses but is under 4096, so why is
      // still empty and the range text is used instead.
      if (!qvm::ParseBytes(v, &n, &why) || n < 4096 || n > (1ull << 30)) {
        *error = where + (why.empty() ? "must be between 4K and 1G" : why);
        return false;
      }
      config->queueBytes = n;
    } else if (k == "reconnect_seconds") {
      ok = number(1, 3600, " (seconds)");
      config->reconnectSeconds = static_cast<int>(n);
      reconnectLine = entry.line;
    } else if (k == "reconnect_max_seconds") {
      ok = number(1, 3600, " (seconds)");
      config->reconnectMaxSeconds = static_cast<int>(n);
      reconnectLine = entry.line;
    } else {
      notes->push_back(where +
                       "unknown key, ignored (host, port, prefix, server, stats_seconds, "
                       "keepalive_seconds, client_id, user, password_file, ca_file, cert_file, "
                       "key_file, queue_messages, queue_bytes, reconnect_seconds, "
                       "reconnect_max_seconds)");
    }
    // Number keys are stored before this check, so a refused value can already have overwritten
    // the default.
    if (!ok) return false;
  }
  // True when exactly one of the two is set. ReadPassword refuses an empty password, so an empty
  // one here means that no password_file was given.
  if (config->password.empty() != config->user.empty()) {
    *error = path + ": user and password_file go together";
    return false;
  }
  if (config->certFile.empty() != config->keyFile.empty()) {
    *error = path + ": cert_file and key_file go together";
    return false;
  }
  // The check above has paired certificate and key, so testing the certificate covers both.
  if (!config->certFile.empty() && config->caFile.empty()) {
    *error = path + ": cert_file needs ca_file (TLS checks the broker first)";
    return false;
  }
  // One key alone can break this rule: reconnect_seconds = 120 fails against the default maximum
  // of 60. The defaults, 1 and 60, pass, so reconnectLine has been set whenever this error is
  // raised.
  if (config->reconnectMaxSeconds < config->reconnectSeconds) {
    *error = path + ":" + std::to_string(reconnectLine) +
             ": reconnect_max_seconds is less than reconnect_seconds";
    return false;
  }
  // The order matters: the host name stands in for a missing server, TopicLevel turns that into
  // the topic level, and the default client id is built from the result.
  if (config->serverGiven.empty()) config->serverGiven = HostName();
  config->server = TopicLevel(config->serverGiven);
  if (config->server != config->serverGiven)
    notes->push_back("server name '" + config->serverGiven + "' is published as '" +
                     config->server + "'");
  if (config->clientId.empty()) config->clientId = "qvserver-" + config->server;
  return true;
}

}  // namespace mqtt
