#include "bench/bus_rig.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/core.h"

namespace fs = std::filesystem;

BusRig::BusRig(std::vector<BenchReceiver*>& receivers) {
  char pattern[] = "/tmp/qvbench-XXXXXX";
  if (const char* made = mkdtemp(pattern)) {
    dir = made;
  } else {
    failure = "cannot create a temporary directory";
    return;
  }
  std::error_code code;
  fs::create_directory(dir + "/plugins", code);
  std::vector<std::string> paths;
  for (size_t i = 0; i < receivers.size() && !code; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/plugins/subscriber%02zu.so", i);
    paths.push_back(dir + name);
    fs::copy_file(QV_BENCH_MODULE, paths.back(), code);
    std::ofstream(paths.back() + ".cfg") << "id=" << 0x100 + i << "\n";
  }
  if (code) {
    failure = "cannot set up the plug-in directory: " + code.message();
    return;
  }

  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) != nullptr) previousCwd = cwd;
  if (chdir(dir.c_str()) != 0) {
    failure = "cannot enter " + dir;
    return;
  }
  core = std::make_unique<Core>(wxFileName(wxString::FromUTF8(dir + "/qvServer")));
  core->Start();

  for (size_t i = 0; i < paths.size(); ++i) {
    void* handle = dlopen(paths[i].c_str(), RTLD_NOW | RTLD_NOLOAD);
    auto hook =
        handle ? reinterpret_cast<void (*)(BenchReceiver*)>(dlsym(handle, "BenchAttach")) : nullptr;
    if (hook == nullptr) {
      if (handle) dlclose(handle);
      failure = "subscriber " + paths[i] + " is not loaded";
      return;
    }
    handles.push_back(handle);
    attach.push_back(hook);
    hook(receivers[i]);
  }
}

void BusRig::Detach() {
  for (auto hook : attach) hook(nullptr);
  attach.clear();
  for (void* handle : handles) dlclose(handle);
  handles.clear();
}

BusRig::~BusRig() {
  Detach();
  if (core) core->Stop();
  core.reset();
  if (!previousCwd.empty() && chdir(previousCwd.c_str()) != 0) std::perror("chdir");
  if (!dir.empty()) {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
}
