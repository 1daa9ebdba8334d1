// The statistics dump: one log line per module and one for the bus.
//
// The log runs on the main thread while the core runs (the daemon's
// SIGUSR1); modules read the same figures through the host services, from
// any thread. Both read counters that other threads keep (bus/bus_stats.h)
// without stopping them, so the figures of one line are a snapshot, not a
// transaction.
#include <wx/log.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "bus/bus.h"
#include "bus/payload_memory.h"

namespace {

wxString Refusals(const QvModuleStatistics& module) {
  wxString text;
  for (int i = 0; i < REFUSAL_KINDS; ++i) {
    text += wxString::Format("%s%s %llu", i == 0 ? "" : ", ", RefusalName(i),
                             static_cast<unsigned long long>(module.refused[i]));
  }
  return text;
}

}  // namespace

int32_t Bus::ReadStatistics(QvBusStatistics* bus, QvModuleStatistics* out, uint32_t capacity) {
  static_assert(REFUSAL_KINDS == QV_REFUSED_KINDS, "the refusal counters are the SDK's");
  const std::unordered_map<uint32_t, size_t> retained = payloadTable.HoldsByHolder();
  uint32_t loaded = 0;
  // Under the table's shared lock: a module may ask from Load or Close, while
  // the table changes.
  modules.WalkIf([] { return true; },
                 [&](const BusModule& module) {
                   if (!module.loaded) return;
                   if (out != nullptr && loaded < capacity) {
                     QvModuleStatistics& m = out[loaded];
                     std::memset(&m, 0, sizeof m);
                     m.header = {sizeof(QvModuleStatistics), 1};
                     m.id = module.info.id;
                     std::strncpy(m.fileName, module.fileNameUtf8.c_str(), sizeof m.fileName - 1);
                     const DeliveryStats& d = module.stats;
                     m.deliveries = d.deliveries.load(std::memory_order_relaxed);
                     m.callNanoseconds = d.callNs.load(std::memory_order_relaxed);
                     m.longestCallNanoseconds = d.longestNs.load(std::memory_order_relaxed);
                     m.callsOver100ms = d.over100ms.load(std::memory_order_relaxed);
                     const auto held = retained.find(module.info.id);
                     m.retainedPayloads = held != retained.end() ? held->second : 0;
                     m.postedEvents = senderStats.Posted(module.info.id);
                     if (const SenderStats::Entry* posts = senderStats.Find(module.info.id))
                       for (int i = 0; i < REFUSAL_KINDS; ++i)
                         m.refused[i] = posts->refused[i].load(std::memory_order_relaxed);
                   }
                   ++loaded;
                 });
  if (bus != nullptr) {
    std::memset(bus, 0, sizeof *bus);
    bus->header = {sizeof(QvBusStatistics), 1};
    bus->queuedEvents = handOff.Depth();
    bus->highWaterEvents = std::max<uint64_t>(handOff.HighWater(), bus->queuedEvents);
    bus->queuedBytes = handOff.Bytes();
    bus->livePayloads = static_cast<uint64_t>(std::max(0L, LivePayloadCopies()));
    bus->livePayloadBytes = static_cast<uint64_t>(std::max(0L, LivePayloadBytes()));
    bus->moduleCount = loaded;
  }
  return static_cast<int32_t>(loaded);
}

void Bus::LogStatistics() {
  std::vector<QvModuleStatistics> figures(modules.size());
  QvBusStatistics bus;
  const int32_t loaded =
      ReadStatistics(&bus, figures.data(), static_cast<uint32_t>(figures.size()));
  figures.resize(std::min<size_t>(figures.size(), static_cast<size_t>(std::max(loaded, 0))));
  // The names in full (the figures keep 127 bytes); the table does not change
  // while the core runs, so its loaded modules come in the same order.
  std::vector<wxString> names;
  for (size_t i = 0; i < modules.size(); ++i)
    if (modules[i].loaded) names.push_back(modules[i].fileName);
  for (size_t i = 0; i < figures.size() && i < names.size(); ++i) {
    const QvModuleStatistics& m = figures[i];
    wxLogMessage(
        "statistics: plugin %s ID 0x%08lX: %llu deliveries, %.3f s in calls, longest %.3f s, "
        "%llu over 100 ms, %llu payloads retained, %llu events posted, refused: %s",
        names[i], static_cast<unsigned long>(m.id), static_cast<unsigned long long>(m.deliveries),
        m.callNanoseconds / 1e9, m.longestCallNanoseconds / 1e9,
        static_cast<unsigned long long>(m.callsOver100ms),
        static_cast<unsigned long long>(m.retainedPayloads),
        static_cast<unsigned long long>(m.postedEvents), Refusals(m));
  }
  wxLogMessage(
      "statistics: bus: %llu events queued (high-water mark %llu), %llu payload bytes queued, "
      "%llu payload copies alive holding %llu bytes",
      static_cast<unsigned long long>(bus.queuedEvents),
      static_cast<unsigned long long>(bus.highWaterEvents),
      static_cast<unsigned long long>(bus.queuedBytes),
      static_cast<unsigned long long>(bus.livePayloads),
      static_cast<unsigned long long>(bus.livePayloadBytes));
  LogStalledPosts();
}
