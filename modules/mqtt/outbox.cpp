/*
 * Keeps a bounded queue and, beside it, the newest copy of each state topic, both under one lock.
 * Push feeds both; Pop drains only the queue and States only copies, so a state message outlives
 * its delivery.
 */
#include "modules/mqtt/outbox.h"

namespace mqtt {

void Outbox::Push(Message m, int64_t now) {
  qvm::MutexLock lock(&mu);
  // Done before the size check, so a state message too large to queue is still kept. Once the map
  // is full, known topics are updated but new ones are not added.
  if (m.state) {
    auto it = states.find(m.topic);
    if (it != states.end())
      it->second = m;
    else if (states.size() < STATE_TOPICS)
      states.emplace(m.topic, m);
  }
  const size_t size = Bytes(m);
  if (size > maxBytes) {
    CountDrop(now);
    return;
  }
  // Here size is at most maxBytes, so emptying the queue makes enough room at the latest.
  while (!queue.empty() && (queue.size() >= maxMessages || bytes + size > maxBytes)) {
    bytes -= Bytes(queue.front());
    queue.pop_front();
    CountDrop(now);
  }
  bytes += size;
  queue.push_back(std::move(m));
}

void Outbox::CountDrop(int64_t now) {
  if (dropped == 0) firstDrop = now;
  ++dropped;
  ++droppedSoFar;
}

bool Outbox::Pop(Message* m) {
  qvm::MutexLock lock(&mu);
  if (queue.empty()) return false;
  *m = std::move(queue.front());
  queue.pop_front();
  bytes -= Bytes(*m);
  return true;
}

uint64_t Outbox::TakeDrops(int64_t* since) {
  qvm::MutexLock lock(&mu);
  uint64_t n = dropped;
  *since = firstDrop;
  dropped = 0;
  firstDrop = 0;
  return n;
}

std::vector<Message> Outbox::States() {
  qvm::MutexLock lock(&mu);
  std::vector<Message> kept;
  kept.reserve(states.size());
  for (const auto& [topic, m] : states) kept.push_back(m);
  return kept;
}

size_t Outbox::size() {
  qvm::MutexLock lock(&mu);
  return queue.size();
}

uint64_t Outbox::droppedTotal() {
  qvm::MutexLock lock(&mu);
  return droppedSoFar;
}

}  // namespace mqtt
