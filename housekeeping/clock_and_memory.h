// What the scheduler asks of the machine: the wall clock, the allocator's
// count of allocated bytes, the machine's installed memory and name, and how
// long a pass waits.
// Production uses time(), tcmalloc's MallocExtension, sysinfo() and uname();
// tests hand the core an environment of their own.
//
// The scheduler thread is the only caller; an environment needs no locking
// of its own unless a test shares it with another thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

// The scheduler's period: each pass first waits this long, or until Stop.
constexpr int SCHEDULER_PASS_MILLISECONDS = 100;

class HousekeepingEnvironment {
 public:
  virtual ~HousekeepingEnvironment() = default;

  // How long each pass waits before it looks at the clock. Tests shorten it
  // to run many passes quickly, or stretch it to show that Stop cuts it short.
  virtual int PassMilliseconds() { return SCHEDULER_PASS_MILLISECONDS; }
  // Wall-clock seconds since the epoch.
  virtual time_t Now() = 0;
  // Bytes the process has allocated; false when the allocator cannot say.
  virtual bool AllocatedBytes(uint64_t& bytes) = 0;
  // Installed memory in bytes (totalram x mem_unit); false when sysinfo fails.
  virtual bool InstalledMemory(uint64_t& bytes) = 0;
  // The machine field of uname; false when uname fails.
  virtual bool MachineName(std::string& name) = 0;
};

// The real machine. Without tcmalloc linked (sanitizer builds) the allocator
// sample always reads as unavailable.
std::unique_ptr<HousekeepingEnvironment> MakeSystemEnvironment();
