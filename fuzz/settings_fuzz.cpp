// Fuzz target: arbitrary bytes as core.xml.
//
// Each input is written as core.xml in a private directory and read back
// through LoadSettings. Whatever the bytes, the call must not crash and must
// leave core.xml in the canonical form of the setting it returned.
#include <unistd.h>
#include <wx/init.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/core.h"
#include "fuzz/fuzz_support.h"

namespace {

Core* core = nullptr;

std::string Canonical(bool enabled) {
  return std::string("<?xml ?>\n<Quor Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"") +
         (enabled ? "1" : "0") + "\" />\n</Quor>\n";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static wxInitializer framework;
  static fuzz::ExecutableDir dir;
  if (!framework.IsOk() || chdir(dir.path().c_str()) != 0) std::abort();
  // Never started: the settings document it posts is refused and freed.
  static Core theCore(dir.ExecutablePath());
  core = &theCore;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream file("core.xml", std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const bool enabled = core->LoadSettings();
  std::ifstream file("core.xml", std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  if (text.str() != Canonical(enabled)) {
    std::fprintf(stderr, "settings_fuzz: core.xml is not canonical afterwards:\n%s\n",
                 text.str().c_str());
    std::abort();
  }
  return 0;
}
