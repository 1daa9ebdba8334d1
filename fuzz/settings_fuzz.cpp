// Fuzz target: arbitrary bytes as core.xml.
//
// Each input is written as core.xml in a private directory and read back
// through LoadSettings, on a thread with a small stack: a text that the
// depth scan lets through while the parser recurses far deeper overflows it
// and crashes. Whatever the bytes, the call must not crash and must leave
// core.xml in the canonical form of the setting it returned (a file over the
// size bound: untouched). Besides, the parser must never build a document
// nested deeper than the scan counted, even where that is still shallow
// enough for the stack.
#include <pthread.h>
#include <tinyxml.h>
#include <unistd.h>
#include <wx/init.h>

#include <algorithm>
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

namespace {

Core* core = nullptr;

std::string Canonical(bool enabled) {
  return std::string("<?xml ?>\n<Quor Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"") +
         (enabled ? "1" : "0") + "\" />\n</Quor>\n";
}

// Enough for the parser at the depth bound, in this instrumented build; a
// few thousand levels do not fit.
constexpr size_t SMALL_STACK_BYTES = 512 * 1024;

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
    std::unique_lock<std::mutex> lock(mutex_);
    requested_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !requested_; });
    return enabled_;
  }

 private:
  void Serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return requested_; });
      lock.unlock();
      const bool enabled = core->LoadSettings();
      lock.lock();
      enabled_ = enabled;
      requested_ = false;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool requested_ = false;  // guarded by mutex_
  bool enabled_ = false;    // guarded by mutex_
};

SmallStackLoader* loader = nullptr;

// The deepest element nesting in what the parser built (it keeps the part it
// read when it fails).
int DocumentDepth(const TiXmlNode* node) {
  int deepest = 0;
  for (const TiXmlNode* child = node->FirstChild(); child != nullptr; child = child->NextSibling())
    deepest = std::max(deepest, DocumentDepth(child));
  return deepest + (node->ToElement() != nullptr ? 1 : 0);
}

void CheckScanAgainstParser(const std::string& input) {
  std::string text = input;
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  const int scanned = XmlNestingDepth(text.c_str());
  if (scanned > SETTINGS_FILE_MAX_DEPTH) return;  // never parsed
  TiXmlDocument document;
  document.Parse(text.c_str(), nullptr, TIXML_ENCODING_LEGACY);
  const int built = DocumentDepth(&document);
  if (built > scanned) {
    std::fprintf(stderr, "settings_fuzz: the parser nested %d deep, the scan counted %d\n", built,
                 scanned);
    std::abort();
  }
}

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
  if (size <= SETTINGS_FILE_MAX_BYTES) CheckScanAgainstParser(input);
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
