// Shared by the loader and module-pass tests: an executable directory whose
// modules are configured by their position in the directory listing, and
// looks at what the modules recorded and what the core logged.
#pragma once

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/core_test_access.h"
#include "tests/support/test_support.h"

namespace qvtest {

// The loadable names of a directory in the order the listing returns them
// (the loader takes them in that order, which the file system decides).
inline std::vector<std::string> ListingOrder(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    struct stat st;
    if (name[0] == '.' || name.size() < 4 || name.compare(name.size() - 3, 3, ".so") != 0) continue;
    if (stat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(name);
  }
  closedir(d);
  return names;
}

// Copies `module` into plugins/ under each of `names`, then gives the i-th
// name in listing order the configuration configs[i]. Returns the names in
// listing order.
inline std::vector<std::string> AddInListingOrder(ModuleDir& dir, const std::string& module,
                                                  const std::vector<std::string>& names,
                                                  const std::vector<std::string>& configs) {
  for (auto& name : names) dir.AddModule(module, name);
  std::vector<std::string> order = ListingOrder(dir.plugins());
  for (size_t i = 0; i < order.size() && i < configs.size(); ++i)
    WriteFile(dir.plugins() + "/" + order[i] + ".cfg", configs[i]);
  return order;
}

// True while the shared object at path is mapped into the process.
inline bool IsMapped(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

// The module names of the journal lines that begin with `verb`, in order.
inline std::vector<std::string> CallsOf(const std::string& verb) {
  std::vector<std::string> names;
  for (auto& line : ProbeLinesWith(verb + " ")) {
    std::string rest = line.substr(verb.size() + 1);
    names.push_back(rest.substr(0, rest.find(' ')));
  }
  return names;
}

// Index of the first journal line that starts with prefix, or -1.
inline long JournalIndex(const std::string& prefix) {
  auto lines = ProbeLines();
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].rfind(prefix, 0) == 0) return static_cast<long>(i);
  return -1;
}

// The file names in the core's module table, in table order.
inline std::vector<std::string> TableNames(Core& core) {
  std::vector<std::string> names;
  ModuleTable& table = CoreTestAccess::Modules(core);
  for (size_t i = 0; i < table.size(); ++i) names.emplace_back(table[i].fileName.utf8_str());
  return names;
}

// What the core itself logged about plug-ins (its messages start "plugin ").
inline std::vector<std::string> CoreMessages(LogCapture& log) {
  std::vector<std::string> out;
  for (auto& [level, text] : log.Entries())
    if (text.rfind("plugin ", 0) == 0) out.push_back(text);
  return out;
}

}  // namespace qvtest
