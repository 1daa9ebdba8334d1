// The simplest form of the bus's semantics, as the reference to beat: one
// mutex, a std::deque of event records, a condition variable signalled on
// every post, one malloc + memcpy per payload, one dispatcher thread that
// pops a record and calls the M subscribers in turn, then frees the copy.
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "bench/transport.h"
#include "plugin/qvplugin.h"

namespace {

class MinimalTransport : public Transport {
 public:
  explicit MinimalTransport(std::vector<BenchReceiver*>& targets)
      : receivers(targets), dispatcher([this] { Dispatch(); }) {}

  ~MinimalTransport() override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    ready.notify_one();
    dispatcher.join();
  }

  bool Post(int producer, uint32_t seq, const uint8_t* payload, uint32_t length) override {
    EventRecord record;
    std::memset(&record, 0, sizeof record);
    record.header = {sizeof(EventRecord), 1};
    record.flags = EVENT_SELECT_0;
    const BenchTag tag = {static_cast<uint32_t>(producer), seq};
    std::memcpy(record.details, &tag, sizeof tag);
    if (length != 0) {
      record.data = std::malloc(length);
      if (record.data == nullptr) return false;
      std::memcpy(record.data, payload, length);
      record.length = length;
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      queue.push_back(record);
    }
    ready.notify_one();
    return true;
  }

 private:
  void Dispatch() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      ready.wait(lock, [this] { return !queue.empty() || stopping; });
      if (queue.empty()) return;
      EventRecord record = queue.front();
      queue.pop_front();
      lock.unlock();
      BenchTag tag;
      std::memcpy(&tag, record.details, sizeof tag);
      for (BenchReceiver* receiver : receivers) {
        BenchReceive(receiver, static_cast<const uint8_t*>(record.data), record.length,
                     tag.producer, tag.seq);
      }
      std::free(record.data);
      lock.lock();
    }
  }

  std::vector<BenchReceiver*> receivers;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<EventRecord> queue;  // guarded by mutex
  bool stopping = false;          // guarded by mutex
  std::thread dispatcher;         // last: starts once the rest exists
};

}  // namespace

std::unique_ptr<Transport> MakeMinimalTransport(const Cell&, std::vector<BenchReceiver*>& receivers,
                                                std::string&) {
  return std::make_unique<MinimalTransport>(receivers);
}
