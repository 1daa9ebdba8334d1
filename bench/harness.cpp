#include "bench/harness.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "bench/placement.h"
#include "bench/signal_word.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto BOUND = std::chrono::seconds(30);  // only keeps a broken run from hanging

struct alignas(64) ProducerSlot {
  std::atomic<uint32_t> deliveries{0};  // of the one event in flight (latency)
  SignalWord delivered;                 // raised by its last delivery
  Clock::time_point lastDelivery;       // written before the raise
};

// The state the delivery hook works on, shared by producers, receivers and
// the measuring thread.
struct Run {
  Cell cell;
  std::vector<std::unique_ptr<BenchReceiver>> receivers;
  std::vector<uint32_t> nextSeq;  // per producer: the next seq to post
  uint64_t posted = 0;            // events posted so far (each to every receiver)
  uint64_t expectedChecksum = 0;
  std::atomic<uint64_t> failures{0};

  std::atomic<bool> latencyMode{false};
  std::atomic<uint64_t> target{0};  // throughput: count at which a receiver is done
  std::atomic<int> remaining{0};    // receivers not yet done
  SignalWord done;
  Clock::time_point end;
  std::unique_ptr<ProducerSlot[]> slots;
};

void OnDelivered(BenchReceiver* receiver, uint32_t producer, uint32_t) {
  Run* run = static_cast<Run*>(receiver->context);
  if (run->latencyMode.load(std::memory_order_relaxed)) {
    ProducerSlot& slot = run->slots[producer];
    if (slot.deliveries.fetch_add(1, std::memory_order_acq_rel) + 1 ==
        static_cast<uint32_t>(run->cell.subscribers)) {
      slot.lastDelivery = Clock::now();
      slot.delivered.Raise();
    }
  } else if (receiver->count == run->target.load(std::memory_order_relaxed)) {
    if (run->remaining.fetch_sub(1) == 1) {
      run->end = Clock::now();
      run->done.Raise();
    }
  }
}

// How far ahead of its slowest subscriber a producer may run: enough to keep
// every queue busy, bounded so that large payloads cannot exhaust memory.
uint32_t Window(const Cell& cell) {
  const uint64_t bytes = 16u << 20;
  const uint64_t perProducer = bytes / std::max<uint32_t>(cell.size, 1) / cell.producers;
  return static_cast<uint32_t>(std::clamp<uint64_t>(perProducer, 16, 4096));
}

// Events from `producer` that every receiver has seen, counted from `base`.
uint32_t Acknowledged(Run& run, int producer, uint32_t base) {
  uint32_t least = UINT32_MAX;
  for (auto& r : run.receivers) {
    least = std::min(least, __atomic_load_n(&r->next[producer], __ATOMIC_ACQUIRE) - base);
  }
  return least;
}

// Runs `body(p)` on one thread per producer, all released at once, and
// `whileRunning()` on this thread; returns the release time once every
// producer has finished.
template <class Body, class WhileRunning>
Clock::time_point RunProducers(Run& run, const Body& body, const WhileRunning& whileRunning) {
  std::atomic<int> ready{0};
  SignalWord go;
  std::vector<std::thread> threads;
  for (int p = 0; p < run.cell.producers; ++p) {
    threads.emplace_back([&, p] {
      if (run.cell.pinned) Placement::Pin(1 + p);
      ready.fetch_add(1);
      go.Wait(BOUND);
      body(p);
    });
  }
  while (ready.load() < run.cell.producers) std::this_thread::yield();
  const Clock::time_point start = Clock::now();
  go.Raise();
  whileRunning();
  for (auto& thread : threads) thread.join();
  return start;
}

// One throughput repetition of `perProducer` events from every producer.
// Returns events per second, or 0 when it did not complete.
double Throughput(Run& run, Transport& transport, uint32_t perProducer) {
  const uint64_t events = static_cast<uint64_t>(perProducer) * run.cell.producers;
  run.latencyMode.store(false);
  run.target.store(run.posted + events);
  run.remaining.store(run.cell.subscribers);
  run.done.Reset();
  const uint32_t window = Window(run.cell);
  std::vector<uint64_t> checksums(run.cell.producers);
  bool completed = false;
  const Clock::time_point start = RunProducers(
      run,
      [&](int p) {
        std::vector<uint8_t> payload(run.cell.size);
        const uint32_t base = run.nextSeq[p];
        uint32_t acknowledged = 0;
        uint64_t checksum = 0;
        const Clock::time_point deadline = Clock::now() + BOUND;
        for (uint32_t i = 0; i < perProducer; ++i) {
          if (i - acknowledged >= window) {
            // Full: wait until half the window has drained, looking only now
            // and then, so that polling does not slow the receivers down.
            while ((acknowledged = Acknowledged(run, p, base)) + window / 2 <= i) {
              if (Clock::now() > deadline) return;
              const timespec pause = {0, 20000};
              nanosleep(&pause, nullptr);
            }
          }
          const uint32_t seq = base + i;
          BenchStampPayload(payload.data(), run.cell.size, p, seq);
          if (!transport.Post(p, seq, payload.data(), run.cell.size)) run.failures.fetch_add(1);
          checksum += BenchChecksumTerm(p, seq, run.cell.size);
        }
        checksums[p] = checksum;
      },
      [&] { completed = run.done.Wait(BOUND); });
  for (int p = 0; p < run.cell.producers; ++p) {
    run.expectedChecksum += checksums[p];
    run.nextSeq[p] += perProducer;
  }
  run.posted += events;
  if (!completed) return 0;
  const double seconds = std::chrono::duration<double>(run.end - start).count();
  return seconds > 0 ? events / seconds : 0;
}

// Closed loop: every producer posts one event and waits for its last
// delivery before the next. Returns the samples in microseconds.
std::vector<double> Latency(Run& run, Transport& transport, const Settings& settings) {
  run.latencyMode.store(true);
  std::vector<std::vector<double>> samples(run.cell.producers);
  std::vector<uint64_t> checksums(run.cell.producers);
  std::vector<uint32_t> counts(run.cell.producers);
  RunProducers(
      run,
      [&](int p) {
        std::vector<uint8_t> payload(run.cell.size);
        ProducerSlot& slot = run.slots[p];
        const Clock::time_point stop =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(settings.latencySeconds));
        uint32_t seq = run.nextSeq[p];
        while (samples[p].size() < static_cast<size_t>(settings.maxLatencySamples) &&
               (samples[p].size() < 20 || Clock::now() < stop)) {
          slot.deliveries.store(0);
          slot.delivered.Reset();
          BenchStampPayload(payload.data(), run.cell.size, p, seq);
          const Clock::time_point posted = Clock::now();
          const bool accepted = transport.Post(p, seq, payload.data(), run.cell.size);
          checksums[p] += BenchChecksumTerm(p, seq, run.cell.size);
          ++counts[p];
          ++seq;
          if (!accepted || !slot.delivered.Wait(BOUND)) {
            run.failures.fetch_add(1);
            return;
          }
          samples[p].push_back(
              std::chrono::duration<double, std::micro>(slot.lastDelivery - posted).count());
        }
      },
      [] {});
  std::vector<double> all;
  for (int p = 0; p < run.cell.producers; ++p) {
    run.expectedChecksum += checksums[p];
    run.nextSeq[p] += counts[p];
    run.posted += counts[p];
    all.insert(all.end(), samples[p].begin(), samples[p].end());
  }
  return all;
}

double Percentile(std::vector<double>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  size_t index = static_cast<size_t>(fraction * sorted.size());
  return sorted[std::min(index, sorted.size() - 1)];
}

// Waits (bounded) until every receiver has everything posted so far.
bool Drained(Run& run) {
  const Clock::time_point deadline = Clock::now() + BOUND;
  for (auto& r : run.receivers) {
    while (__atomic_load_n(&r->count, __ATOMIC_ACQUIRE) < run.posted) {
      if (Clock::now() > deadline) return false;
      std::this_thread::yield();
    }
  }
  return true;
}

std::string Verify(Run& run) {
  if (run.failures.load() != 0) return std::to_string(run.failures.load()) + " posts failed";
  if (!Drained(run)) return "deliveries missing";
  for (size_t i = 0; i < run.receivers.size(); ++i) {
    const BenchReceiver& r = *run.receivers[i];
    const std::string who = "subscriber " + std::to_string(i) + ": ";
    if (r.count != run.posted) {
      return who + std::to_string(r.count) + " deliveries of " + std::to_string(run.posted);
    }
    if (r.errors != 0) return who + std::to_string(r.errors) + " out of order or repeated";
    if (r.checksum != run.expectedChecksum) return who + "checksum differs";
    for (int p = 0; p < run.cell.producers; ++p) {
      if (r.next[p] != run.nextSeq[p]) return who + "events of a producer missing";
    }
  }
  return "";
}

// One variant's measurement of one cell, in steps that MeasureCell may
// interleave with other variants' steps.
class Measurement {
 public:
  Measurement(const Variant& measured, const Cell& cell, const Settings& given)
      : variant(measured), settings(given) {
    run.cell = cell;
  }

  // Sets the transport up and warms it; sizes the timed repetitions.
  void Start() {
    const Cell& cell = run.cell;
    run.nextSeq.assign(cell.producers, 0);
    run.slots = std::make_unique<ProducerSlot[]>(cell.producers);
    std::vector<BenchReceiver*> receivers;
    for (int i = 0; i < cell.subscribers; ++i) {
      auto receiver = std::make_unique<BenchReceiver>();
      std::memset(receiver.get(), 0, sizeof *receiver);
      receiver->delivered = OnDelivered;
      receiver->context = &run;
      receivers.push_back(receiver.get());
      run.receivers.push_back(std::move(receiver));
    }
    {
      // The delivering thread that the transport starts inherits slot 0.
      Placement::Scoped pin(cell.pinned ? 0 : -1);
      transport = variant.make(cell, receivers, result.problem);
    }
    if (!transport) return;
    result.ran = true;

    // An untimed warm-up that also sizes the timed repetitions. It fills the
    // flow-control window twice, so that the allocator already holds the
    // memory a full window needs: otherwise the variant measured first would
    // pay the page faults for the ones after it.
    const uint64_t warmupBytes = 4u << 20;
    const uint32_t warmup =
        std::max(static_cast<uint32_t>(std::clamp<uint64_t>(
                     warmupBytes / std::max<uint32_t>(cell.size, 256) / cell.producers, 20, 5000)),
                 2 * Window(cell));
    rate = Throughput(run, *transport, warmup);
    perProducer = static_cast<uint32_t>(
        std::clamp<double>(rate * settings.repSeconds / cell.producers, 20, 2000000));
  }

  // One timed repetition.
  void Repeat() {
    if (transport && rate > 0) rates.push_back(Throughput(run, *transport, perProducer));
  }

  // Samples latency, verifies every delivery and takes the transport down.
  CellResult Finish() {
    if (!transport) return result;
    std::vector<double> samples;
    if (rate > 0) samples = Latency(run, *transport, settings);
    result.problem = Verify(run);
    transport.reset();
    result.verified = result.problem.empty() && rate > 0;
    if (rate <= 0 && result.problem.empty()) result.problem = "did not complete";
    std::sort(rates.begin(), rates.end());
    if (!rates.empty()) result.eventsPerSecond = rates[rates.size() / 2];
    std::sort(samples.begin(), samples.end());
    result.p50us = Percentile(samples, 0.50);
    result.p99us = Percentile(samples, 0.99);
    return result;
  }

 private:
  const Variant& variant;
  const Settings& settings;
  Run run;  // the receivers point at it: it never moves
  std::unique_ptr<Transport> transport;
  CellResult result;
  double rate = 0;  // of the warm-up
  uint32_t perProducer = 0;
  std::vector<double> rates;
};

}  // namespace

std::vector<CellResult> MeasureCell(const std::vector<Variant>& variants, const Cell& cell,
                                    const Settings& settings, Turns* turns) {
  std::vector<std::unique_ptr<Measurement>> all;
  for (const Variant& variant : variants)
    all.push_back(std::make_unique<Measurement>(variant, cell, settings));
  std::vector<CellResult> results(all.size());
  if (!settings.interleave) {
    for (size_t v = 0; v < all.size(); ++v) {
      InTurn(turns, [&] { all[v]->Start(); });
      for (int i = 0; i < settings.reps; ++i) InTurn(turns, [&] { all[v]->Repeat(); });
      InTurn(turns, [&] { results[v] = all[v]->Finish(); });
    }
    return results;
  }
  // Every repetition of every variant in turn, starting each round with the
  // next variant, all transports alive throughout (an idle one sleeps).
  for (auto& m : all) InTurn(turns, [&] { m->Start(); });
  for (int i = 0; i < settings.reps; ++i) {
    for (size_t k = 0; k < all.size(); ++k)
      InTurn(turns, [&] { all[(i + k) % all.size()]->Repeat(); });
  }
  for (size_t v = 0; v < all.size(); ++v) InTurn(turns, [&] { results[v] = all[v]->Finish(); });
  return results;
}
