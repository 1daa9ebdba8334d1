// The module table: one ModuleRecord per accepted module, in table order.
//
// Who reads and who changes it:
//  - The thread that starts and stops the core fills it (loading), reorders
//    it (closing) and empties it (unloading). Each change takes the view's
//    lock exclusively, and only for the change itself, never while module
//    code runs.
//  - The bus reads the records' bus part through the view
//    (bus/module_view.h), with the lock held shared by walks from any
//    thread, and without it from the dispatcher.
//  - The scheduler and the start/stop passes read it without the lock: it
//    does not change while the scheduler runs, and the start/stop thread is
//    the only writer.
#pragma once

#include <wx/dynlib.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "bus/module_view.h"
#include "plugin/qvplugin.h"

struct ModuleRecord : BusModule {
  std::unique_ptr<wxDynamicLibrary> library;  // null once unloaded
  EntryPoint load = nullptr;
  EntryPoint unload = nullptr;
  EntryPoint open = nullptr;
  EntryPoint close = nullptr;
  EntryPoint seek = nullptr;
  int32_t openCode = 0;  // result of Open
  int64_t loadTime = 0;  // ms that Load took
  int64_t openTime = 0;  // ms that Open took
};

class ModuleTable : public ModuleView {
 public:
  ModuleTable() = default;
  ModuleTable(const ModuleTable&) = delete;
  ModuleTable& operator=(const ModuleTable&) = delete;

  // Unlocked reads: see the file comment for who may use them.
  ModuleRecord& Record(size_t i) { return *records[i]; }
  const ModuleRecord& Record(size_t i) const { return *records[i]; }

  // Changes, by the start/stop thread only. A record enters loaded.
  void Append(ModuleRecord record) { Insert(records.size(), std::move(record)); }
  void InsertFront(ModuleRecord record) { Insert(0, std::move(record)); }
  template <class Less>
  void StableSort(Less less) {
    WriterLock lock(&changeMutex);
    std::stable_sort(records.begin(), records.end(),
                     [&](const auto& a, const auto& b) { return less(*a, *b); });
    Mirror();
  }
  // Detaches the library of record i; the caller closes it after the lock
  // is dropped.
  std::unique_ptr<wxDynamicLibrary> TakeLibrary(size_t i) {
    WriterLock lock(&changeMutex);
    records[i]->loaded = false;
    return std::move(records[i]->library);
  }
  void Clear() {
    std::vector<std::unique_ptr<ModuleRecord>> gone;
    WriterLock lock(&changeMutex);
    gone.swap(records);
    modules.clear();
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
  void Insert(size_t at, ModuleRecord record) {
    auto owned = std::make_unique<ModuleRecord>(std::move(record));
    owned->loaded = owned->library != nullptr;
    WriterLock lock(&changeMutex);
    records.insert(records.begin() + static_cast<std::ptrdiff_t>(at), std::move(owned));
    Mirror();
  }
  void Mirror() REQUIRES(changeMutex) {
    modules.clear();
    for (const auto& record : records) modules.push_back(record.get());
  }

  // Changed with the view's lock held exclusively, in step with modules.
  std::vector<std::unique_ptr<ModuleRecord>> records;
};
