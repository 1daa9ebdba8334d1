/*
 * Samples the core's statistics on its own thread and turns the differences between two samples
 * into notes. Begin opens the gate for that thread and for Read, which serves both Sample and
 * outside callers. `mu` guards the flag, the notes and the previous sample, but is not held during
 * readStatistics.
 */
#include "modules/web/stats_watch.h"

#include <cstring>
#include <ctime>

namespace web {

namespace {
constexpr int64_t KEEP_SECONDS = 3600;
}

void StatsWatch::Start() {
  if (host == nullptr || host->header.size < sizeof(QvHostServices)) return;
  thread = std::thread([this] { Run(); });
}

void StatsWatch::Begin() {
  qvm::MutexLock lock(&mu);
  started = true;
  begun.SignalAll();
}

void StatsWatch::Stop() {
  stop.Stop();
  {
    // Run tests the stop signal under `mu`, so taking it here keeps this wake-up from falling
    // between that test and its Wait, which would leave join hanging.
    qvm::MutexLock lock(&mu);
    begun.SignalAll();
  }
  if (thread.joinable()) thread.join();
}

BusFigures StatsWatch::Read() {
  BusFigures f;
  if (host == nullptr || host->header.size < sizeof(QvHostServices)) return f;
  {
    qvm::MutexLock lock(&mu);
    if (!started) return f;
  }
  QV_PRESET(&f.bus, QvBusStatistics, 1);
  f.modules.resize(64);
  for (QvModuleStatistics& m : f.modules) QV_PRESET(&m, QvModuleStatistics, 1);
  const int32_t n = host->readStatistics(&f.bus, f.modules.data(), f.modules.size());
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
    qvm::MutexLock lock(&mu);
    while (!started && !stop.stopped()) begun.Wait();
  }
  while (stop.SleepUntil(qvm::CondVar::Clock::now() + std::chrono::seconds(SAMPLE_SECONDS)))
    Sample();
}

// A module's first sample is only a baseline. After that, callsOver100ms going from 3 to 5 notes a
// stall of 2.
void StatsWatch::Sample() {
  const BusFigures f = Read();
  if (!f.available) return;
  const int64_t now = static_cast<int64_t>(time(nullptr));
  qvm::MutexLock lock(&mu);
  std::map<uint32_t, QvModuleStatistics> current;
  for (const QvModuleStatistics& m : f.modules) {
    current[m.id] = m;
    const auto before = last.find(m.id);
    if (before == last.end()) continue;
    const std::string name(m.fileName, strnlen(m.fileName, sizeof m.fileName));
    if (m.callsOver100ms > before->second.callsOver100ms)
      notes.push_back(
          BusNote{now, "stall", name, m.callsOver100ms - before->second.callsOver100ms});
    if (m.retainedPayloads > 0 && before->second.retainedPayloads > 0)
      notes.push_back(BusNote{now, "holder", name, m.retainedPayloads});
  }
  // Replacing the whole map forgets modules absent from this sample; one that returns starts from
  // a new baseline.
  last = std::move(current);
  while (!notes.empty() && (notes.size() > MAX_NOTES || now - notes.front().time > KEEP_SECONDS))
    notes.pop_front();
}

std::vector<BusNote> StatsWatch::Notes(int64_t now) {
  qvm::MutexLock lock(&mu);
  std::vector<BusNote> out;
  // Filtered again because old notes are trimmed only when a sample succeeds.
  for (const BusNote& n : notes)
    if (now - n.time <= KEEP_SECONDS) out.push_back(n);
  return out;
}

}  // namespace web
