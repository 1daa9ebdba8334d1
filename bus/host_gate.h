// The door through which threads the core does not own come into it.
//
// Module threads post through the host callback at any time, and a call
// thread comes back from a module's entry point whenever the module lets it:
// possibly after Stop, possibly after the Core is gone. Both come in through
// this gate, which hands out the core's bus. While a bus is open, Enter
// returns it and counts the caller as inside until Leave; Close refuses new
// entries and waits until every thread inside has left. A bus that Stop has
// closed is therefore never touched again by such a thread: its posts are
// refused and its clean-up skipped.
//
// The gate is process-wide and lives in static storage that is never
// destroyed (atomics only), so a thread that comes back even after the Core
// and the process's static objects are gone still finds it.
//
// Cost: Enter and Leave are one atomic add each on a counter of the calling
// thread's slot (slots on separate cache lines, so that posting threads do
// not share one counter) plus one load of the open core.
#pragma once

class Bus;

namespace host_gate {

// Makes `bus` the open bus: host callbacks reach it from now on.
void Open(Bus* bus);

// If `bus` is the open bus: refuses new entries, then waits until every
// thread inside has left. Returns at once for any other bus.
void Close(Bus* bus);

// The open bus, counted as entered; null (and nothing to leave) when no bus
// is open.
Bus* Enter();
void Leave();

// RAII form of Enter and Leave.
class Entry {
 public:
  Entry() : entered(Enter()) {}
  ~Entry() {
    if (entered != nullptr) Leave();
  }
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  Bus* bus() const { return entered; }

 private:
  Bus* const entered;
};

}  // namespace host_gate
