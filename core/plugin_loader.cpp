// Plug-in discovery and loading: every entry of the plugins directory beside
// the executable that the listing rules (plugin_rules.h) take is loaded, its
// entry points resolved and its Load called; the modules that accept enter
// the module table.
//
// Runs on the thread that starts the core, before the long-lived threads
// exist. No lock is held while a module's Load runs; the table is changed
// only through ModuleTable's own locked operations, because call threads
// started during the scan may walk it while it grows.
#include <wx/dynlib.h>
#include <wx/log.h>

#include <cerrno>
#include <memory>
#include <string>
#include <unordered_set>

#include "bus/host_callback.h"
#include "bus/plugin_thread.h"
#include "core/call_clock.h"
#include "core/core.h"
#include "core/plugin_open.h"
#include "core/plugin_rules.h"
#include "plugin/entry_names.h"
#include "support/display_name.h"

namespace {

// Opens the library by its raw path, so that a name that is not UTF-8 loads
// like any other, and hands the handle to the framework, which closes it.
// The listing's rules are applied again to the file as opened (it may have
// been swapped since): what they skip quietly in the listing is skipped
// quietly here too. Every other failure is logged, the dynamic loader's own
// text as the framework logs it.
std::unique_ptr<wxDynamicLibrary> OpenLibrary(const std::string& path, const wxString& name) {
  const plugin_rules::ModuleOpen opened = plugin_rules::OpenModule(path);
  const auto text = [&] { return wxString::FromUTF8(DisplayName(opened.text)); };
  switch (opened.step) {
    case plugin_rules::ModuleOpen::Step::LOADED:
      break;
    case plugin_rules::ModuleOpen::Step::REFUSED:
      if (opened.listing == plugin_rules::Listing::WORLD_WRITABLE)
        wxLogError("plugin %s is world-writable, not loaded", name);
      return nullptr;
    case plugin_rules::ModuleOpen::Step::OTHER_ARCHITECTURE:
      wxLogError("plugin %s not loaded: %s", name, text());
      return nullptr;
    case plugin_rules::ModuleOpen::Step::NOT_OPENED:
    case plugin_rules::ModuleOpen::Step::LOADER_REFUSED:
      wxLogError("%s", text());
      return nullptr;
  }
  auto library = std::make_unique<wxDynamicLibrary>();
  library->Attach(opened.handle);
  return library;
}

// Resolves the eight entry points in entry-code order. Only Load is
// required, so a missing symbol is normal: the framework's "symbol not
// found" message is suppressed to keep the log to what matters.
void ResolveEntryPoints(const wxDynamicLibrary& library, ModuleRecord& record) {
  EntryPoint* const slots[ENTRY_COUNT] = {&record.load,  &record.unload, &record.open,
                                          &record.close, &record.read,   &record.write,
                                          &record.seek,  &record.ioctl};
  wxLogNull quiet;
  for (int code = 0; code < ENTRY_COUNT; ++code) {
    bool found = false;
    void* symbol = library.GetSymbol(ENTRY_POINT_NAMES[code], &found);
    *slots[code] = found ? reinterpret_cast<EntryPoint>(symbol) : nullptr;
  }
}

}  // namespace

void Core::LoadPlugins() {
  const wxString directory = executablePath.GetPath() + "/plugins";
  const std::string raw(directory.fn_str());
  const plugin_rules::DirectoryListing listing = plugin_rules::ListPluginDirectory(raw);
  if (!listing.exists) return;  // a core without plug-ins is a normal set-up
  if (listing.openError != 0) {
    errno = listing.openError;
    wxLogSysError("Cannot enumerate files in directory '%s'", directory);
    return;
  }
  if (listing.worldWritable) {
    wxLogError("plugin directory %s is world-writable, no plugin loaded", directory);
    return;
  }

  std::unordered_set<uint32_t> ids;  // ids accepted in this scan
  for (const plugin_rules::Entry& entry : listing.entries) {
    const wxString name = wxString::FromUTF8(DisplayName(entry.name));
    if (entry.listing == plugin_rules::Listing::WORLD_WRITABLE) {
      // Refused before it is mapped: mapping alone runs its constructors.
      wxLogError("plugin %s is world-writable, not loaded", name);
      continue;
    }
    if (entry.listing != plugin_rules::Listing::LOAD) continue;

    // Owned from the moment it opens: every rejection below closes it.
    std::unique_ptr<wxDynamicLibrary> library = OpenLibrary(raw + "/" + entry.name, name);
    if (!library) continue;

    ModuleRecord record;
    record.fileName = name;
    record.fileNameUtf8 = name.utf8_string();
    record.calls->slot = call_word::SlotFor(name.utf8_str());
    record.callWord = call_word::Pack(record.calls->slot, 0, 0) - 1;
    ResolveEntryPoints(*library, record);
    if (record.load == nullptr) continue;

    LoadParams params{};
    params.header = {sizeof(LoadParams), 3};
    params.context = this;
    params.hostCallback = &host::HostCallback;
    ModuleInfo info{};
    info.header = {sizeof(ModuleInfo), 1};

    // Lines the module logs from Load are its, before the core knows its id.
    const std::string shownName(name.utf8_str());
    bus.Log().BeginLoad(shownName);
    const int32_t result = TimedCall(
        [&] {
          call_word::Scope call(record.calls->slot, ENTRY_LOAD);
          return record.load(&params, &info);
        },
        record.loadTime);
    struct LoadEnd {
      ModuleLog& log;
      ~LoadEnd() { log.EndLoad(); }
    } loadEnd{bus.Log()};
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

    bus.Log().Register(info.id, shownName);
    record.info = info;
    record.callWord |= PayloadTable::HoldWord(info.id);
    record.library = std::move(library);
    if (info.startIoctlThread != 0) StartIoctlThread(&bus, record);
    if (info.id == FrontModuleId && !modules.empty()) {
      modules.InsertFront(std::move(record));
    } else {
      modules.Append(std::move(record));
    }
  }
}
