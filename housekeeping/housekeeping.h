// Housekeeping: the scheduler's passes (clock jumps, memory throttling, the
// call watch), core.xml, and the call watch's thread while the core stops.
//
// It reaches the rest of the core only through HousekeepingHost: it posts
// the core's own notices and documents, sets the throttling flag, starts the
// modules' Read calls and reads the figures the watch looks at. The Core is
// the host and owns the threads the loops run on (core/core.h).
//
// Threads: RunScheduler on the scheduler thread, RunStopWatch on the stop's
// watch thread, never both at once (the stop starts its watch after the
// scheduler has ended); the watch's state is theirs. Reset and
// SetEnvironment on the start/stop thread before those threads exist.
#pragma once

#include <wx/string.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "housekeeping/clock_and_memory.h"

class Thread;
class TiXmlDocument;

// What housekeeping needs of the core.
class HousekeepingHost {
 public:
  virtual void PostText(const wxString& text) = 0;
  virtual void PostDocument(const TiXmlDocument& document, uint32_t flags) = 0;
  virtual void SetThrottling(bool on) = 0;
  virtual bool Throttling() const = 0;
  // A Read call on a call thread for every module that asked for one.
  virtual void StartReadCalls() = 0;
  // The queue's fill and the dispatcher's call word (bus/call_word.h).
  virtual size_t QueuedEvents() const = 0;
  virtual uint64_t QueuedBytes() const = 0;
  virtual uint64_t DispatcherCall() const = 0;

 protected:
  ~HousekeepingHost() = default;
};

class Housekeeping {
 public:
  explicit Housekeeping(HousekeepingHost& host);

  // Replaces the clock, allocator and machine facts the scheduler uses.
  // Before Start only.
  void SetEnvironment(std::unique_ptr<HousekeepingEnvironment> replacement) {
    environment = std::move(replacement);
  }
  HousekeepingEnvironment& Environment() { return *environment; }

  // A fresh run: the watch forgets what it warned about and watches the
  // calling thread's calls as the start/stop thread's.
  void Reset();

  // The scheduler thread's body (housekeeping/scheduler.cpp): until `thread`
  // is signalled; the signal cuts the wait short, and the pass it is in
  // still runs to its end.
  void RunScheduler(Thread& thread);
  // The stop's watch thread's body (housekeeping/call_watch.cpp): the call
  // watch every pass until `thread` is signalled.
  void RunStopWatch(Thread& thread);

  // The call watch (housekeeping/call_watch.cpp): advances the watch tick,
  // warns about a module call that runs over 2 s and when it returns, and
  // about a backlog in the queue and when it has drained.
  void WatchCalls();

  // Settings and throttling; the scheduler thread only.
  bool LoadSettings();
  void SaveSettings(bool enabled);
  void PostMemoryState(int32_t time);
  void UpdateThrottling(bool low, int32_t now);

 private:
  friend class CoreTestAccess;  // tests look at the state
  HousekeepingHost& host;
  std::unique_ptr<HousekeepingEnvironment> environment;
  // What the modules have been told (housekeeping/throttling.cpp); the
  // scheduler thread only.
  int32_t lastLowSample = 0;
  // The start/stop thread's call word, set by Reset.
  std::atomic<std::atomic<uint64_t>*> mainWord{nullptr};
  // The call watch's own state; only the thread that runs WatchCalls (the
  // scheduler, then the stop's watch thread, never both) touches it.
  struct WatchedCall {
    uint64_t word = 0;    // the call warned about, or 0
    int64_t startNs = 0;  // when it began (within one pass)
  };
  WatchedCall watched[2];
  bool backlogged = false;
};
