// A lock-free peer of the minimal reference: the same delivery (one malloc +
// memcpy per payload, one delivering thread that calls the M subscribers in
// turn and frees the copy), but the queue is moodycamel's
// BlockingConcurrentQueue: a sub-queue per producer token, and the consumer
// takes whatever is there in bulk. It keeps each producer's order, not the
// order of posting across producers; the receivers check order per producer,
// so it is held to the same check as the others.
//
// Threads: the constructor starts the delivering thread and the destructor
// joins it; it touches the queue, the receivers and the copies it frees.
// Post is called by one thread per producer index (the harness's), each
// using only that producer's token; the destructor runs after every Post
// has returned.
#include <concurrentqueue/blockingconcurrentqueue.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "bench/transport.h"

namespace {

struct Item {
  uint32_t producer;  // STOP: the destructor's wake-up
  uint32_t seq;
  uint8_t* data;  // the copy, freed once delivered; null without payload
  uint32_t length;
};

constexpr uint32_t STOP = UINT32_MAX;
constexpr size_t BULK = 64;  // items taken per dequeue

using Queue = moodycamel::BlockingConcurrentQueue<Item>;

class LockfreeTransport : public Transport {
 public:
  LockfreeTransport(const Cell& cell, std::vector<BenchReceiver*>& receivers)
      : receivers(receivers), control(queue) {
    for (int p = 0; p < cell.producers; ++p)
      tokens.push_back(std::make_unique<moodycamel::ProducerToken>(queue));
    consumer = std::thread([this] { Deliver(); });
  }

  ~LockfreeTransport() override {
    queue.enqueue(control, Item{STOP, 0, nullptr, 0});
    consumer.join();
  }

  bool Post(int producer, uint32_t seq, const uint8_t* payload, uint32_t length) override {
    Item item = {static_cast<uint32_t>(producer), seq, nullptr, 0};
    if (length != 0) {
      item.data = static_cast<uint8_t*>(std::malloc(length));
      if (item.data == nullptr) return false;
      std::memcpy(item.data, payload, length);
      item.length = length;
    }
    if (!queue.enqueue(*tokens[producer], item)) {
      std::free(item.data);
      return false;
    }
    return true;
  }

 private:
  void Deliver() {
    moodycamel::ConsumerToken token(queue);
    Item items[BULK];
    for (bool stopping = false;;) {
      // After the stop item, whatever other producers' sub-queues still
      // hold: every Post returned before the destructor ran, so a dequeue
      // that finds nothing means nothing is left.
      const size_t n = stopping ? queue.try_dequeue_bulk(token, items, BULK)
                                : queue.wait_dequeue_bulk(token, items, BULK);
      if (stopping && n == 0) return;
      for (size_t i = 0; i < n; ++i) {
        const Item& item = items[i];
        if (item.producer == STOP) {
          stopping = true;
          continue;
        }
        for (BenchReceiver* receiver : receivers)
          BenchReceive(receiver, item.data, item.length, item.producer, item.seq);
        std::free(item.data);
      }
    }
  }

  std::vector<BenchReceiver*> receivers;
  Queue queue;
  moodycamel::ProducerToken control;                               // the destructor's
  std::vector<std::unique_ptr<moodycamel::ProducerToken>> tokens;  // [producer]
  std::thread consumer;  // started last, once the rest exists
};

}  // namespace

std::unique_ptr<Transport> MakeLockfreeTransport(const Cell& cell,
                                                 std::vector<BenchReceiver*>& receivers,
                                                 std::string&) {
  return std::make_unique<LockfreeTransport>(cell, receivers);
}
