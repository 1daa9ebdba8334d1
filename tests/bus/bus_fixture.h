// A started core on a temporary executable directory with chosen bus_module
// copies; the test thread posts as if it were a module's own thread.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bus/call_word.h"
#include "bus/payload_memory.h"
#include "core/core.h"
#include "tests/bus/bus_test_util.h"
#include "tests/support/core_test_access.h"
#include "tests/support/test_support.h"

class BusFixture : public ::testing::Test {
 protected:
  BusFixture() {
    qvtest::ProbeClear();
    baseline = LivePayloadCopies();
    baselineBytes = LivePayloadBytes();
  }
  ~BusFixture() override { Stop(); }

  void Add(const std::string& file, const std::string& cfg) {
    dir.AddModule("bus_module", file, cfg);
  }
  // Returns once the scheduler has posted its settings document (at its
  // start) and its first pass's memory document (that pass advances the
  // watch tick after posting it), and the dispatcher has delivered both, so
  // that a test counting live copies sees only its own. Core::Start advances
  // the tick itself, so the tick to move past is the one after it returns.
  void Start() {
    core = std::make_unique<Core>(dir.ExecutablePath());
    core->Start();
    const uint64_t tick = call_word::Tick();
    EXPECT_TRUE(qvtest::WaitUntil([&] {
      return call_word::Tick() != tick && CoreTestAccess::QueuedEvents(*core) == 0 &&
             CoreTestAccess::DispatchIdle(*core);
    }));
  }
  void Stop() {
    if (!core) return;
    core->Stop();
    core.reset();
  }
  // Journal lines of one module that contain `part`.
  std::vector<std::string> Lines(const std::string& file, const std::string& part = "") {
    std::vector<std::string> out;
    for (auto& line : qvtest::ProbeLinesWith(file + " "))
      if (part.empty() || line.find(part) != std::string::npos) out.push_back(line);
    return out;
  }
  bool WaitLines(const std::string& file, const std::string& part, size_t count) {
    return qvtest::WaitUntil([&] { return Lines(file, part).size() >= count; });
  }
  // Every copy freed, and freed with the length it was made with.
  bool WaitNoCopies() {
    return qvtest::WaitUntil(
        [&] { return LivePayloadCopies() == baseline && LivePayloadBytes() == baselineBytes; });
  }
  // The data pointer that a journal line shows.
  static void* DataOf(const std::string& line) {
    auto at = line.find("data=");
    if (at == std::string::npos) return nullptr;
    void* p = nullptr;
    std::sscanf(line.c_str() + at + 5, "%p", &p);
    return p;
  }

  qvtest::ModuleDir dir;
  qvtest::ScopedChdir workingDir{dir.path()};  // the core writes core.xml there
  std::unique_ptr<Core> core;
  long baseline = 0;
  long baselineBytes = 0;
};
