// The passes over the module table after loading: Open at start, the Read
// calls that modules ask for when the scheduler starts, Close and Unload at
// stop.
//
// Every pass runs on the thread that starts and stops the core and visits
// the table by index, reading its length afresh before each step. A record
// without a library is skipped, and so is a call to an entry point that the
// module does not export. No lock is held while module code runs; the table
// is reordered and its libraries taken only through ModuleTable's locked
// operations, so a concurrent walk never sees a change half done.
//
// Call threads (Read, IOCTL command 1) may still be inside a module when it
// is closed. Unloading gives such calls a bounded grace time and leaves the
// library of a module whose call has not returned mapped, so that no thread
// ever runs code that has been unmapped; Stop then keeps that module's
// retained payloads as well (unloadedModules says which modules those are).
#include <wx/log.h>

#include <chrono>
#include <optional>

#include "bus/plugin_thread.h"
#include "core/call_clock.h"
#include "core/core.h"

namespace {

// How long unloading waits in all for calls that are still inside modules.
constexpr std::chrono::seconds UNLOAD_GRACE(3);

// One call of `entry` (code `code`) with a request and a reply that carry
// nothing but their headers, marked in the calling thread's call word.
template <class Request, class Reply>
void CallWithPresetRecords(const ModuleRecord& record, EntryPoint entry, uint32_t code) {
  Request request{};
  request.header = {sizeof(Request), 1};
  Reply reply{};
  reply.header = {sizeof(Reply), 1};
  call_word::Scope call(record.calls->slot, code);
  entry(&request, &reply);
}

}  // namespace

void Core::OpenModules() {
  for (size_t i = 0; i < modules.size(); ++i) {
    ModuleRecord& record = modules.Record(i);
    if (record.library == nullptr || record.open == nullptr) continue;
    OpenRequest request{};
    request.header = {sizeof(OpenRequest), 1};
    OpenReply reply{};
    reply.header = {sizeof(OpenReply), 1};
    const EntryPoint open = record.open;
    record.openCode = TimedCall(
        [&] {
          call_word::Scope call(record.calls->slot, ENTRY_OPEN);
          return open(&request, &reply);
        },
        record.openTime);
    // The module runs on and is closed like any other; a failure that only
    // the status document shows goes unnoticed by the operator.
    if (record.openCode != 0)
      wxLogWarning("plugin %s open returned %d", record.fileName, record.openCode);
  }
}

void Core::StartReadCalls() {
  // Read the size afresh at every step, as the table is walked by index.
  for (size_t i = 0; i < modules.size(); ++i) {
    const ModuleRecord& record = modules.Record(i);
    if (record.library != nullptr && record.info.useReadThreads != 0) StartReadThread(&bus, record);
  }
}

void Core::CloseModules() {
  // Close order: mask 5 descending, unsigned; equal keys keep table order.
  if (!modules.empty()) {
    modules.StableSort([](const ModuleRecord& a, const ModuleRecord& b) {
      return a.info.masks[5] > b.info.masks[5];
    });
  }
  for (size_t i = 0; i < modules.size(); ++i) {
    ModuleRecord& record = modules.Record(i);
    if (record.library == nullptr || record.close == nullptr) continue;
    CallWithPresetRecords<CloseRequest, CloseReply>(record, record.close, ENTRY_CLOSE);
  }
}

void Core::UnloadModules() {
  using Clock = std::chrono::steady_clock;
  // The grace time starts with the first module found with a call inside,
  // and is shared by all that follow.
  std::optional<Clock::time_point> deadline;

  for (size_t i = 0; i < modules.size(); ++i) {
    ModuleRecord& record = modules.Record(i);
    if (record.library == nullptr) continue;
    if (record.unload != nullptr)
      CallWithPresetRecords<UnloadRequest, UnloadReply>(record, record.unload, ENTRY_UNLOAD);

    std::unique_ptr<wxDynamicLibrary> library = modules.TakeLibrary(i);
    StopReport::Module& seen = unloadedModules.emplace_back();
    seen.fileName = record.fileName;
    seen.id = record.info.id;
    bool idle = record.calls->Running() == 0;
    if (!idle) {
      if (!deadline) deadline = Clock::now() + UNLOAD_GRACE;
      idle = record.calls->WaitIdleUntil(*deadline);
    }
    if (idle) {
      library->Unload();
    } else {
      // Unmapping would pull the code from under the running call; the
      // library stays mapped until the process ends.
      library->Detach();
      seen.callRunningAtUnload = true;
      const ModuleCalls::Call call = record.calls->Oldest();
      seen.runningEntry = call.entry;
      seen.runningStreamKey = call.streamKey;
      if (call.streamKey != 0) {
        wxLogWarning(
            "plugin %s still running a call at unload, library left loaded (entry %s, "
            "stream 0x%08lX)",
            record.fileName, call_word::EntryName(call.entry),
            static_cast<unsigned long>(call.streamKey));
      } else {
        wxLogWarning("plugin %s still running a call at unload, library left loaded (entry %s)",
                     record.fileName, call_word::EntryName(call.entry));
      }
    }
  }
  modules.Clear();
}
