// The scheduler thread: the core's housekeeping clock.
//
// At its start it hands every module that asked for it a Read call on a
// call thread, works out the memory ceiling and loads core.xml. Then it
// passes every 100 ms (the environment's PassMilliseconds) until Stop
// signals it; the signal cuts the wait short, and the pass it is in still
// runs to its end. Each pass reports a jump of the wall clock by more than a
// second, and once per wall-clock second samples the allocator into the
// throttling state machine, and runs the call watch (WatchCalls), which logs
// long module calls and queue backlogs. Everything else it reports goes to
// the modules through admission; it holds no lock of its own. It reads the module table without a
// lock: the table does not change while the scheduler runs.
#include <wx/string.h>

#include <climits>
#include <cmath>
#include <new>

#include "bus/call_word.h"
#include "housekeeping/housekeeping.h"
#include "housekeeping/memory_ceiling.h"
#include "support/thread.h"
#include "support/thread_log_target.h"

namespace {

// now - previous in whole seconds, truncated toward zero; a difference
// beyond 32 bits is clamped (converting it would be undefined).
int32_t ClockDifference(time_t now, time_t previous) {
  double seconds = std::trunc(difftime(now, previous));
  if (seconds >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  if (seconds <= static_cast<double>(INT32_MIN)) return INT32_MIN;
  return static_cast<int32_t>(seconds);
}

}  // namespace

void Housekeeping::RunScheduler(Thread& thread) {
  ThreadLogTarget log;  // the call watch's warnings must not wait for the main thread
  host.StartReadCalls();

  HousekeepingEnvironment& machine = *environment;
  const uint64_t memoryCeiling = MachineMemoryCeiling(machine);
  const bool throttlingEnabled = LoadSettings();
  time_t previousTime = 0;

  while (!thread.Signalled()) {
    thread.Relax(machine.PassMilliseconds());
    const time_t now = machine.Now();
    // A pass that runs out of memory building a notice (a flood can take
    // all there is) drops that notice; the next pass goes on.
    try {
      if (previousTime != 0) {
        const int32_t jump = ClockDifference(now, previousTime);
        if (jump > 1 || jump < -1) {
          host.PostText(wxString::Format("system time changed by %d seconds", jump));
        }
      }

      if (throttlingEnabled) {
        if (previousTime == 0) PostMemoryState(static_cast<int32_t>(now));
        // At most one sample per wall-clock second; a failed read skips it.
        uint64_t allocated = 0;
        if (now != previousTime && machine.AllocatedBytes(allocated)) {
          UpdateThrottling(allocated > memoryCeiling, static_cast<int32_t>(now));
        }
      }
    } catch (const std::bad_alloc&) {
    }

    WatchCalls();
    previousTime = now;
  }
}

Housekeeping::Housekeeping(HousekeepingHost& host)
    : host(host), environment(MakeSystemEnvironment()) {}

void Housekeeping::Reset() {
  mainWord.store(&call_word::Current());
  call_word::AdvanceTick();  // so that the current tick has a start time
  backlogged = false;
  watched[0] = watched[1] = WatchedCall{};
}
