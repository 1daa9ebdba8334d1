// The harness object behind the C interface, shared by its parts:
// harness.cpp (life, posting, report), probes.cpp (the probe modules' side
// and what they received), core_log.cpp (the core's log lines).
//
// Threads: the test's thread calls the interface; the core's threads call
// the probes and the post observer. `recordMutex` guards every probe's
// records, `postMutex` the post log; neither is held while the core or a
// module runs, and no code holds both.
#pragma once

#include <qvserver/qvharness.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/core.h"
#include "harness/src/core_log.h"

namespace qvh {

// One thing a probe received, with the harness's own copy of the payload.
struct Received {
  qvh_received view{};
  std::vector<unsigned char> bytes;
  void* heldBuffer = nullptr;  // the core's buffer while the probe holds it
};

struct Probe {
  qvh_probe_config config{};
  std::string fileName;           // its copy's name in plugins/
  HostCallback post = nullptr;    // from Load
  std::deque<Received> received;  // guarded by recordMutex; never shrinks during a run
};

// The one harness of the process; null when there is none. Set by
// qvh_create, cleared by qvh_destroy; probes look themselves up through it.
extern std::atomic<qvh_harness*> current;

}  // namespace qvh

struct qvh_harness {
  std::string directory;       // the executable directory; plugins/ inside
  std::unique_ptr<Core> core;  // from qvh_start to qvh_stop
  bool started = false;
  std::string previousDirectory;  // the working directory before qvh_start

  // Configured before start, fixed while the core runs; the records inside
  // are guarded by recordMutex.
  std::vector<std::unique_ptr<qvh::Probe>> probes;
  std::mutex recordMutex;
  std::condition_variable recorded;  // a record was added

  std::mutex postMutex;
  std::vector<qvh_post_record> posts;  // guarded by postMutex

  qvh::CoreLog log;

  // The last report and what it points into (test thread only).
  qvh_report report{};
  std::vector<std::string> reportNames;
  std::vector<qvh_report_module> reportModules;
  std::vector<qvh_post_record> refused;
};
