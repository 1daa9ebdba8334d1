// The connection to the broker: one thread of the module's own, which owns
// the libmosquitto client and is the only thread that calls it.
//
// The thread connects without blocking (libmosquitto's asynchronous connect
// in the module's own poll loop), waits between attempts with back-off, and
// while connected takes messages from the Outbox and publishes them at
// QoS 1, with at most WINDOW of them unacknowledged: a broker that stops
// reading holds up only this thread, and the queue, not libmosquitto's,
// is what fills and drops. It also publishes the bus statistics every
// stats_seconds and carries commands from the broker onto the bus.
//
// At every connection it publishes, before anything queued: availability
// "online" (retained; the broker's last will says "offline"), the count of
// messages dropped since the last report, and the latest message of every
// state topic. It subscribes to PREFIX/SERVER/command/#.
//
// Lifetime: Start (from Open) starts the thread; Stop (from Close) tells
// it to publish "offline", disconnect and end, and joins it. The thread
// touches the client, the Outbox, the host callback (commands) and the host
// services (statistics, log) last, all of which outlive it.
#pragma once

#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "modules/common/host.h"
#include "modules/mqtt/backoff.h"
#include "modules/mqtt/mqtt_config.h"
#include "modules/mqtt/outbox.h"

namespace mqtt {

class Link {
 public:
  // Messages handed to libmosquitto and not yet acknowledged, at most.
  static constexpr size_t WINDOW = 20;
  // How long Stop waits for "offline" to be acknowledged.
  static constexpr std::chrono::seconds STOP_FLUSH{2};

  Link(MqttConfig config, Outbox* outbox, const qvm::Host* host);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Sets the client up and starts the thread; false with `error` when the
  // client cannot be made (TLS files the library refuses, no memory).
  bool Start(std::string* error);
  void Stop();
  // Any thread: messages are waiting in the Outbox. Cheap when the thread
  // has been woken already.
  void Wake();

  // Totals for the summary at stop; any thread.
  uint64_t published() const { return publishedCount.load(); }
  uint64_t connections() const { return connectionCount.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct ClientDeleter {
    void operator()(mosquitto* m) const { mosquitto_destroy(m); }
  };

  void Run();
  void Attempt();
  void Send();
  bool Publish(const Message& m, int* mid = nullptr);
  void PublishStatistics();
  void Greet();
  void Service(int timeoutMs);
  void Shutdown();

  void OnConnect(int rc);
  void OnDisconnect(int rc);
  void OnPublish(int mid);
  void OnMessage(const mosquitto_message* message);

  const MqttConfig config;  // the password is handed to the client and cleared here
  const std::string base;   // PREFIX/SERVER/
  const std::string where;  // "HOST:PORT", for log lines
  Outbox* const outbox;
  const qvm::Host* const host;
  std::unique_ptr<mosquitto, ClientDeleter> client;
  int wakeFd = -1;                       // an eventfd; written by Wake, drained by the thread
  std::atomic<bool> wakePending{false};  // set by Wake, cleared by the thread before draining
  std::atomic<bool> stop{false};
  std::thread thread;

  // The thread's own; nobody else touches them while it runs.
  bool connected = false;
  bool greet = false;           // connected, and the first messages are not out yet
  bool attemptStarted = false;  // mosquitto_connect_async has been called once
  std::set<int> inflight;       // message ids published and not yet acknowledged
  Backoff backoff;
  Clock::time_point nextAttempt;
  std::string lastFailure;            // the failure last logged, to say each reason once
  std::string libraryError;           // libmosquitto's last error line (TLS), for the next failure
  bool reportedSinceConnect = false;  // drops have been looked at since the connection
  uint32_t commandSequence = 0;

  std::atomic<uint64_t> publishedCount{0};
  std::atomic<uint64_t> connectionCount{0};
  std::atomic<uint64_t> commands{0};
};

}  // namespace mqtt
