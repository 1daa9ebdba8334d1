// What the MQTT tests run against: Debian's mosquitto broker on loopback,
// started by the test with a configuration file of its own, and a client of
// the test's own (libmosquitto) that records what the broker delivers.
#pragma once

#include <mosquitto.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "modules/common/sync.h"
#include "tests/recording/peers.h"

namespace qvmqtt {

using namespace std::chrono_literals;
using qvrec::Child;
using qvrec::TempDir;

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
int FreePort();

// mosquitto -c DIR/mosquitto.conf; the file starts with `user`, persistence
// in DIR and logging to DIR/broker.log, then `listeners` (the test's own
// "listener PORT 127.0.0.1" lines and their options).
class Broker {
 public:
  Broker(const std::string& dir, const std::string& listeners, int port);
  ~Broker();
  bool Start();  // and waits until `port` takes connections
  void Stop();   // SIGTERM: the broker saves its sessions and ends
  void Pause();  // SIGSTOP: connections stay open, nothing is read
  void Resume();
  int port() const { return listenPort; }
  std::string Log() const;

 private:
  std::string dir;
  int listenPort;
  std::unique_ptr<Child> child;
};

struct Received {
  std::string topic;
  std::string payload;
  bool retain = false;
};

// A subscriber on 127.0.0.1:port to `filter` at QoS 1. With a client id it
// keeps its session (clean session off), so that a broker that saved it
// delivers what was published while the subscriber was away. Reconnects by
// itself (libmosquitto's own thread).
class Subscriber {
 public:
  Subscriber(int port, const std::string& filter, const std::string& clientId = "");
  ~Subscriber();
  bool WaitSubscribed(std::chrono::milliseconds bound = 10s);
  std::vector<Received> Messages();
  // Waits until `condition` holds for the messages received.
  bool WaitFor(const std::function<bool(const std::vector<Received>&)>& condition,
               std::chrono::milliseconds bound = 20s);

 private:
  struct Deleter {
    void operator()(mosquitto* m) const { mosquitto_destroy(m); }
  };
  std::string filter;
  std::unique_ptr<mosquitto, Deleter> client;
  qvm::Mutex mu;
  std::vector<Received> received GUARDED_BY(mu);
  int subscriptions GUARDED_BY(mu) = 0;
};

// Publishes with mosquitto_pub; its exit status.
int Publish(int port, const std::string& topic, const std::string& payload, bool retain = false);

// Runs check_payloads.py over `messages` (topics below `base`): the kinds
// seen, comma-separated, or "error: ..." naming what broke a schema.
std::string CheckPayloads(const std::vector<Received>& messages, const std::string& base);

// Paths given by the build.
std::string MqttModule();
std::string Schemas();
std::string Checker();

}  // namespace qvmqtt
