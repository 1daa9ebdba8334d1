// Plug-in discovery and loading: every "*.so" in the plugins directory beside
// the executable is loaded, its entry points resolved and its Load called;
// the modules that accept enter the module table.
//
// Runs on the thread that starts the core, before the long-lived threads
// exist. No lock is held while a module's Load runs; the table is changed
// only through ModuleTable's own locked operations, because call threads
// started during the scan may walk it while it grows.
#include <sys/stat.h>
#include <wx/dir.h>
#include <wx/dynlib.h>
#include <wx/log.h>

#include <memory>
#include <unordered_set>

#include "bus/plugin_thread.h"
#include "core/call_clock.h"
#include "core/core.h"

namespace {

// Module code runs as the daemon's user (often root): a directory or file
// that any user may write would let anyone run code inside the daemon.
// Group-writable is the administrator's choice and is allowed.
bool IsWorldWritable(const wxString& path) {
  struct stat st;
  if (stat(path.fn_str(), &st) != 0) return false;  // loading will report it
  return (st.st_mode & S_IWOTH) != 0;
}

// Resolves the eight entry points in entry-code order. Only Load is
// required, so a missing symbol is normal: the framework's "symbol not
// found" message is suppressed to keep the log to what matters.
void ResolveEntryPoints(const wxDynamicLibrary& library, ModuleRecord& record) {
  static const char* const kNames[ENTRY_COUNT] = {"Load", "Unload", "Open", "Close",
                                                  "Read", "Write",  "Seek", "IOCTL"};
  EntryPoint* const slots[ENTRY_COUNT] = {&record.load,  &record.unload, &record.open,
                                          &record.close, &record.read,   &record.write,
                                          &record.seek,  &record.ioctl};
  wxLogNull quiet;
  for (int code = 0; code < ENTRY_COUNT; ++code) {
    bool found = false;
    void* symbol = library.GetSymbol(kNames[code], &found);
    *slots[code] = found ? reinterpret_cast<EntryPoint>(symbol) : nullptr;
  }
}

}  // namespace

bool Core::LoadPlugins() {
  const wxString directory = executablePath.GetPath() + "/plugins";
  if (!wxDir::Exists(directory)) return false;
  wxDir listing(directory);
  if (!listing.IsOpened()) return false;
  if (IsWorldWritable(directory)) {
    wxLogError("plugin directory %s is world-writable, no plugin loaded", directory);
    return false;
  }

  std::unordered_set<uint32_t> ids;  // ids accepted in this scan
  wxString name;
  for (bool more = listing.GetFirst(&name, "*.so", wxDIR_FILES); more;
       more = listing.GetNext(&name)) {
    const wxString path = directory + "/" + name;
    if (IsWorldWritable(path)) {
      // Refused before it is mapped: mapping alone runs its constructors.
      wxLogError("plugin %s is world-writable, not loaded", name);
      continue;
    }

    // Owned from the moment it opens: every rejection below closes it.
    auto library = std::make_unique<wxDynamicLibrary>();
    if (!library->Load(path, wxDL_VERBATIM)) continue;

    ModuleRecord record;
    record.fileName = name;
    record.calls->slot = call_word::SlotFor(name.utf8_str());
    ResolveEntryPoints(*library, record);
    if (record.load == nullptr) continue;

    LoadParams params{};
    params.header = {sizeof(LoadParams), 3};
    params.context = this;
    params.hostCallback = &host::HostCallback;
    ModuleInfo info{};
    info.header = {sizeof(ModuleInfo), 1};

    const int32_t result = TimedCall(
        [&] {
          call_word::Scope call(record.calls->slot, ENTRY_LOAD);
          return record.load(&params, &info);
        },
        record.loadTime);
    if (result != 0 || info.error != 0) {
      wxLogError("plugin %s load returned %d error %d", name, result, info.error);
      continue;
    }
    // The core posts and holds payloads under CORE_ID; a module with that id
    // would have its holds and releases taken for the dispatcher's.
    if (info.id == CORE_ID) {
      wxLogError("plugin %s ID 0x%08lX is reserved for the core, not loaded", name,
                 static_cast<unsigned long>(info.id));
      continue;
    }
    if (!ids.insert(info.id).second) {
      wxLogWarning("plugin %s ID 0x%08lX already loaded", name,
                   static_cast<unsigned long>(info.id));
      continue;
    }

    record.info = info;
    record.library = std::move(library);
    if (info.startIoctlThread != 0) StartIoctlThread(this, record);
    if (info.id == FrontModuleId && !modules.empty()) {
      modules.InsertFront(std::move(record));
    } else {
      modules.Append(std::move(record));
    }
  }
  return true;
}
