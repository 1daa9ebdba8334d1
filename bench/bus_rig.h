// A running Core with M copies of the benchmark subscriber module, each
// attached to one of the harness's BenchReceivers. The Core runs on a
// temporary executable directory (plugins/ holds the copies), with that
// directory as the working directory for the scheduler's core.xml; both are
// undone when the rig goes away.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bench/receiver.h"

class Core;

class BusRig {
 public:
  // Check ok() afterwards; error() says what failed.
  explicit BusRig(std::vector<BenchReceiver*>& receivers);
  ~BusRig();
  BusRig(const BusRig&) = delete;
  BusRig& operator=(const BusRig&) = delete;

  bool ok() const { return failure.empty(); }
  const std::string& error() const { return failure; }

 private:
  void Detach();

  std::string dir;
  std::string previousCwd;
  std::unique_ptr<Core> core;
  std::vector<void*> handles;  // our dlopen references to the loaded copies
  std::vector<void (*)(BenchReceiver*)> attach;
  std::string failure;
};
