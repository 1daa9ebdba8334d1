/*
 * Keeps a connection to the broker going from a thread of its own and passes messages both ways.
 * Start sets up the libmosquitto client and launches Run, which in each round attempts a
 * connection if one is due, queues statistics, sends from the outbox and then waits in Service.
 * The library's callbacks run on that same thread, from inside the calls made there, and change
 * the state that the next round acts on: connected, greet, inflight and nextAttempt. Another
 * thread can cut the wait short through Wake, and Stop ends the loop and joins the thread.
 */
#include "modules/mqtt/link.h"

#include <poll.h>
#include <pthread.h>
#include <qvserver/qvcommand.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <random>
#include <vector>

#include "modules/mqtt/commands.h"
#include "modules/mqtt/log.h"

namespace mqtt {
namespace {

constexpr int QOS = 1;

int64_t WallNow() { return static_cast<int64_t>(std::time(nullptr)); }

// An encrypted key file would make OpenSSL ask on the terminal; the module
// has none, so such a key fails to load instead.
int NoPassphrase(char*, int, int, void*) { return 0; }

// Uses the errno the caller saved, since later calls may have changed the current one. The
// library's text is cleared after use so that it does not turn up again with a later, unrelated
// failure.
std::string Reason(int rc, int savedErrno, std::string* libraryError) {
  std::string why =
      rc == MOSQ_ERR_ERRNO && savedErrno != 0 ? strerror(savedErrno) : mosquitto_strerror(rc);
  if (!libraryError->empty()) why += " (" + *libraryError + ")";
  libraryError->clear();
  return why;
}

}  // namespace

Link::Link(MqttConfig settings, Outbox* queue, const qvm::Host* hostLink)
    : config(std::move(settings)),
      base(config.base()),
      where(config.host + ":" + std::to_string(config.port)),
      outbox(queue),
      host(hostLink),
      backoff(std::chrono::seconds(config.reconnectSeconds),
              std::chrono::seconds(config.reconnectMaxSeconds), std::random_device{}()) {}

Link::~Link() {
  // The thread polls wakeFd, so it has to be joined before the descriptor is closed.
  Stop();
  if (wakeFd >= 0) close(wakeFd);
}

bool Link::Start(std::string* error) {
  wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd < 0) {
    *error = std::string("eventfd: ") + strerror(errno);
    return false;
  }
  // The true asks for a clean session: the broker keeps no subscriptions between connections, so
  // Greet subscribes again each time. The last argument comes back as self in every callback.
  client.reset(mosquitto_new(config.clientId.c_str(), true, this));
  if (!client) {
    *error = std::string("the MQTT client cannot be made: ") + strerror(errno);
    return false;
  }
  mosquitto* c = client.get();
  mosquitto_int_option(c, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_int_option(c, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect_callback_set(
      c, [](mosquitto*, void* self, int rc) { static_cast<Link*>(self)->OnConnect(rc); });
  mosquitto_disconnect_callback_set(
      c, [](mosquitto*, void* self, int rc) { static_cast<Link*>(self)->OnDisconnect(rc); });
  mosquitto_publish_callback_set(
      c, [](mosquitto*, void* self, int mid) { static_cast<Link*>(self)->OnPublish(mid); });
  mosquitto_message_callback_set(c, [](mosquitto*, void* self, const mosquitto_message* m) {
    static_cast<Link*>(self)->OnMessage(m);
  });
  // libmosquitto says why a TLS handshake failed only in its own log.
  mosquitto_log_callback_set(c, [](mosquitto*, void* self, int level, const char* text) {
    if (level == MOSQ_LOG_ERR) static_cast<Link*>(self)->libraryError = text;
  });
  const Message will = AvailabilityMessage(base, false);
  // The will has to be set before connecting, since it travels in the CONNECT packet. The broker
  // publishes it, retained, when the connection ends without a DISCONNECT.
  int rc = mosquitto_will_set(c, will.topic.c_str(), static_cast<int>(will.payload.size()),
                              will.payload.data(), QOS, true);
  if (rc != MOSQ_ERR_SUCCESS) {
    *error = "the last will cannot be set on " + will.topic + ": " + mosquitto_strerror(rc);
    return false;
  }
  if (!config.user.empty()) {
    rc = mosquitto_username_pw_set(c, config.user.c_str(), config.password.c_str());
    // The client keeps its own copy; this one is not needed any more.
    auto& password = const_cast<std::string&>(config.password);
    // explicit_bzero is used because a compiler may drop a plain memset on memory that is not read
    // again. It runs before rc is checked, so a failure clears the password too.
    explicit_bzero(password.data(), password.size());
    password.clear();
    if (rc != MOSQ_ERR_SUCCESS) {
      *error = std::string("the user name cannot be set: ") + mosquitto_strerror(rc);
      return false;
    }
  }
  if (config.tls()) {
    rc =
        mosquitto_tls_set(c, config.caFile.c_str(), nullptr,
                          config.certFile.empty() ? nullptr : config.certFile.c_str(),
                          config.keyFile.empty() ? nullptr : config.keyFile.c_str(), &NoPassphrase);
    if (rc != MOSQ_ERR_SUCCESS) {
      *error = std::string("TLS cannot be set up with ca_file ") + config.caFile +
               (config.certFile.empty() ? "" : ", cert_file " + config.certFile) + ": " +
               mosquitto_strerror(rc);
      return false;
    }
  }
  nextAttempt = Clock::now();
  thread = std::thread(&Link::Run, this);
  return true;
}

void Link::Stop() {
  if (!thread.joinable()) return;
  // stop is set before the wake-up so that the loop sees it when poll returns. Clearing
  // wakePending makes Wake write even when an earlier wake-up is still marked.
  stop = true;
  wakePending = false;
  Wake();
  thread.join();
}

void Link::Wake() {
  // Only the caller that changes the flag from false to true writes, so a burst of calls costs one
  // system call.
  if (wakePending.exchange(true)) return;
  uint64_t one = 1;
  ssize_t ignored = write(wakeFd, &one, sizeof one);
  (void)ignored;
}

void Link::Run() {
  pthread_setname_np(pthread_self(), "qv-mqtt");  // for top -H and the benchmark
  const bool stats = config.statsSeconds > 0;
  const auto statsPeriod = std::chrono::seconds(stats ? config.statsSeconds : 1);
  Clock::time_point nextStats = Clock::now() + statsPeriod;
  while (!stop) {
    Clock::time_point now = Clock::now();
    if (mosquitto_socket(client.get()) < 0 && now >= nextAttempt) Attempt();
    if (stats && now >= nextStats) {
      PublishStatistics();
      nextStats += statsPeriod;
      // Missed periods are skipped, not made up: with a period of 10 s, due at 100 and reached at
      // 125, the next would be 110, so it becomes 135.
      if (nextStats <= now) nextStats = now + statsPeriod;
    }
    // Greeting comes before Send, so the online message and the current states go out ahead of the
    // queued ones.
    if (connected && greet) Greet();
    if (connected) Send();
    // The wait is at most 1 s, so mosquitto_loop_misc gets its regular call and keep-alive works.
    // Due statistics or, without a socket, the next attempt shorten it.
    auto until = std::min(now + std::chrono::seconds(1), stats ? nextStats : now + statsPeriod);
    if (mosquitto_socket(client.get()) < 0) until = std::min(until, nextAttempt);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    // poll takes a negative timeout as no limit, so a time already past must become 0.
    Service(static_cast<int>(std::max<int64_t>(0, wait.count())));
  }
  Shutdown();
}

// One wait for the socket or a wake-up, then what the socket is ready for.
void Link::Service(int timeoutMs) {
  mosquitto* c = client.get();
  pollfd fds[2] = {{wakeFd, POLLIN, 0}, {mosquitto_socket(c), POLLIN, 0}};
  // POLLOUT is asked for only when output is waiting; an idle socket is normally writable, and
  // poll would otherwise return at once, over and over.
  if (fds[1].fd >= 0 && mosquitto_want_write(c)) fds[1].events |= POLLOUT;
  int n = poll(fds, fds[1].fd >= 0 ? 2 : 1, timeoutMs);
  if (n < 0 && errno != EINTR) Log(QV_LOG_ERROR, "poll: %s", strerror(errno));
  if (fds[0].revents & POLLIN) {
    wakePending = false;
    uint64_t count;
    ssize_t ignored = read(wakeFd, &count, sizeof count);
    (void)ignored;
  }
  if (fds[1].fd < 0) return;
  // Errors and hang-ups go to the read as well, so that the library notices them and calls
  // OnDisconnect. The read may close the socket, hence the fresh checks below.
  if (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) mosquitto_loop_read(c, 1);
  if (mosquitto_socket(c) >= 0 && (fds[1].revents & POLLOUT)) mosquitto_loop_write(c, 1);
  // Keep-alive: a ping when due, and a connection (or an attempt) that has
  // heard nothing for 1.5 keep-alive periods is given up.
  if (mosquitto_socket(c) >= 0) mosquitto_loop_misc(c);
}

void Link::Attempt() {
  errno = 0;
  // The first call hands over host, port and keep-alive time, which the client stores; reconnects
  // reuse them. errno is zeroed above so that Reason cannot report a stale value.
  int rc = attemptStarted ? mosquitto_reconnect_async(client.get())
                          : mosquitto_connect_async(client.get(), config.host.c_str(), config.port,
                                                    config.keepaliveSeconds);
  int savedErrno = errno;
  if (rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_CONN_PENDING) {
    attemptStarted = true;
    return;
  }
  if (rc == MOSQ_ERR_ERRNO || rc == MOSQ_ERR_EAI) attemptStarted = true;
  std::string why =
      rc == MOSQ_ERR_EAI ? "the host name does not resolve" : Reason(rc, savedErrno, &libraryError);
  OnDisconnect(-1);  // schedules the next attempt
  if (why != lastFailure) {
    Log(QV_LOG_WARNING, "cannot connect to the broker at %s: %s; trying again with back-off",
        where.c_str(), why.c_str());
    lastFailure = why;
  }
}

void Link::Send() {
  while (connected && inflight.size() < WINDOW) {
    // Drops are reported first after a connection, and otherwise once the
    // queue is half empty again: a broker that keeps up badly gets one
    // report per backlog, not one per message that fell out.
    int64_t since = 0;
    const bool report = !reportedSinceConnect || outbox->size() <= config.queueMessages / 2;
    reportedSinceConnect = true;
    if (uint64_t dropped = report ? outbox->TakeDrops(&since) : 0) {
      uint64_t total = outbox->droppedTotal();
      Log(QV_LOG_WARNING, "%llu messages were dropped from the full queue (%llu in all)",
          static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(total));
      Publish(DroppedMessage(base, dropped, total, since, WallNow()));
      continue;
    }
    Message m;
    if (!outbox->Pop(&m)) return;
    Publish(m);
  }
}

bool Link::Publish(const Message& m, int* midOut) {
  int mid = 0;
  int rc = mosquitto_publish(client.get(), &mid, m.topic.c_str(),
                             static_cast<int>(m.payload.size()), m.payload.data(), QOS, m.retain);
  if (rc != MOSQ_ERR_SUCCESS) {
    Log(QV_LOG_ERROR, "cannot publish on %s: %s", m.topic.c_str(), mosquitto_strerror(rc));
    return false;
  }
  // The acknowledgement of a QoS 1 message arrives through mosquitto_loop_read on this thread, so
  // it cannot come before the id is stored.
  inflight.insert(mid);
  if (midOut != nullptr) *midOut = mid;
  return true;
}

void Link::PublishStatistics() {
  const QvHostServices* services = QvGetHostServices ? QvGetHostServices() : nullptr;
  if (services == nullptr) return;
  QvBusStatistics bus;
  QV_PRESET(&bus, QvBusStatistics, 1);
  int32_t count = services->readStatistics(&bus, nullptr, 0);
  if (count < 0) return;
  // The first call only asks for the number of modules. Four spare places allow for modules that
  // appear before the second call: 3 reported gives room for 7, and if 9 are then reported, 7 are
  // kept.
  std::vector<QvModuleStatistics> modules(static_cast<size_t>(count) + 4);
  for (QvModuleStatistics& m : modules) QV_PRESET(&m, QvModuleStatistics, 1);
  count = services->readStatistics(&bus, modules.data(), static_cast<uint32_t>(modules.size()));
  if (count < 0) return;
  modules.resize(std::min(modules.size(), static_cast<size_t>(count)));
  OwnFigures own;
  own.published = publishedCount;
  own.queued = outbox->size();
  own.dropped = outbox->droppedTotal();
  own.connections = connectionCount;
  own.commands = commands;
  // Goes through the outbox, not straight to Publish, because Run also calls this while there is
  // no connection.
  outbox->Push(StatisticsMessage(base, bus, modules, own, WallNow()), WallNow());
}

void Link::OnConnect(int rc) {
  if (rc != 0) {
    std::string why = mosquitto_connack_string(rc);
    // In MQTT 3.1.1, 4 means a bad user name or password and 5 not authorized, so the message says
    // which credentials were in use.
    if (rc == 4 || rc == 5)
      why += config.user.empty()
                 ? " (no user is configured)"
                 : " (user '" + config.user + "', password from " + config.passwordFile + ")";
    if (why != lastFailure) {
      Log(QV_LOG_ERROR, "the broker at %s refused the connection: %s; trying again with back-off",
          where.c_str(), why.c_str());
      lastFailure = why;
    }
    return;  // libmosquitto closes the socket and calls OnDisconnect
  }
  connected = true;
  libraryError.clear();
  ++connectionCount;
  Log(QV_LOG_INFO, "connected to the broker at %s%s as %s, publishing under %s", where.c_str(),
      config.tls() ? " (TLS)" : "", config.clientId.c_str(), base.c_str());
  lastFailure.clear();
  backoff.Reset();
  inflight.clear();
  reportedSinceConnect = false;
  // libmosquitto holds its own locks while it calls back, so the first
  // messages go out from Run, after the callback has returned.
  greet = true;
}

void Link::Greet() {
  greet = false;
  Publish(AvailabilityMessage(base, true));
  const std::string commandTopics = base + "command/#";
  int rc = mosquitto_subscribe(client.get(), nullptr, commandTopics.c_str(), QOS);
  if (rc != MOSQ_ERR_SUCCESS)
    Log(QV_LOG_ERROR, "cannot subscribe to %s: %s", commandTopics.c_str(), mosquitto_strerror(rc));
  for (const Message& m : outbox->States()) Publish(m);
}

void Link::OnDisconnect(int rc) {
  int savedErrno = errno;
  const bool wasConnected = connected;
  connected = false;
  greet = false;
  inflight.clear();
  if (stop) return;
  // Each call moves the sequence on until OnConnect resets it. With a first wait of 1 s the third
  // failure waits 4 s, spread to between 3.2 and 4.8 s, unless the ceiling is lower.
  auto wait = backoff.Next();
  nextAttempt = Clock::now() + wait;
  if (rc == -1) return;  // a failed attempt, logged by Attempt
  if (wasConnected) {
    std::string why = rc == 0 ? "closed" : Reason(rc, savedErrno, &libraryError);
    Log(QV_LOG_WARNING, "connection to the broker at %s lost (%s); reconnecting in %.1f s",
        where.c_str(), why.c_str(), static_cast<double>(wait.count()) / 1000);
    lastFailure.clear();
  } else {
    std::string why = Reason(rc, savedErrno, &libraryError);
    if (why != lastFailure && rc != MOSQ_ERR_CONN_REFUSED) {
      Log(QV_LOG_WARNING, "cannot connect to the broker at %s: %s; trying again with back-off",
          where.c_str(), why.c_str());
      lastFailure = why;
    }
  }
}

void Link::OnPublish(int mid) {
  // An acknowledgement for an id cleared by a disconnect is not counted.
  if (inflight.erase(mid) > 0) ++publishedCount;
}

void Link::OnMessage(const mosquitto_message* message) {
  const std::string prefix = base + "command/";
  std::string_view topic(message->topic);
  // The filter command/# also matches the bare topic ending in "command", which has no levels to
  // parse and is dropped here.
  if (topic.substr(0, prefix.size()) != prefix) return;
  std::string_view levels = topic.substr(prefix.size());
  std::string_view payload(static_cast<const char*>(message->payload),
                           static_cast<size_t>(std::max(0, message->payloadlen)));
  const int64_t now = WallNow();
  // The next number is passed in but taken only when the command is valid, so invalid commands
  // leave no gap in the sequence.
  Command command = ParseCommand(levels, payload, message->retain, commandSequence + 1, now);
  int32_t verdict = POST_NOT_ADMITTED;
  if (command.valid) {
    ++commandSequence;
    verdict = host->Post(QV_COMMAND_SELECT, QV_RECORDING_COMMAND_TYPE, 0, &command.recording,
                         sizeof command.recording);
    ++commands;
    Log(QV_LOG_INFO, "command recording %s for camera %s from the broker: %s",
        command.recording.action == QV_RECORDING_ON ? "on" : "off", command.recording.camera,
        verdict == POST_ACCEPTED ? "posted" : "refused by the bus");
  } else {
    Log(QV_LOG_INFO, "command on %.*s not carried out: %s", static_cast<int>(topic.size()),
        topic.data(), command.error.c_str());
  }
  // Queued because this runs inside a library callback; Run sends it in a later round.
  outbox->Push(ReplyMessage(base, levels, command, verdict, now), now);
}

void Link::Shutdown() {
  mosquitto* c = client.get();
  if (connected) {
    int mid = -1;
    // A proper DISCONNECT makes the broker discard the will, so the offline message is published
    // here. The loop gives its acknowledgement up to STOP_FLUSH to arrive, serving the socket
    // meanwhile.
    if (Publish(AvailabilityMessage(base, false), &mid)) {
      const auto deadline = Clock::now() + STOP_FLUSH;
      while (connected && inflight.count(mid) > 0 && Clock::now() < deadline) Service(100);
    }
    mosquitto_disconnect(c);
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    while (mosquitto_socket(c) >= 0 && mosquitto_want_write(c) && Clock::now() < deadline)
      Service(100);
  } else if (mosquitto_socket(c) >= 0) {
    mosquitto_disconnect(c);
  }
  if (size_t left = outbox->size())
    Log(QV_LOG_INFO, "%zu messages were still queued at stop and are not published", left);
}

}  // namespace mqtt
