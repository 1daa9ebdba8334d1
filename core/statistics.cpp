// The statistics dump: one log line per module and one for the bus.
//
// Runs on the main thread while the core runs (the daemon's SIGUSR1). It
// reads counters that other threads keep (bus/bus_stats.h) without stopping
// them, so the figures of one line are a snapshot, not a transaction. The
// module table does not change while the core runs.
#include <wx/log.h>

#include <algorithm>
#include <unordered_map>

#include "bus/payload_memory.h"
#include "core/core.h"

namespace {

wxString Refusals(const SenderStats::Entry* entry) {
  wxString text;
  for (int i = 0; i < kRefusalKinds; ++i) {
    const uint64_t n = entry != nullptr ? entry->refused[i].load(std::memory_order_relaxed) : 0;
    text += wxString::Format("%s%s %llu", i == 0 ? "" : ", ", RefusalName(i),
                             static_cast<unsigned long long>(n));
  }
  return text;
}

}  // namespace

void Core::LogStatistics() {
  const std::unordered_map<uint32_t, size_t> retained = payloadTable.HoldsByHolder();
  for (size_t i = 0; i < modules.size(); ++i) {
    const ModuleRecord& module = modules[i];
    if (!module.library) continue;
    const DeliveryStats& d = module.stats;
    const SenderStats::Entry* posts = senderStats.Find(module.info.id);
    const auto held = retained.find(module.info.id);
    wxLogMessage(
        "statistics: plugin %s ID 0x%08lX: %llu deliveries, %.3f s in calls, longest %.3f s, "
        "%llu over 100 ms, %zu payloads retained, %llu events posted, refused: %s",
        module.fileName, static_cast<unsigned long>(module.info.id),
        static_cast<unsigned long long>(d.deliveries.load(std::memory_order_relaxed)),
        d.callNs.load(std::memory_order_relaxed) / 1e9,
        d.longestNs.load(std::memory_order_relaxed) / 1e9,
        static_cast<unsigned long long>(d.over100ms.load(std::memory_order_relaxed)),
        held != retained.end() ? held->second : size_t{0},
        static_cast<unsigned long long>(
            senderStats.Posted(module.info.id)),
        Refusals(posts));
  }
  const size_t events = handOff.Depth();
  const size_t highWater = std::max(handOff.HighWater(), events);
  const uint64_t queued = handOff.Bytes();
  wxLogMessage(
      "statistics: bus: %zu events queued (high-water mark %zu), %llu payload bytes queued, "
      "%ld payload copies alive holding %llu bytes",
      events, highWater, static_cast<unsigned long long>(queued), LivePayloadCopies(),
      static_cast<unsigned long long>(LivePayloadBytes()));
}
