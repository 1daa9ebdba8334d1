// The module table: one ModuleRecord per accepted module, in table order.
//
// Who reads and who changes it:
//  - The thread that starts and stops the core fills it (loading), reorders
//    it (closing) and empties it (unloading). Each change takes changeMutex
//    exclusively, and only for the change itself, never while module code
//    runs.
//  - Stream openings walk it from any posting thread, also while loading is
//    still filling it; a walk holds changeMutex shared for its whole length,
//    so it never sees a table in the middle of a change.
//  - Dispatch, the scheduler and the start/stop passes read it without the
//    lock: it does not change while the dispatch and scheduler threads run,
//    and the start/stop thread is the only writer.
#pragma once

#include <wx/dynlib.h>
#include <wx/string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bus/bus_stats.h"
#include "core/call_word.h"
#include "plugin/qvplugin.h"
#include "support/mutex.h"

class PluginThread;

// Counts the call threads that are inside one module's code, so that
// unloading never unmaps a library while one of its calls runs. Shared by
// the record and every call thread started on the module.
class ModuleCalls {
 public:
  // A call of entry point `entry` (ENTRY_READ or ENTRY_IOCTL) serving stream
  // `streamKey` (0: none) begins and ends.
  void Enter(uint32_t entry, uint32_t streamKey) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    calls_.push_back({entry, streamKey});
  }
  void Leave(uint32_t entry, uint32_t streamKey) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    for (auto it = calls_.begin(); it != calls_.end(); ++it) {
      if (it->entry == entry && it->streamKey == streamKey) {
        calls_.erase(it);
        break;
      }
    }
    left_.SignalAll();
  }
  // Waits until no call runs or the deadline passes; true when none runs.
  bool WaitIdleUntil(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    while (!calls_.empty())
      if (!left_.WaitUntil(deadline)) return calls_.empty();
    return true;
  }
  int Running() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return static_cast<int>(calls_.size());
  }
  // The oldest call still running, for the stop's report.
  struct Call {
    uint32_t entry = 0;
    uint32_t streamKey = 0;
  };
  Call Oldest() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return calls_.empty() ? Call{} : calls_.front();
  }

  // The module's name slot for call words (core/call_word.h); set at load,
  // before any call thread exists.
  uint16_t slot = call_word::kNoSlot;

 private:
  Mutex mu_;
  CondVar left_{&mu_};                     // a call has left
  std::vector<Call> calls_ GUARDED_BY(mu_);  // the running calls, oldest first
};

struct ModuleRecord {
  std::unique_ptr<wxDynamicLibrary> library;  // null once unloaded
  EntryPoint load = nullptr;
  EntryPoint unload = nullptr;
  EntryPoint open = nullptr;
  EntryPoint close = nullptr;
  EntryPoint read = nullptr;
  EntryPoint write = nullptr;
  EntryPoint seek = nullptr;
  EntryPoint ioctl = nullptr;
  // Which call threads were started; never followed (the threads delete
  // themselves), cleared when the module is closed and unloaded.
  PluginThread* ioctlThread = nullptr;
  PluginThread* readThread = nullptr;
  ModuleInfo info{};     // as Load returned it
  wxString fileName;     // as the directory listing gave it
  // fileName in UTF-8, made once at load: wxString caches its conversions in
  // the string itself, so converting one record's name on two threads (the
  // status document, a module reading the statistics) is a data race.
  std::string fileNameUtf8;
  int32_t openCode = 0;  // result of Open
  int64_t loadTime = 0;  // ms that Load took
  int64_t openTime = 0;  // ms that Open took
  std::shared_ptr<ModuleCalls> calls = std::make_shared<ModuleCalls>();
  // The dispatcher's calls into the module (bus/bus_stats.h), and the
  // module's part of the dispatcher's call word: its slot (call_word::Pack
  // with entry and tick 0) and, once loaded, its hold on the payload
  // (PayloadTable::HoldWord); both kept here beside the entry points the
  // dispatcher calls.
  DeliveryStats stats;
  uint64_t callWord = call_word::Pack(call_word::kNoSlot, 0, 0) - 1;
};

class ModuleTable {
 public:
  // Unlocked reads: see the file comment for who may use them.
  size_t size() const { return records.size(); }
  bool empty() const { return records.empty(); }
  ModuleRecord& operator[](size_t i) { return records[i]; }
  const ModuleRecord& operator[](size_t i) const { return records[i]; }

  // Changes, by the start/stop thread only.
  void Append(ModuleRecord record) {
    WriterLock lock(&changeMutex);
    records.push_back(std::move(record));
  }
  void InsertFront(ModuleRecord record) {
    WriterLock lock(&changeMutex);
    records.insert(records.begin(), std::move(record));
  }
  template <class Less>
  void StableSort(Less less) {
    WriterLock lock(&changeMutex);
    std::stable_sort(records.begin(), records.end(), less);
  }
  // Detaches the library of record i; the caller closes it after the lock
  // is dropped.
  std::unique_ptr<wxDynamicLibrary> TakeLibrary(size_t i) {
    WriterLock lock(&changeMutex);
    return std::move(records[i].library);
  }
  void Clear() {
    std::vector<ModuleRecord> gone;
    {
      WriterLock lock(&changeMutex);
      gone.swap(records);
    }
  }

  // A walk from any thread: if proceed() answers true with the lock held
  // shared, calls visit(record) for each record in order, still holding it;
  // returns proceed's answer. Neither may run module code.
  template <class Proceed, class Visit>
  bool WalkIf(Proceed proceed, Visit visit) const {
    ReaderLock lock(&changeMutex);
    if (!proceed()) return false;
    for (size_t i = 0; i < records.size(); ++i) visit(records[i]);
    return true;
  }
  // Runs step() with the lock held exclusively: no walk is under way or
  // begins until it has returned. By the start/stop thread; step must not
  // run module code.
  template <class Step>
  void Exclusively(Step step) {
    WriterLock lock(&changeMutex);
    step();
  }

 private:
  // Changed only under changeMutex held exclusively; read under it held
  // shared by walks, and without it by the threads the file comment names
  // (so the analysis cannot be told that it guards every access).
  std::vector<ModuleRecord> records;
  mutable SharedMutex changeMutex;  // exclusive for changes, shared for walks
};
