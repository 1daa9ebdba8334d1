#include "bench/frames_rig.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/core.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kSourceId = 0x46534300;    // "FSC"
constexpr uint32_t kReceiverId = 0x46524300;  // "FRC", + index

}  // namespace

FramesRig::FramesRig(int sources, uint32_t frameBytes, int fps) {
  char pattern[] = "/tmp/qvbench-frames-XXXXXX";
  if (const char* made = mkdtemp(pattern)) {
    dir_ = made;
  } else {
    error_ = "cannot create a temporary directory";
    return;
  }
  std::error_code failure;
  fs::create_directory(dir_ + "/plugins", failure);
  const std::string source = dir_ + "/plugins/frame_source.so";
  if (!failure) fs::copy_file(QV_BENCH_FRAME_SOURCE, source, failure);
  std::ofstream(source + ".cfg") << "id=" << kSourceId << "\nsources=" << sources
                                 << "\nframe_bytes=" << frameBytes << "\nfps=" << fps << "\n";
  std::vector<std::string> receivers;
  for (int i = 0; i < kReceivers && !failure; ++i) {
    receivers.push_back(dir_ + "/plugins/frame_receiver_" + std::to_string(i) + ".so");
    fs::copy_file(QV_BENCH_FRAME_RECEIVER, receivers.back(), failure);
    std::ofstream(receivers.back() + ".cfg") << "id=" << kReceiverId + i << "\n";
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

  streams_ = reinterpret_cast<FrameSourceStreamsFn>(Symbol(source, "FrameSourceStreams"));
  cancel_ = reinterpret_cast<FrameSourceCancelFn>(Symbol(source, "FrameSourceCancel"));
  for (int i = 0; i < kReceivers; ++i) {
    receivers_[i] =
        reinterpret_cast<FrameReceiverStatsFn>(Symbol(receivers[i], "FrameReceiverStatistics"));
  }
}

void* FramesRig::Symbol(const std::string& path, const char* name) {
  if (!error_.empty()) return nullptr;
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  void* symbol = handle ? dlsym(handle, name) : nullptr;
  if (symbol == nullptr) {
    if (handle) dlclose(handle);
    error_ = "module " + path + " is not loaded";
    return nullptr;
  }
  handles_.push_back(handle);
  return symbol;
}

void FramesRig::Stop() {
  // Our references go first, so that the Core's unload is the last.
  for (void* handle : handles_) dlclose(handle);
  handles_.clear();
  streams_ = nullptr;
  cancel_ = nullptr;
  for (auto& f : receivers_) f = nullptr;
  if (core_) core_->Stop();
  core_.reset();
}

FramesRig::~FramesRig() {
  Stop();
  if (!previousCwd_.empty() && chdir(previousCwd_.c_str()) != 0) std::perror("chdir");
  if (!dir_.empty()) {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
}
