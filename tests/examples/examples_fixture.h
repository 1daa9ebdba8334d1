// A core on a temporary executable directory holding chosen sample modules,
// with the samples' environment switches set for the test's duration.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include "bus/payload_memory.h"
#include "core/core.h"
#include "tests/support/test_support.h"

class ExamplesFixture : public ::testing::Test {
 protected:
  ExamplesFixture() {
    baseline = LivePayloadCopies();
    // Throttling off: the only memory documents the samples see are the
    // ones a test posts.
    qvtest::WriteFile(
        dir.path() + "/core.xml",
        "<?xml ?><Quor Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"0\" /></Quor>");
  }
  ~ExamplesFixture() override {
    Stop();
    for (auto& [name, value] : savedEnv) {
      if (value.empty())
        unsetenv(name.c_str());
      else
        setenv(name.c_str(), value.c_str(), 1);
    }
  }

  void AddSample(const std::string& name) {
    dir.AddFile(qvtest::ExamplePluginPath(name), name + ".so");
  }
  // Samples read their switches at Load, so set them before Start.
  void SetEnv(const std::string& name, const std::string& value) {
    if (!savedEnv.count(name)) {
      const char* old = getenv(name.c_str());
      savedEnv[name] = old ? old : "";
    }
    setenv(name.c_str(), value.c_str(), 1);
  }
  void Start() {
    core = std::make_unique<Core>(dir.ExecutablePath());
    core->Start();
  }
  void Stop() {
    if (!core) return;
    core->Stop();
    core.reset();
  }

  qvtest::ModuleDir dir;
  qvtest::ScopedChdir workingDir{dir.path()};  // the core keeps core.xml there
  std::unique_ptr<Core> core;
  long baseline = 0;
  std::map<std::string, std::string> savedEnv;
};
