/*
 * Builds a throwaway plug-in directory, starts a Core on it, then finds the benchmark functions
 * inside the modules that the Core has loaded. A failed step sets the error text that makes ok()
 * false; the constructor returns early or the remaining lookups are skipped. Teardown runs in
 * reverse: module references, Core, working directory, files.
 */
#include "bench/frames_rig.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/core.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t SOURCE_ID = 0x46534300;    // "FSC"
constexpr uint32_t RECEIVER_ID = 0x46524300;  // "FRC", + index

}  // namespace

FramesRig::FramesRig(int sources, uint32_t frameBytes, int fps) {
  char pattern[] = "/tmp/qvbench-frames-XXXXXX";
  if (const char* made = mkdtemp(pattern)) {
    dir = made;
  } else {
    failure = "cannot create a temporary directory";
    return;
  }
  std::error_code copyFailure;
  fs::create_directory(dir + "/plugins", copyFailure);
  const std::string source = dir + "/plugins/frame_source.so";
  // The guards keep the first error: a later successful call would clear copyFailure. The loop may
  // therefore leave `receivers` short, which is why the check after it returns before anything
  // indexes it.
  if (!copyFailure) fs::copy_file(QV_BENCH_FRAME_SOURCE, source, copyFailure);
  std::ofstream(source + ".cfg") << "id=" << SOURCE_ID << "\nsources=" << sources
                                 << "\nframe_bytes=" << frameBytes << "\nfps=" << fps << "\n";
  std::vector<std::string> receivers;
  for (int i = 0; i < RECEIVERS && !copyFailure; ++i) {
    receivers.push_back(dir + "/plugins/frame_receiver_" + std::to_string(i) + ".so");
    fs::copy_file(QV_BENCH_FRAME_RECEIVER, receivers.back(), copyFailure);
    std::ofstream(receivers.back() + ".cfg") << "id=" << RECEIVER_ID + i << "\n";
  }
  if (copyFailure) {
    failure = "cannot set up the plug-in directory: " + copyFailure.message();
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

  sourceStreams = reinterpret_cast<FrameSourceStreamsFn>(Symbol(source, "FrameSourceStreams"));
  sourceCancel = reinterpret_cast<FrameSourceCancelFn>(Symbol(source, "FrameSourceCancel"));
  for (int i = 0; i < RECEIVERS; ++i) {
    receiverStats[i] =
        reinterpret_cast<FrameReceiverStatsFn>(Symbol(receivers[i], "FrameReceiverStatistics"));
  }
}

void* FramesRig::Symbol(const std::string& path, const char* name) {
  if (!failure.empty()) return nullptr;
  // RTLD_NOLOAD only finds a module that is already loaded, so a copy the Core did not load
  // becomes a failure here. Success adds one reference, even for a module looked up before; the
  // source has two entries in `handles`, each closed once.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  void* symbol = handle ? dlsym(handle, name) : nullptr;
  if (symbol == nullptr) {
    if (handle) dlclose(handle);
    failure = "module " + path + " is not loaded";
    return nullptr;
  }
  handles.push_back(handle);
  return symbol;
}

// May run twice, since the destructor calls it again: by then `handles` is empty and `core` is
// null.
void FramesRig::Stop() {
  // Our references go first, so that the Core's unload is the last.
  for (void* handle : handles) dlclose(handle);
  handles.clear();
  sourceStreams = nullptr;
  sourceCancel = nullptr;
  for (auto& f : receiverStats) f = nullptr;
  if (core) core->Stop();
  core.reset();
}

FramesRig::~FramesRig() {
  Stop();
  if (!previousCwd.empty() && chdir(previousCwd.c_str()) != 0) std::perror("chdir");
  if (!dir.empty()) {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
}
