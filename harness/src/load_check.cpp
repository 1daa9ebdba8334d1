// Why a module that the test added was never loaded.
//
// The core is silent about a library it never calls Load on (a name it does
// not list, a library that does not open, one that exports no Load), which
// in a test looks like a module that does nothing until the test's own
// timeout. After the start, every module the test added that is not in the
// table and that the core did not reject itself (its log names a rejection
// of Load's answer) is judged the way qvinspect judges it.
#include <dlfcn.h>

#include <string>
#include <vector>

#include "core/plugin_rules.h"
#include "harness/src/harness_state.h"
#include "support/display_name.h"

namespace qvh {
namespace {

bool CoreRejected(qvh_harness* h, const std::string& name) {
  const std::string prefix = "plugin " + DisplayName(name) + " ";
  for (size_t i = 0; i < h->log.Count(); ++i) {
    const std::string line = h->log.Line(i);
    if (line.rfind(prefix, 0) == 0) return true;  // load returned, ID taken or reserved
  }
  return false;
}

std::string WhyNotLoaded(const std::string& directory, const plugin_rules::Entry& entry) {
  if (entry.listing != plugin_rules::Listing::LOAD) return plugin_rules::Reason(entry.listing);
  const std::string path = directory + "/" + entry.name;
  void* library = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (library == nullptr) {
    const char* text = dlerror();
    return std::string("cannot be opened: ") + (text != nullptr ? text : "unknown error");
  }
  const bool hasLoad = dlsym(library, "Load") != nullptr;
  dlclose(library);
  if (!hasLoad)
    return "exports no Load (declare it with QV_EXPORT, or extern \"C\" and default visibility; "
           "qvinspect names the symbols it finds)";
  return "not loaded";
}

}  // namespace

std::vector<std::string> ModulesNotLoaded(qvh_harness* h) {
  std::vector<std::string> problems;
  const std::vector<wxString> loaded = h->core->ModuleFileNames();
  const std::string plugins = h->directory + "/plugins";
  const plugin_rules::DirectoryListing listing = plugin_rules::ListPluginDirectory(plugins);
  for (const std::string& name : h->added) {
    bool inTable = false;
    for (const wxString& file : loaded) inTable |= std::string(file.utf8_str()) == name;
    if (inTable || CoreRejected(h, name)) continue;
    std::string why = "not listed";
    for (const plugin_rules::Entry& entry : listing.entries)
      if (entry.name == name) why = WhyNotLoaded(plugins, entry);
    problems.push_back("module " + DisplayName(name) + " was not loaded: " + why);
  }
  return problems;
}

}  // namespace qvh
