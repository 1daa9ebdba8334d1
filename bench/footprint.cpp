/*
 * Measures a running bus from outside, by reading the kernel's counters for the whole process
 * before and after a window, so the benchmark's own threads count too. Both measurements build
 * their receivers first and start a BusRig on them. The idle one then only sleeps, while the
 * backlog one holds delivery inside a subscriber's callback, posts into the growing queue, and
 * lets it drain. The backlog figure depends on order: the first memory reading comes after the
 * dispatcher is parked, the second before it is released.
 */
#include "bench/footprint.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "bench/bus_rig.h"
#include "bench/signal_word.h"
#include "bus/host_callback.h"
#include "core/core.h"

namespace {

// User plus system time, summed over all threads of the process.
double CpuSeconds() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

long ContextSwitches() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

// The second field of statm is the resident page count; the first is read only to get past it.
// Yields 0 if the file cannot be opened or parsed.
long ResidentBytes() {
  long pages = 0, resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return resident * sysconf(_SC_PAGESIZE);
}

// Each receiver has its own heap allocation, so the raw pointers stay valid while the vectors
// grow. They must not outlive this object.
struct Receivers {
  explicit Receivers(int count) {
    for (int i = 0; i < count; ++i) {
      owned.push_back(std::make_unique<BenchReceiver>());
      std::memset(owned.back().get(), 0, sizeof(BenchReceiver));
      pointers.push_back(owned.back().get());
    }
  }
  std::vector<std::unique_ptr<BenchReceiver>> owned;
  std::vector<BenchReceiver*> pointers;
};

bool PostEvent(uint32_t seq, const uint8_t* payload, uint32_t length) {
  EventRecord event;
  std::memset(&event, 0, sizeof event);
  event.header = {sizeof(EventRecord), 1};
  event.length = length;
  event.data = const_cast<uint8_t*>(payload);
  event.sender = 0x1000;
  event.flags = EVENT_SELECT_0;
  event.type = 0x42;
  const BenchTag tag = {0, seq};
  std::memcpy(event.details, &tag, sizeof tag);
  EventReply reply = {{sizeof(EventReply), 1}, 0};
  host::HostCallback(&event, &reply);
  return reply.result == POST_ACCEPTED;
}

// The subscriber's first delivery parks the dispatcher until released.
struct Gate {
  SignalWord blocked;
  SignalWord release;
};

// Relies on `count` already including the current delivery: the first sees 1 and waits, later ones
// return at once.
void BlockOnFirst(BenchReceiver* receiver, uint32_t, uint32_t) {
  if (receiver->count != 1) return;
  Gate* gate = static_cast<Gate*>(receiver->context);
  gate->blocked.Raise();
  gate->release.Wait(std::chrono::minutes(5));
}

}  // namespace

bool MeasureIdle(double seconds) {
  Receivers receivers(4);
  BusRig rig(receivers.pointers);
  if (!rig.ok()) {
    std::fprintf(stderr, "qvbench: %s\n", rig.error().c_str());
    return false;
  }
  // Let start-up work (loading, the scheduler's first pass) settle first.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double cpu0 = CpuSeconds();
  const long switches0 = ContextSwitches();
  const auto wall0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  // Divides by the time that really passed, as a sleep may overrun. For example, 5 ms of CPU in 10
  // s prints as 0.050 %.
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  const double cpu = CpuSeconds() - cpu0;
  const long switches = ContextSwitches() - switches0;
  std::printf("idle: %.3f %% of one core (%.1f ms CPU in %.1f s, %.1f context switches/s)\n",
              100.0 * cpu / wall, cpu * 1e3, wall, switches / wall);
  return true;
}

bool MeasureQueueMemory(long events) {
  Receivers receivers(1);
  Gate gate;
  // Set before the rig exists, so even the first delivery finds the hook and its gate.
  receivers.owned[0]->delivered = BlockOnFirst;
  receivers.owned[0]->context = &gate;
  // Declared last, so it is destroyed before the gate and receivers its deliveries use.
  BusRig rig(receivers.pointers);
  if (!rig.ok()) {
    std::fprintf(stderr, "qvbench: %s\n", rig.error().c_str());
    return false;
  }
  constexpr uint32_t SIZE = 64;
  uint8_t payload[SIZE];
  std::memset(payload, 0, sizeof payload);
  PostEvent(0, payload, SIZE);
  // Posting the backlog before the dispatcher is parked would let events drain during the
  // measurement.
  if (!gate.blocked.Wait(std::chrono::seconds(30))) {
    std::fprintf(stderr, "qvbench: the subscriber never received the first event\n");
    return false;
  }
  const long before = ResidentBytes();
  long refused = 0;
  for (long i = 1; i <= events; ++i) {
    BenchStampPayload(payload, SIZE, 0, static_cast<uint32_t>(i));
    if (!PostEvent(static_cast<uint32_t>(i), payload, SIZE)) ++refused;
  }
  const long after = ResidentBytes();
  gate.release.Raise();

  const BenchReceiver& r = *receivers.owned[0];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The extra one is the event that parked the dispatcher: 1000 events with 3 refused means
  // waiting for 998.
  while (__atomic_load_n(&r.count, __ATOMIC_ACQUIRE) <
             static_cast<uint64_t>(events + 1 - refused) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const long drained = ResidentBytes();
  const double perEvent = static_cast<double>(after - before) / events;
  const double own = sizeof(EventRecord) + SIZE;
  std::printf(
      "queue memory: %ld events of %u bytes queued, resident +%.1f MiB = %.1f bytes/event = "
      "%.2fx (record + payload = %.0f bytes); %.1f MiB resident after draining; %ld refused, "
      "%lu delivered\n",
      events, SIZE, (after - before) / 1048576.0, perEvent, perEvent / own, own,
      drained / 1048576.0, refused, static_cast<unsigned long>(r.count));
  return refused == 0 && r.errors == 0;
}
