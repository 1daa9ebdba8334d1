// What a module author might use instead of the bus: ZeroMQ inproc PUB/SUB.
// Each producer has its own PUB socket; each subscriber is a thread with one
// SUB socket connected to every producer and to a control socket. Every
// message is a 12-byte prefix (kind, producer, seq) followed by the payload,
// copied once into the message. High-water marks are off (0), so PUB never
// drops; the harness bounds what is in flight.
#include <zmq.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "bench/placement.h"
#include "bench/transport.h"

namespace {

enum Kind : uint32_t { DATA = 0, SYNC = 1, STOP = 2 };

struct Prefix {
  uint32_t kind;
  uint32_t producer;
  uint32_t seq;
};

class ZmqTransport : public Transport {
 public:
  ZmqTransport(const Cell& cell, std::vector<BenchReceiver*>& receivers)
      : context(zmq_ctx_new()), synced(receivers.size()) {
    const int unlimited = 0;
    for (int p = 0; p <= cell.producers; ++p) {  // the last one is the control socket
      void* socket = zmq_socket(context, ZMQ_PUB);
      zmq_setsockopt(socket, ZMQ_SNDHWM, &unlimited, sizeof unlimited);
      zmq_bind(socket, Endpoint(p).c_str());
      publishers.push_back(socket);
    }
    for (auto& flags : synced) flags = std::vector<std::atomic<bool>>(cell.producers);
    for (size_t i = 0; i < receivers.size(); ++i) {
      subscribers.emplace_back([this, i, r = receivers[i], n = cell.producers, pin = cell.pinned] {
        if (pin) Placement::Pin(1 + n + static_cast<int>(i));
        Subscribe(i, r, n);
      });
    }
    // SUB connections and subscriptions settle asynchronously: publish a sync
    // message from every producer until every subscriber has seen each one.
    for (bool all = false; !all;) {
      for (int p = 0; p < cell.producers; ++p) Send(publishers[p], SYNC, p, 0, nullptr, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      all = true;
      for (auto& flags : synced)
        for (auto& flag : flags) all = all && flag.load();
    }
  }

  ~ZmqTransport() override {
    Send(publishers.back(), STOP, 0, 0, nullptr, 0);
    for (auto& thread : subscribers) thread.join();
    const int linger = 0;
    for (void* socket : publishers) {
      zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
      zmq_close(socket);
    }
    zmq_ctx_term(context);
  }

  bool Post(int producer, uint32_t seq, const uint8_t* payload, uint32_t length) override {
    return Send(publishers[producer], DATA, producer, seq, payload, length);
  }

 private:
  static std::string Endpoint(int index) { return "inproc://qvbench-" + std::to_string(index); }

  static bool Send(void* socket, uint32_t kind, int producer, uint32_t seq, const uint8_t* payload,
                   uint32_t length) {
    zmq_msg_t message;
    if (zmq_msg_init_size(&message, sizeof(Prefix) + length) != 0) return false;
    auto* bytes = static_cast<uint8_t*>(zmq_msg_data(&message));
    const Prefix prefix = {kind, static_cast<uint32_t>(producer), seq};
    std::memcpy(bytes, &prefix, sizeof prefix);
    if (length != 0) std::memcpy(bytes + sizeof prefix, payload, length);
    if (zmq_msg_send(&message, socket, 0) < 0) {
      zmq_msg_close(&message);
      return false;
    }
    return true;
  }

  void Subscribe(size_t index, BenchReceiver* receiver, int producers) {
    void* socket = zmq_socket(context, ZMQ_SUB);
    const int unlimited = 0;
    zmq_setsockopt(socket, ZMQ_RCVHWM, &unlimited, sizeof unlimited);
    zmq_setsockopt(socket, ZMQ_SUBSCRIBE, "", 0);
    for (int p = 0; p <= producers; ++p) zmq_connect(socket, Endpoint(p).c_str());
    zmq_msg_t message;
    zmq_msg_init(&message);
    for (;;) {
      if (zmq_msg_recv(&message, socket, 0) < 0) {
        if (zmq_errno() == EINTR) continue;
        break;
      }
      const auto* bytes = static_cast<const uint8_t*>(zmq_msg_data(&message));
      Prefix prefix;
      std::memcpy(&prefix, bytes, sizeof prefix);
      if (prefix.kind == STOP) break;
      if (prefix.kind == SYNC) {
        synced[index][prefix.producer].store(true);
        continue;
      }
      BenchReceive(receiver, bytes + sizeof prefix,
                   static_cast<uint32_t>(zmq_msg_size(&message) - sizeof prefix), prefix.producer,
                   prefix.seq);
    }
    zmq_msg_close(&message);
    const int linger = 0;
    zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
    zmq_close(socket);
  }

  void* context;
  std::vector<void*> publishers;                       // one per producer, then the control socket
  std::vector<std::vector<std::atomic<bool>>> synced;  // [subscriber][producer]
  std::vector<std::thread> subscribers;
};

}  // namespace

std::unique_ptr<Transport> MakeZmqTransport(const Cell& cell,
                                            std::vector<BenchReceiver*>& receivers, std::string&) {
  return std::make_unique<ZmqTransport>(cell, receivers);
}
