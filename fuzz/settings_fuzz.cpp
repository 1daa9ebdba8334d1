// Fuzz target: arbitrary bytes as core.xml.
//
// Each input is written as core.xml in a private directory and read back
// through LoadSettings, on a thread with a small stack: the parse must run
// on a stack of its own, sized for the deepest file there can be, so a deep
// text that reached the parser on the caller's stack would overflow this one
// and crash. Whatever the bytes, the call must not crash and must leave
// core.xml in the canonical form of the setting it returned (a file over the
// size bound: untouched).
#include <pthread.h>
#include <unistd.h>
#include <wx/init.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "core/core.h"
#include "fuzz/fuzz_support.h"
#include "housekeeping/settings_file.h"
#include "tests/support/core_test_access.h"

namespace {

Core* core = nullptr;

std::string Canonical(bool enabled) {
  return std::string("<?xml ?>\n<Quor Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"") +
         (enabled ? "1" : "0") + "\" />\n</Quor>\n";
}

// Enough for LoadSettings itself in this instrumented build; the parser
// needs more than this for about 600 levels (the seed hidden-levels-deep.xml
// has 600).
constexpr size_t SMALL_STACK_BYTES = 128 * 1024;

// One thread with a small stack loads every input. A thread per input left
// allocations behind that outlived the input (per-thread state), and
// libFuzzer runs a full leak scan after every input that does not free what
// it allocated: that scan took most of each input's time.
class SmallStackLoader {
 public:
  SmallStackLoader() {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, SMALL_STACK_BYTES);
    pthread_t thread;
    if (pthread_create(
            &thread, &attributes,
            [](void* self) -> void* {
              static_cast<SmallStackLoader*>(self)->Serve();
              return nullptr;
            },
            this) != 0)
      std::abort();
    pthread_detach(thread);  // serves until the process ends
    pthread_attr_destroy(&attributes);
  }

  bool Load() {
    std::unique_lock<std::mutex> lock(mutex);
    requested = true;
    changed.notify_all();
    changed.wait(lock, [this] { return !requested; });
    return enabled;
  }

 private:
  void Serve() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      changed.wait(lock, [this] { return requested; });
      lock.unlock();
      const bool loaded = CoreTestAccess::HousekeepingOf(*core).LoadSettings();
      lock.lock();
      enabled = loaded;
      requested = false;
      changed.notify_all();
    }
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool requested = false;  // guarded by mutex
  bool enabled = false;    // guarded by mutex
};

SmallStackLoader* loader = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static wxInitializer framework;
  static fuzz::ExecutableDir dir;
  if (!framework.IsOk() || chdir(dir.path().c_str()) != 0) std::abort();
  // Never started: the settings document it posts is refused and freed.
  static Core theCore(dir.ExecutablePath());
  core = &theCore;
  // Never destroyed: its thread waits on it until the process is gone.
  loader = new SmallStackLoader;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream file("core.xml", std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const std::string input(reinterpret_cast<const char*>(data), size);
  const bool enabled = loader->Load();
  std::ifstream file("core.xml", std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  const std::string expected = size > SETTINGS_FILE_MAX_BYTES ? input : Canonical(enabled);
  if (text.str() != expected) {
    std::fprintf(stderr, "settings_fuzz: core.xml is not canonical afterwards:\n%s\n",
                 text.str().c_str());
    std::abort();
  }
  return 0;
}
