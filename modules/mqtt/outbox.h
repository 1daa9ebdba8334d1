// The queue between the bus and the broker.
//
// Producers are the core's dispatch thread (Write and IOCTL: a message per
// event) and the connection thread (statistics, replies); the one consumer
// is the connection thread, which takes messages while the broker is
// connected and keeps up. The queue is bounded by a count and by bytes:
// a message that does not fit pushes the oldest out, and those drops are
// counted until the connection thread reports them. Push never waits for
// anything but the lock, which is held only to move a message in or out, so
// the dispatcher is never held up by the broker.
//
// The latest message of every state topic is also kept aside (at most
// STATE_TOPICS of them), for the connection thread to publish again after
// each connection.
//
// Every function may be called from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "modules/common/sync.h"
#include "modules/mqtt/messages.h"

namespace mqtt {

class Outbox {
 public:
  static constexpr size_t STATE_TOPICS = 4096;

  Outbox(size_t maxMessages, uint64_t maxBytes) : maxMessages(maxMessages), maxBytes(maxBytes) {}

  // Queues `m`, dropping the oldest messages while the bounds are passed
  // (`m` itself when it alone is larger than the byte bound). `now`:
  // seconds since 1970, for the report of the first drop.
  void Push(Message m, int64_t now) EXCLUDES(mu);
  // The oldest message, if any.
  bool Pop(Message* m) EXCLUDES(mu);
  // Drops not yet reported: their count and the time of the first; both
  // are reset.
  uint64_t TakeDrops(int64_t* since) EXCLUDES(mu);
  // The latest message of every state topic, in topic order.
  std::vector<Message> States() EXCLUDES(mu);

  size_t size() EXCLUDES(mu);
  uint64_t droppedTotal() EXCLUDES(mu);

 private:
  static size_t Bytes(const Message& m) { return m.topic.size() + m.payload.size(); }
  void CountDrop(int64_t now) REQUIRES(mu);

  const size_t maxMessages;
  const uint64_t maxBytes;
  qvm::Mutex mu;
  std::deque<Message> queue GUARDED_BY(mu);
  uint64_t bytes GUARDED_BY(mu) = 0;
  uint64_t dropped GUARDED_BY(mu) = 0;       // since the last TakeDrops
  int64_t firstDrop GUARDED_BY(mu) = 0;      // time of the first of those
  uint64_t droppedSoFar GUARDED_BY(mu) = 0;  // since the module started
  std::map<std::string, Message> states GUARDED_BY(mu);
};

}  // namespace mqtt
