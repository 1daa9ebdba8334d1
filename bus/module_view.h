// The modules as the bus sees them: what dispatch, stream openings, pacing
// warnings and the statistics read of each module, and the table they read
// it from. The module host (core/module_table.h) owns the records and is the
// only writer; the bus has this read-only view of them.
//
// Who reads, and how:
//  - Dispatch reads without a lock: the table does not change while the
//    dispatcher runs (it starts after loading and ends before unloading).
//  - Stream openings, the statistics and the pacing warning may come from
//    any thread, also while loading still fills the table or unloading
//    empties it: they walk under changeMutex held shared (WalkIf), so they
//    never see a table in the middle of a change.
#pragma once

#include <wx/string.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bus/bus_stats.h"
#include "bus/call_word.h"
#include "plugin/qvplugin.h"
#include "support/mutex.h"

// Counts the call threads that are inside one module's code, so that
// unloading never unmaps a library while one of its calls runs. Shared by
// the record and every call thread started on the module.
class ModuleCalls {
 public:
  // A call of entry point `entry` (ENTRY_READ or ENTRY_IOCTL) serving stream
  // `streamKey` (0: none) begins and ends.
  void Enter(uint32_t entry, uint32_t streamKey) EXCLUDES(mu) {
    MutexLock lock(&mu);
    calls.push_back({entry, streamKey});
  }
  void Leave(uint32_t entry, uint32_t streamKey) EXCLUDES(mu) {
    MutexLock lock(&mu);
    for (auto it = calls.begin(); it != calls.end(); ++it) {
      if (it->entry == entry && it->streamKey == streamKey) {
        calls.erase(it);
        break;
      }
    }
    left.SignalAll();
  }
  // Waits until no call runs or the deadline passes; true when none runs.
  bool WaitIdleUntil(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu) {
    MutexLock lock(&mu);
    while (!calls.empty())
      if (!left.WaitUntil(deadline)) return calls.empty();
    return true;
  }
  int Running() EXCLUDES(mu) {
    MutexLock lock(&mu);
    return static_cast<int>(calls.size());
  }
  // The oldest call still running, for the stop's report.
  struct Call {
    uint32_t entry = 0;
    uint32_t streamKey = 0;
  };
  Call Oldest() EXCLUDES(mu) {
    MutexLock lock(&mu);
    return calls.empty() ? Call{} : calls.front();
  }

  // The module's name slot for call words (bus/call_word.h); set at load,
  // before any call thread exists.
  uint16_t slot = call_word::NO_SLOT;

 private:
  Mutex mu;
  CondVar left{&mu};                       // a call has left
  std::vector<Call> calls GUARDED_BY(mu);  // the running calls, oldest first
};

// One module's part that the bus reads.
struct BusModule {
  bool loaded = false;  // false once unloading has taken its library
  ModuleInfo info{};    // as Load returned it
  EntryPoint read = nullptr;
  EntryPoint write = nullptr;
  EntryPoint ioctl = nullptr;
  wxString fileName;  // as the directory listing gave it
  // fileName in UTF-8, made once at load: wxString caches its conversions in
  // the string itself, so converting one record's name on two threads (the
  // status document, a module reading the statistics) is a data race.
  std::string fileNameUtf8;
  std::shared_ptr<ModuleCalls> calls = std::make_shared<ModuleCalls>();
  // The dispatcher's calls into the module (bus/bus_stats.h), and the
  // module's part of the dispatcher's call word: its slot (call_word::Pack
  // with entry and tick 0) and, once loaded, its hold on the payload
  // (PayloadTable::HoldWord); both kept here beside the entry points the
  // dispatcher calls.
  DeliveryStats stats;
  uint64_t callWord = call_word::Pack(call_word::NO_SLOT, 0, 0) - 1;
};

class ModuleView {
 public:
  // Unlocked reads, by the dispatcher and the start/stop thread only (see
  // above).
  size_t size() const { return modules.size(); }
  bool empty() const { return modules.empty(); }
  BusModule& operator[](size_t i) const { return *modules[i]; }
  BusModule* const* data() const { return modules.data(); }

  // A walk from any thread: if proceed() answers true with the lock held
  // shared, calls visit(module) for each module in order, still holding it;
  // returns proceed's answer. Neither may run module code.
  template <class Proceed, class Visit>
  bool WalkIf(Proceed proceed, Visit visit) const {
    ReaderLock lock(&changeMutex);
    if (!proceed()) return false;
    for (const BusModule* module : modules) visit(*module);
    return true;
  }

 protected:
  ModuleView() = default;
  ~ModuleView() = default;

  // Changed only under changeMutex held exclusively, by the table that
  // owns the records; read under it held shared by walks, and without it by
  // the threads named above (so the analysis cannot be told that it guards
  // every access).
  std::vector<BusModule*> modules;
  mutable SharedMutex changeMutex;  // exclusive for changes, shared for walks
};
