/*
 * Builds a temporary directory with one copy of the subscriber module per receiver, starts a Core
 * on it, then hands each loaded copy its receiver. The first step that fails leaves its message in
 * error_ and returns from the constructor, so the destructor still runs and undoes whatever was
 * set up by then.
 */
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
    dir_ = made;
  } else {
    error_ = "cannot create a temporary directory";
    return;
  }
  std::error_code failure;
  fs::create_directory(dir_ + "/plugins", failure);
  std::vector<std::string> paths;
  for (size_t i = 0; i < receivers.size() && !failure; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/plugins/subscriber_%02zu.so", i);
    paths.push_back(dir_ + name);
    fs::copy_file(QV_BENCH_MODULE, paths.back(), failure);
    // The id is written in decimal, as the module's "id=%u" expects: copy 2 gets id=258. Starting
    // at 0x100 keeps it from being 0, which the module's Load reports as an error.
    std::ofstream(paths.back() + ".cfg") << "id=" << 0x100 + i << "\n";
  }
  if (failure) {
    error_ = "cannot set up the plug-in directory: " + failure.message();
    return;
  }

  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) != nullptr) previousCwd_ = cwd;
  if (chdir(dir_.c_str()) != 0) {
    error_ = "cannot enter " + dir_;
    return;
  }
  core_ = std::make_unique<Core>(wxFileName(wxString::FromUTF8(dir_ + "/qvServer")));
  core_->Start();

  for (size_t i = 0; i < paths.size(); ++i) {
    // RTLD_NOLOAD yields a handle only if the Core has already loaded this copy; the reference it
    // adds is dropped in Detach.
    void* handle = dlopen(paths[i].c_str(), RTLD_NOW | RTLD_NOLOAD);
    auto attach =
        handle ? reinterpret_cast<void (*)(BenchReceiver*)>(dlsym(handle, "BenchAttach")) : nullptr;
    if (attach == nullptr) {
      if (handle) dlclose(handle);
      error_ = "subscriber " + paths[i] + " is not loaded";
      return;
    }
    handles_.push_back(handle);
    attach_.push_back(attach);
    attach(receivers[i]);
  }
}

void BusRig::Detach() {
  // The attach functions live inside the modules, so they are called and forgotten before the
  // handles are closed.
  for (auto attach : attach_) attach(nullptr);
  attach_.clear();
  for (void* handle : handles_) dlclose(handle);
  handles_.clear();
}

BusRig::~BusRig() {
  Detach();
  if (core_) core_->Stop();
  core_.reset();
  if (!previousCwd_.empty() && chdir(previousCwd_.c_str()) != 0) std::perror("chdir");
  if (!dir_.empty()) {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
}
