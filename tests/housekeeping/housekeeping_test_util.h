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
    std::lock_guard<std::mutex> lock(mu_);
    script_.assign(times.begin(), times.end());
  }
  void SetAllocated(uint64_t bytes, bool available = true) {
    std::lock_guard<std::mutex> lock(mu_);
    allocated_ = bytes;
    allocatorAvailable_ = available;
  }
  void SetMachine(std::optional<uint64_t> installed, std::optional<std::string> name) {
    std::lock_guard<std::mutex> lock(mu_);
    installed_ = installed;
    machine_ = name;
  }
  void SetPassMilliseconds(int ms) {
    std::lock_guard<std::mutex> lock(mu_);
    passMs_ = ms;
  }
  // The next allocator query blocks until Resume, and the test can see that
  // the scheduler is held there (a stalled pass).
  void HoldNextSample() {
    std::lock_guard<std::mutex> lock(mu_);
    holdNext_ = true;
  }
  bool Held() {
    std::lock_guard<std::mutex> lock(mu_);
    return held_;
  }
  void Resume(time_t clock) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      script_.assign(1, clock);
      holdNext_ = held_ = false;
    }
    cv_.notify_all();
  }
  int ClockReads() {
    std::lock_guard<std::mutex> lock(mu_);
    return clockReads_;
  }
  // Passes that have begun their wait.
  int Waits() {
    std::lock_guard<std::mutex> lock(mu_);
    return waits_;
  }
  int AllocatorQueries() {
    std::lock_guard<std::mutex> lock(mu_);
    return allocatorQueries_;
  }

  time_t Now() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++clockReads_;
    if (!script_.empty()) {
      current_ = script_.front();
      if (script_.size() > 1) script_.pop_front();
    }
    return current_;
  }
  bool AllocatedBytes(uint64_t& bytes) override {
    std::unique_lock<std::mutex> lock(mu_);
    ++allocatorQueries_;
    if (holdNext_) {
      held_ = true;
      cv_.wait(lock, [this] { return !held_; });
    }
    bytes = allocated_;
    return allocatorAvailable_;
  }
  bool InstalledMemory(uint64_t& bytes) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (installed_) bytes = *installed_;
    return installed_.has_value();
  }
  bool MachineName(std::string& name) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (machine_) name = *machine_;
    return machine_.has_value();
  }
  int PassMilliseconds() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++waits_;
    return passMs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;  // wakes a held sample
  std::deque<time_t> script_;   // guarded by mu_, and so is everything below
  time_t current_ = T0;
  uint64_t allocated_ = 0;
  bool allocatorAvailable_ = true;
  std::optional<uint64_t> installed_ = 8 * GiB;
  std::optional<std::string> machine_ = std::string("x86_64");
  int passMs_ = 1;
  bool holdNext_ = false;
  bool held_ = false;
  int clockReads_ = 0;
  int waits_ = 0;
  int allocatorQueries_ = 0;
};

using qvtest::ScopedChdir;

// A fresh temporary directory as the working directory.
class WorkingDir {
 public:
  const std::string& path() const { return dir_.path(); }
  std::string File(const std::string& name) const { return dir_ / name; }

 private:
  qvtest::TempDir dir_;
  ScopedChdir chdir_{dir_.path()};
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
