#include "housekeeping/memory_ceiling.h"

uint64_t MemoryCeiling(std::optional<uint64_t> installed,
                       const std::optional<std::string>& machine) {
  if (!installed || !machine) return MEMORY_CEILING_2GIB;
  if (*installed <= MEMORY_CEILING_2GIB) return *installed;
  if (*installed <= MEMORY_CEILING_3GIB) return MEMORY_CEILING_2GIB;
  return *machine == "x86_64" ? MEMORY_CEILING_3GIB : MEMORY_CEILING_2GIB;
}
