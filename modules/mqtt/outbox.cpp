#include "modules/mqtt/outbox.h"

namespace mqtt {

void Outbox::Push(Message m, int64_t now) {
  qvm::MutexLock lock(&mu_);
  if (m.state) {
    auto it = states_.find(m.topic);
    if (it != states_.end())
      it->second = m;
    else if (states_.size() < STATE_TOPICS)
      states_.emplace(m.topic, m);
  }
  const size_t size = Bytes(m);
  if (size > maxBytes_) {
    CountDrop(now);
    return;
  }
  while (!queue_.empty() && (queue_.size() >= maxMessages_ || bytes_ + size > maxBytes_)) {
    bytes_ -= Bytes(queue_.front());
    queue_.pop_front();
    CountDrop(now);
  }
  bytes_ += size;
  queue_.push_back(std::move(m));
}

void Outbox::CountDrop(int64_t now) {
  if (dropped_ == 0) firstDrop_ = now;
  ++dropped_;
  ++droppedTotal_;
}

bool Outbox::Pop(Message* m) {
  qvm::MutexLock lock(&mu_);
  if (queue_.empty()) return false;
  *m = std::move(queue_.front());
  queue_.pop_front();
  bytes_ -= Bytes(*m);
  return true;
}

uint64_t Outbox::TakeDrops(int64_t* since) {
  qvm::MutexLock lock(&mu_);
  uint64_t n = dropped_;
  *since = firstDrop_;
  dropped_ = 0;
  firstDrop_ = 0;
  return n;
}

std::vector<Message> Outbox::States() {
  qvm::MutexLock lock(&mu_);
  std::vector<Message> states;
  states.reserve(states_.size());
  for (const auto& [topic, m] : states_) states.push_back(m);
  return states;
}

size_t Outbox::size() {
  qvm::MutexLock lock(&mu_);
  return queue_.size();
}

uint64_t Outbox::droppedTotal() {
  qvm::MutexLock lock(&mu_);
  return droppedTotal_;
}

}  // namespace mqtt
