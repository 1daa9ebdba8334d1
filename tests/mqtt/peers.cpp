#include "tests/mqtt/peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "modules/mqtt/json.h"

namespace qvmqtt {

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

namespace {

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

}  // namespace

Broker::Broker(const std::string& directory, const std::string& listeners, int port)
    : dir(directory), listenPort(port) {
  const passwd* user = getpwuid(geteuid());
  qvrec::WriteText(dir + "/mosquitto.conf",
                   "user " + std::string(user != nullptr ? user->pw_name : "root") +
                       "\npersistence true\npersistence_location " + dir +
                       "/\nautosave_interval 1\nlog_dest file " + dir +
                       "/broker.log\nlog_type error\nlog_type warning\nlog_type notice\n" +
                       listeners);
}

Broker::~Broker() { Stop(); }

bool Broker::Start() {
  child = std::make_unique<Child>(
      std::vector<std::string>{"/usr/sbin/mosquitto", "-c", dir + "/mosquitto.conf"},
      dir + "/broker.out");
  return qvrec::WaitFor([&] { return Accepts(listenPort); }, 10s);
}

void Broker::Stop() {
  if (!child) return;
  child->Signal(SIGCONT);
  child->Signal(SIGTERM);
  child->Wait(10s);
  child.reset();
}

void Broker::Pause() { child->Signal(SIGSTOP); }
void Broker::Resume() { child->Signal(SIGCONT); }

std::string Broker::Log() const {
  return qvrec::ReadText(dir + "/broker.log") + qvrec::ReadText(dir + "/broker.out");
}

Subscriber::Subscriber(int port, const std::string& topicFilter, const std::string& clientId)
    : filter(topicFilter) {
  mosquitto_lib_init();
  client.reset(
      mosquitto_new(clientId.empty() ? nullptr : clientId.c_str(), clientId.empty(), this));
  mosquitto_connect_callback_set(client.get(), [](mosquitto* m, void* self, int rc) {
    if (rc == 0) mosquitto_subscribe(m, nullptr, static_cast<Subscriber*>(self)->filter.c_str(), 1);
  });
  mosquitto_subscribe_callback_set(client.get(), [](mosquitto*, void* self, int, int, const int*) {
    auto* s = static_cast<Subscriber*>(self);
    qvm::MutexLock lock(&s->mu);
    ++s->subscriptions;
  });
  mosquitto_message_callback_set(
      client.get(), [](mosquitto*, void* self, const mosquitto_message* m) {
        auto* s = static_cast<Subscriber*>(self);
        Received r{
            m->topic,
            std::string(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen)),
            m->retain};
        qvm::MutexLock lock(&s->mu);
        s->received.push_back(std::move(r));
      });
  mosquitto_reconnect_delay_set(client.get(), 1, 1, false);
  mosquitto_connect_async(client.get(), "127.0.0.1", port, 10);
  mosquitto_loop_start(client.get());
}

Subscriber::~Subscriber() {
  mosquitto_disconnect(client.get());
  mosquitto_loop_stop(client.get(), false);
  client.reset();
  mosquitto_lib_cleanup();
}

bool Subscriber::WaitSubscribed(std::chrono::milliseconds bound) {
  return qvrec::WaitFor(
      [&] {
        qvm::MutexLock lock(&mu);
        return subscriptions > 0;
      },
      bound);
}

std::vector<Received> Subscriber::Messages() {
  qvm::MutexLock lock(&mu);
  return received;
}

bool Subscriber::WaitFor(const std::function<bool(const std::vector<Received>&)>& condition,
                         std::chrono::milliseconds bound) {
  return qvrec::WaitFor([&] { return condition(Messages()); }, bound);
}

int Publish(int port, const std::string& topic, const std::string& payload, bool retain) {
  std::vector<std::string> argv = {
      "mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port), "-q", "1", "-t",
      topic,           "-m", payload};
  if (retain) argv.push_back("-r");
  return qvrec::Run(argv, 20s).status;
}

std::string CheckPayloads(const std::vector<Received>& messages, const std::string& base) {
  TempDir dir;
  std::string lines;
  for (const Received& r : messages) {
    if (r.topic.rfind(base, 0) != 0) return "error: " + r.topic + " is not below " + base;
    lines += "{\"topic\":";
    mqtt::AppendJsonString(&lines, r.topic.substr(base.size()));
    lines += ",\"payload\":";
    mqtt::AppendJsonString(&lines, r.payload);
    lines += "}\n";
  }
  qvrec::WriteText(dir / "messages", lines);
  qvrec::Ran ran = qvrec::Run({"/usr/bin/python3", Checker(), Schemas(), dir / "messages"});
  while (!ran.output.empty() && ran.output.back() == '\n') ran.output.pop_back();
  return ran.status == 0 ? ran.output : "error: " + ran.output;
}

std::string MqttModule() { return QVMQTT_MODULE; }
std::string Schemas() { return QVMQTT_SCHEMAS; }
std::string Checker() { return QVMQTT_CHECKER; }

}  // namespace qvmqtt
