#include "modules/web/stats_watch.h"

#include <cstring>
#include <ctime>

namespace web {

namespace {
constexpr int64_t KEEP_SECONDS = 3600;
}

void StatsWatch::Start() {
  if (host_ == nullptr || host_->header.size < sizeof(QvHostServices)) return;
  thread_ = std::thread([this] { Run(); });
}

void StatsWatch::Begin() {
  qvm::MutexLock lock(&mu_);
  started_ = true;
  begun_.SignalAll();
}

void StatsWatch::Stop() {
  stop_.Stop();
  {
    qvm::MutexLock lock(&mu_);
    begun_.SignalAll();
  }
  if (thread_.joinable()) thread_.join();
}

BusFigures StatsWatch::Read() {
  BusFigures f;
  if (host_ == nullptr || host_->header.size < sizeof(QvHostServices)) return f;
  {
    qvm::MutexLock lock(&mu_);
    if (!started_) return f;
  }
  QV_PRESET(&f.bus, QvBusStatistics, 1);
  f.modules.resize(64);
  for (QvModuleStatistics& m : f.modules) QV_PRESET(&m, QvModuleStatistics, 1);
  const int32_t n = host_->readStatistics(&f.bus, f.modules.data(), f.modules.size());
  if (n < 0) {
    f.modules.clear();
    return f;
  }
  f.available = true;
  f.modules.resize(std::min<size_t>(static_cast<size_t>(n), f.modules.size()));
  return f;
}

void StatsWatch::Run() {
  {
    qvm::MutexLock lock(&mu_);
    while (!started_ && !stop_.stopped()) begun_.Wait();
  }
  while (stop_.SleepUntil(qvm::CondVar::Clock::now() + std::chrono::seconds(SAMPLE_SECONDS)))
    Sample();
}

void StatsWatch::Sample() {
  const BusFigures f = Read();
  if (!f.available) return;
  const int64_t now = static_cast<int64_t>(time(nullptr));
  qvm::MutexLock lock(&mu_);
  std::map<uint32_t, QvModuleStatistics> current;
  for (const QvModuleStatistics& m : f.modules) {
    current[m.id] = m;
    const auto before = last_.find(m.id);
    if (before == last_.end()) continue;
    const std::string name(m.fileName, strnlen(m.fileName, sizeof m.fileName));
    if (m.callsOver100ms > before->second.callsOver100ms)
      notes_.push_back(BusNote{now, "stall", name, m.callsOver100ms - before->second.callsOver100ms});
    if (m.retainedPayloads > 0 && before->second.retainedPayloads > 0)
      notes_.push_back(BusNote{now, "holder", name, m.retainedPayloads});
  }
  last_ = std::move(current);
  while (!notes_.empty() && (notes_.size() > MAX_NOTES || now - notes_.front().time > KEEP_SECONDS))
    notes_.pop_front();
}

std::vector<BusNote> StatsWatch::Notes(int64_t now) {
  qvm::MutexLock lock(&mu_);
  std::vector<BusNote> out;
  for (const BusNote& n : notes_)
    if (now - n.time <= KEEP_SECONDS) out.push_back(n);
  return out;
}

}  // namespace web
