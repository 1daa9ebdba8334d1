// The production environment of the scheduler: the system clock, tcmalloc's
// statistics and the kernel's machine facts.
#include "housekeeping/clock_and_memory.h"

#include <sys/sysinfo.h>
#include <sys/utsname.h>

#ifdef QV_WITH_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

namespace {

class SystemEnvironment : public HousekeepingEnvironment {
 public:
  time_t Now() override { return time(nullptr); }

  bool AllocatedBytes(uint64_t& bytes) override {
#ifdef QV_WITH_TCMALLOC
    size_t value = 0;
    if (!MallocExtension::instance()->GetNumericProperty("generic.current_allocated_bytes",
                                                         &value)) {
      return false;
    }
    bytes = value;
    return true;
#else
    (void)bytes;
    return false;
#endif
  }

  bool InstalledMemory(uint64_t& bytes) override {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) return false;
    // Both factors are kept whole: totalram alone exceeds 32 bits on any
    // machine with 4 GiB or more and a mem_unit of 1. A product too large
    // for 64 bits saturates, which still reads as "above every ceiling".
    uint64_t product = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(info.totalram),
                               static_cast<uint64_t>(info.mem_unit), &product)) {
      product = UINT64_MAX;
    }
    bytes = product;
    return true;
  }

  bool MachineName(std::string& name) override {
    struct utsname facts {};
    if (uname(&facts) != 0) return false;
    name = facts.machine;
    return true;
  }
};

}  // namespace

std::unique_ptr<HousekeepingEnvironment> MakeSystemEnvironment() {
  return std::make_unique<SystemEnvironment>();
}
