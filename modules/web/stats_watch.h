// The bus's warnings of the last hour, as a module can see them: the core's
// own warning lines go to its log, not to modules, so the watch reads the
// core's statistics (readStatistics) every SAMPLE_SECONDS and notes a
// module whose calls over 100 ms went up ("stall") or that has held
// payloads over two samples in a row ("holder"). It keeps the notes of the
// last hour (at most MAX_NOTES) and the latest figures.
//
// Nothing is read before Begin (the status document's arrival, through
// the dispatcher): until then the core is still opening its modules and
// writes the records readStatistics reads.
//
// Threads: its one thread is started by Start (the module's Open) and
// joined by Stop (Close) or the destructor; it only calls readStatistics
// and takes `mu` to store. Readers take copies under `mu`.
#pragma once

#include <qvserver/qvplugin.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "modules/common/sync.h"

namespace web {

struct BusNote {
  int64_t time = 0;  // seconds since 1970
  std::string kind;  // "stall" or "holder"
  std::string module;
  uint64_t count = 0;  // calls over 100 ms since the last sample, or payloads held
};

struct BusFigures {
  bool available = false;  // the core offers readStatistics
  QvBusStatistics bus{};
  std::vector<QvModuleStatistics> modules;
};

class StatsWatch {
 public:
  static constexpr int SAMPLE_SECONDS = 5;
  static constexpr size_t MAX_NOTES = 1000;

  explicit StatsWatch(const QvHostServices* host) : host(host) {}
  ~StatsWatch() { Stop(); }
  void Start();
  void Stop();

  // The core has started (its status document arrived); from IOCTL.
  void Begin() EXCLUDES(mu);
  // Figures read now (not the sampled ones); none before Begin.
  BusFigures Read() EXCLUDES(mu);
  std::vector<BusNote> Notes(int64_t now) EXCLUDES(mu);

 private:
  void Run();
  void Sample() EXCLUDES(mu);

  const QvHostServices* const host;
  qvm::StopSignal stop;
  std::thread thread;  // Start and Stop only
  qvm::Mutex mu;
  qvm::CondVar begun{&mu};
  bool started GUARDED_BY(mu) = false;  // Begin was called
  std::deque<BusNote> notes GUARDED_BY(mu);
  std::map<uint32_t, QvModuleStatistics> last GUARDED_BY(mu);  // by id, the previous sample
};

}  // namespace web
