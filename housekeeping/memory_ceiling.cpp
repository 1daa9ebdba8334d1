#include "housekeeping/memory_ceiling.h"

#include "housekeeping/clock_and_memory.h"

uint64_t MemoryCeiling(std::optional<uint64_t> installed,
                       const std::optional<std::string>& machine) {
  if (!installed || !machine) return MEMORY_CEILING_2GIB;
  if (*installed <= MEMORY_CEILING_2GIB) return *installed;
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
