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

#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/core.h"
#include "harness/src/core_log.h"
#include "support/mutex.h"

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

// A stream the test serves as a source's Read call would (harness/src/
// streams.cpp): a thread of its own that the core takes for that call, and
// the one post it is asked to make at a time. `mutex` guards the request and
// the verdict; it is never held while the thread posts.
struct Stream {
  uint32_t key = 0;
  std::thread thread;
  Mutex mutex;
  CondVar changed{&mutex};
  bool ending GUARDED_BY(mutex) = false;    // no more posts, the call returns
  bool pending GUARDED_BY(mutex) = false;   // a post is handed over or being made
  bool answered GUARDED_BY(mutex) = false;  // `verdict` is the last post's
  int32_t verdict GUARDED_BY(mutex) = 0;
  EventRecord event GUARDED_BY(mutex){};                 // the post to make
  std::vector<unsigned char> payload GUARDED_BY(mutex);  // its payload, the test's copy
};

// Why modules the test added were not loaded (harness/src/load_check.cpp):
// one line each, empty when all were (or the core rejected them itself).
std::vector<std::string> ModulesNotLoaded(qvh_harness* h);

// Marks every served stream ending and joins its thread; after the core's
// Stop, before the core is destroyed.
void EndStreams(qvh_harness* h);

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
  std::vector<std::string> added;  // file names of the modules qvh_add_module copied
  Mutex recordMutex;
  CondVar recorded{&recordMutex};  // a record was added

  Mutex postMutex;
  std::vector<qvh_post_record> posts GUARDED_BY(postMutex);

  qvh::CoreLog log;

  // Streams the test serves (test thread; each Stream guards its own state).
  std::vector<std::unique_ptr<qvh::Stream>> streams;

  // The last report and what it points into (test thread only).
  qvh_report report{};
  std::vector<std::string> reportNames;
  std::vector<qvh_report_module> reportModules;
  std::vector<std::pair<uint32_t, uint32_t>> reportCalls;  // entry and stream key, per module
  std::vector<qvh_post_record> refused;
};

// An event record as the harness's posting calls build it.
inline EventRecord HarnessEvent(uint32_t sender, uint32_t flags, uint32_t type, uint32_t streamKey,
                                const void* data, uint32_t length) {
  EventRecord event;
  QV_PRESET(&event, EventRecord, 1);
  event.sender = sender;
  event.flags = flags;
  event.type = type;
  event.streamKey = streamKey;
  event.data = const_cast<void*>(data);
  event.length = length;
  return event;
}
