// Shared pieces of the housekeeping tests: a scripted machine for the
// scheduler, a working directory of the test's own, and the events the core
// queued, decoded.
#pragma once

#include <limits.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/core.h"
#include "housekeeping/clock_and_memory.h"
#include "tests/support/core_test_access.h"
#include "tests/support/test_support.h"

namespace hktest {

constexpr uint64_t GiB = 1ull << 30;
constexpr time_t T0 = 1700000000;  // any wall-clock time far from 0

// A machine whose clock follows a script and whose allocator reports what
// the test says. The scheduler thread calls it while the test reads and
// changes it, so every field is behind one mutex.
class FakeMachine : public HousekeepingEnvironment {
 public:
  // Each Now() takes the next scripted time; once the script is used up the
  // clock stays at the last time it gave.
  void Script(std::vector<time_t> times) {
    std::lock_guard<std::mutex> lock(mu);
    script.assign(times.begin(), times.end());
  }
  void SetAllocated(uint64_t bytes, bool available = true) {
    std::lock_guard<std::mutex> lock(mu);
    allocated = bytes;
    allocatorAvailable = available;
  }
  void SetMachine(std::optional<uint64_t> memory, std::optional<std::string> name) {
    std::lock_guard<std::mutex> lock(mu);
    installed = memory;
    machine = name;
  }
  void SetPassMilliseconds(int ms) {
    std::lock_guard<std::mutex> lock(mu);
    passMs = ms;
  }
  // The next allocator query blocks until Resume, and the test can see that
  // the scheduler is held there (a stalled pass).
  void HoldNextSample() {
    std::lock_guard<std::mutex> lock(mu);
    holdNext = true;
  }
  bool Held() {
    std::lock_guard<std::mutex> lock(mu);
    return held;
  }
  void Resume(time_t clock) {
    {
      std::lock_guard<std::mutex> lock(mu);
      script.assign(1, clock);
      holdNext = held = false;
    }
    cv.notify_all();
  }
  int ClockReads() {
    std::lock_guard<std::mutex> lock(mu);
    return clockReads;
  }
  // Passes that have begun their wait.
  int Waits() {
    std::lock_guard<std::mutex> lock(mu);
    return waits;
  }
  int AllocatorQueries() {
    std::lock_guard<std::mutex> lock(mu);
    return allocatorQueries;
  }

  time_t Now() override {
    std::lock_guard<std::mutex> lock(mu);
    ++clockReads;
    if (!script.empty()) {
      current = script.front();
      if (script.size() > 1) script.pop_front();
    }
    return current;
  }
  bool AllocatedBytes(uint64_t& bytes) override {
    std::unique_lock<std::mutex> lock(mu);
    ++allocatorQueries;
    if (holdNext) {
      held = true;
      cv.wait(lock, [this] { return !held; });
    }
    bytes = allocated;
    return allocatorAvailable;
  }
  bool InstalledMemory(uint64_t& bytes) override {
    std::lock_guard<std::mutex> lock(mu);
    if (installed) bytes = *installed;
    return installed.has_value();
  }
  bool MachineName(std::string& name) override {
    std::lock_guard<std::mutex> lock(mu);
    if (machine) name = *machine;
    return machine.has_value();
  }
  int PassMilliseconds() override {
    std::lock_guard<std::mutex> lock(mu);
    ++waits;
    return passMs;
  }

 private:
  std::mutex mu;
  std::condition_variable cv;  // wakes a held sample
  std::deque<time_t> script;   // guarded by mu, and so is everything below
  time_t current = T0;
  uint64_t allocated = 0;
  bool allocatorAvailable = true;
  std::optional<uint64_t> installed = 8 * GiB;
  std::optional<std::string> machine = std::string("x86_64");
  int passMs = 1;
  bool holdNext = false;
  bool held = false;
  int clockReads = 0;
  int waits = 0;
  int allocatorQueries = 0;
};

using qvtest::ScopedChdir;

// A fresh temporary directory as the working directory.
class WorkingDir {
 public:
  const std::string& path() const { return dir.path(); }
  std::string File(const std::string& name) const { return dir / name; }

 private:
  qvtest::TempDir dir;
  ScopedChdir chdir{dir.path()};
};

// One queued event, as the modules would get it.
struct Posted {
  uint32_t flags;
  uint32_t type;
  std::string text;
  bool operator==(const Posted&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Posted& p) {
  return out << "{flags=0x" << std::hex << p.flags << " type=0x" << p.type << std::dec << " \""
             << p.text << "\"}";
}

inline Posted Text(const std::string& text) { return {EVENT_SELECT_6, TYPE_TEXT_MESSAGE, text}; }
inline Posted MemoryDocument(int throttling, int32_t time) {
  return {EVENT_SELECT_2, TYPE_XML_DOCUMENT,
          "<?xml ?><Quor><Memory ID=\"-2147483648\" Throttling=\"" + std::to_string(throttling) +
              "\" Time=\"" + std::to_string(time) + "\" /></Quor>"};
}
inline Posted SettingsDocument(int throttling) {
  return {EVENT_BROADCAST_OTHERS, TYPE_XML_DOCUMENT,
          "<?xml ?><Quor Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"" +
              std::to_string(throttling) + "\" /></Quor>"};
}
inline const char LOW_TEXT[] = "available system memory is low, throttling video";
inline const char OK_TEXT[] = "available system memory ok, not throttling video";

// core.xml as every start rewrites it.
inline std::string SettingsFile(int throttling) {
  return "<?xml ?>\n<Quor Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"" +
         std::to_string(throttling) + "\" />\n</Quor>\n";
}

// Takes everything the core has queued, decodes it and frees the payloads.
inline std::vector<Posted> TakePosted(Core& core) {
  std::vector<Posted> out;
  for (const EventRecord& record : CoreTestAccess::TakeQueued(core)) {
    out.push_back({record.flags, record.type,
                   std::string(static_cast<const char*>(record.data), record.length)});
    CoreTestAccess::BusOf(core).FreePayload(record.data, record.length);
  }
  return out;
}

// A core that queues what is posted to it and has no dispatcher, so the
// tests see every post in order.
class QueueingCore {
 public:
  QueueingCore() : core(wxFileName("/nonexistent/qvServer")) {
    auto fake = std::make_unique<FakeMachine>();
    machine = fake.get();
    core.SetHousekeepingEnvironment(std::move(fake));
    CoreTestAccess::AcceptEvents(core);
  }
  ~QueueingCore() { core.Stop(); }
  Core core;
  FakeMachine* machine;  // owned by core
};

// Runs a scheduler thread on core until pred holds, then stops it and
// waits for it to end.
inline ServiceThread::Body SchedulerOf(Core& core) {
  return [&core](Thread& thread) { CoreTestAccess::HousekeepingOf(core).RunScheduler(thread); };
}

inline void RunSchedulerUntil(Core& core, const std::function<bool()>& pred) {
  ServiceThread scheduler(SchedulerOf(core));
  scheduler.Start();
  EXPECT_TRUE(qvtest::WaitUntil(pred));
  scheduler.Signal();
  scheduler.WaitFor();
}

// Runs the scheduler until it has read the clock `passes` times.
inline void RunPasses(QueueingCore& q, int passes) {
  RunSchedulerUntil(q.core, [&] { return q.machine->ClockReads() >= passes; });
}

}  // namespace hktest
