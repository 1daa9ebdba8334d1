// The allocated-byte count above which the process counts as low on memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

constexpr uint64_t MEMORY_CEILING_2GIB = 0x80000000ull;
constexpr uint64_t MEMORY_CEILING_3GIB = 0xC0000000ull;

// installed: the machine's memory in bytes, none when sysinfo failed.
// machine: uname's machine field, none when uname failed.
// Small machines get their whole memory as the ceiling; above 2 GiB the
// ceiling is 2 GiB, or 3 GiB on a machine that is exactly "x86_64" with
// more than 3 GiB. A failed query gives 2 GiB.
uint64_t MemoryCeiling(std::optional<uint64_t> installed,
                       const std::optional<std::string>& machine);

class HousekeepingEnvironment;

// The ceiling of the machine that `environment` describes.
uint64_t MachineMemoryCeiling(HousekeepingEnvironment& environment);

// The most memory this process may map: the smaller of its soft
// address-space and data limits (ulimit -v, ulimit -d), UINT64_MAX when
// neither is set.
uint64_t ProcessMemoryLimit();
