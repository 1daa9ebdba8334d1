// Shared by the stress, cycle and fault tests: functions of a loaded test
// module, and counts of the process's own threads and descriptors.
#pragma once

#include <dirent.h>
#include <dlfcn.h>

#include <cstdlib>
#include <string>

namespace reltest {

// The exported function `name` of the shared object at path, which the core
// has loaded; null when it is not loaded or has no such function.
template <typename Fn>
Fn ModuleFunction(const std::string& path, const char* name) {
  void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return nullptr;
  void* symbol = dlsym(handle, name);
  dlclose(handle);  // the core holds its own reference while the module is loaded
  return reinterpret_cast<Fn>(symbol);
}

// Entries of a /proc/self directory (threads in task/, descriptors in fd/).
inline int CountEntries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n - (std::string(dir) == "/proc/self/fd" ? 1 : 0);  // the listing's own descriptor
}
inline int ThreadCount() { return CountEntries("/proc/self/task"); }
inline int DescriptorCount() { return CountEntries("/proc/self/fd"); }

// A count chosen for the build: `normal` in a normal build, `sanitized`
// under a sanitizer, or the value of the environment variable `variable`
// when set (for full-size runs by hand).
inline long Scaled(const char* variable, long normal, long sanitized) {
  if (const char* value = std::getenv(variable)) return std::atol(value);
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  (void)normal;
  return sanitized;
#else
  (void)sanitized;
  return normal;
#endif
}

}  // namespace reltest
