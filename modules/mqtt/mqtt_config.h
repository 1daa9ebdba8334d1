// mqtt.conf: the broker, the topics and the bounds of the module.
//
//   host = 127.0.0.1            ; the broker
//   port = 1883                 ; 8883 is usual with TLS
//   prefix = qvserver           ; topics are PREFIX/SERVER/...
//   server = site-a-01          ; default: the host name
//   stats_seconds = 10          ; bus statistics this often; 0: never
//   keepalive_seconds = 30      ; a silent broker counts as gone after 1.5 times this
//   client_id = qvserver-site-a-01
//   user = recorder             ; with password_file, the broker's login
//   password_file = /etc/qvserver/mqtt.password   ; its first line is the password
//   ca_file = /etc/qvserver/broker-ca.pem         ; TLS, checking the broker against it
//   cert_file = /etc/qvserver/client.pem          ; TLS client certificate ...
//   key_file = /etc/qvserver/client.key           ; ... and its key
//   queue_messages = 1000       ; messages kept while the broker is away ...
//   queue_bytes = 4M            ; ... and their bytes; the oldest go first
//   reconnect_seconds = 1       ; first wait before a new connection attempt,
//   reconnect_max_seconds = 60  ; doubling up to this
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mqtt {

struct MqttConfig {
  std::string host = "127.0.0.1";
  int port = 1883;
  std::string prefix = "qvserver";
  std::string server;       // a topic level (TopicLevel), never empty after loading
  std::string serverGiven;  // as configured or as the host name read
  int statsSeconds = 10;
  int keepaliveSeconds = 30;
  std::string clientId;
  std::string user;
  std::string password;  // read from password_file; never logged
  std::string passwordFile;
  std::string caFile, certFile, keyFile;  // TLS when caFile is set
  size_t queueMessages = 1000;
  uint64_t queueBytes = 4u << 20;
  int reconnectSeconds = 1;
  int reconnectMaxSeconds = 60;

  bool tls() const { return !caFile.empty(); }
  // "PREFIX/SERVER/"
  std::string base() const { return prefix + "/" + server + "/"; }
};

// Reads `path`; a missing file leaves every default. False with `error`
// naming file, line and key (never the password).
bool LoadMqttConfig(const std::string& path, MqttConfig* config, std::vector<std::string>* notes,
                    std::string* error);

}  // namespace mqtt
