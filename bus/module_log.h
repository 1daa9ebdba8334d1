// Log lines that modules write through the host services.
//
// A module names itself by its id; the core shows its file name. Each module
// has a level (QV_LOG_INFO unless the environment variable QV_LOG says
// otherwise: "camera.so:debug,*:warning", levels error, warning, info, debug
// or 0-3) and a rate limit (a bucket of BURST lines refilled at RATE lines a
// second), so that a module logging in a loop cannot flood the system log:
// the lines it loses are counted and reported with its next line that gets
// through, or when it is closed.
//
// Threads: Log from any thread (modules' own threads, call threads, the
// dispatcher); Reset, BeginLoad, EndLoad, Register and Flush from the
// start/stop thread. The table is guarded by `mutex`, which is never held
// while a line is formatted or written.
#pragma once

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "support/mutex.h"

class ModuleLog {
 public:
  static constexpr int BURST = 100;
  static constexpr int RATE = 20;  // lines a second, once the burst is spent

  // A new run: forgets every module and reads QV_LOG again.
  void Reset(const char* levels) EXCLUDES(mutex);
  // Around a module's Load: lines from an id not yet known are its.
  void BeginLoad(const std::string& fileName) EXCLUDES(mutex);
  void EndLoad() EXCLUDES(mutex);
  // A module accepted with `id`: its lines from now on, and those of its Load.
  void Register(uint32_t id, const std::string& fileName) EXCLUDES(mutex);
  // Reports what every module lost to the rate limit and has not been told.
  void Flush() EXCLUDES(mutex);

  // One line of module `id` at `level` (QV_LOG_*), printf-style.
  void Log(uint32_t id, int32_t level, const char* format, va_list args) EXCLUDES(mutex);

  // The level QV_LOG gives `fileName` (exposed for tests).
  static int32_t LevelFor(const char* levels, const std::string& fileName);

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::string fileName;  // as shown: UTF-8, invalid bytes escaped
    int32_t level = 2;     // QV_LOG_INFO
    double tokens = BURST;
    Clock::time_point refilled = Clock::now();
    uint64_t suppressed = 0;
  };
  // Takes a line's place in the entry's bucket; false when the line is lost.
  // `lost` gets the lines lost before this one that are now reported.
  static bool Admit(Entry& entry, Clock::time_point now, uint64_t& lost);

  Mutex mutex;
  std::string levels GUARDED_BY(mutex);  // QV_LOG as read at Reset
  std::unordered_map<uint32_t, Entry> modules GUARDED_BY(mutex);
  bool loading GUARDED_BY(mutex) = false;
  Entry loadingEntry GUARDED_BY(mutex);  // the module whose Load runs
};
