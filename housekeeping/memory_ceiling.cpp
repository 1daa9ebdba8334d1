/*
 * Derives the low-memory ceiling from the machine's size and name, and separately reads the
 * process's own soft limits. MachineMemoryCeiling makes the queries and passes a failed one on as
 * an empty optional, so MemoryCeiling decides from its arguments alone.
 */
#include "housekeeping/memory_ceiling.h"

#include <sys/resource.h>

#include "housekeeping/clock_and_memory.h"

uint64_t ProcessMemoryLimit() {
  uint64_t limit = UINT64_MAX;
  for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    struct rlimit current;
    if (getrlimit(resource, &current) == 0 && current.rlim_cur != RLIM_INFINITY &&
        current.rlim_cur < limit) {
      limit = current.rlim_cur;
    }
  }
  return limit;
}

uint64_t MemoryCeiling(std::optional<uint64_t> installed,
                       const std::optional<std::string>& machine) {
  if (!installed || !machine) return MEMORY_CEILING_2GIB;
  if (*installed <= MEMORY_CEILING_2GIB) return *installed;
  // With 2.5 GiB installed the ceiling is 2 GiB; with 8 GiB it is 3 GiB on x86_64.
  if (*installed <= MEMORY_CEILING_3GIB) return MEMORY_CEILING_2GIB;
  return *machine == "x86_64" ? MEMORY_CEILING_3GIB : MEMORY_CEILING_2GIB;
}

uint64_t MachineMemoryCeiling(HousekeepingEnvironment& environment) {
  std::optional<uint64_t> installed;
  uint64_t bytes = 0;
  if (environment.InstalledMemory(bytes)) installed = bytes;
  std::optional<std::string> machine;
  std::string name;
  if (environment.MachineName(name)) machine = name;
  return MemoryCeiling(installed, machine);
}
