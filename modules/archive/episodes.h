// Write failures as episodes: the first camera that cannot write logs one
// line for the whole archive, and the line that says it writes again comes
// when the last failing camera has recovered. A full disk therefore costs
// two log lines, however many cameras and frames it stops. Any thread.
#pragma once

#include <set>
#include <string>

#include "modules/common/log.h"
#include "modules/common/sync.h"

namespace archive {

class Episodes {
 public:
  void Failed(const std::string& camera, const std::string& why) EXCLUDES(mu) {
    qvm::MutexLock lock(&mu);
    if (failing.empty())
      qvm_log(QVM_LOG_ERROR, "%s (camera %s); recording stops until it can write again",
              why.c_str(), camera.c_str());
    else if (!failing.count(camera))
      qvm_log(QVM_LOG_DEBUG, "camera %s cannot write either: %s", camera.c_str(), why.c_str());
    else
      qvm_log(QVM_LOG_DEBUG, "camera %s: another attempt failed; still waiting to write",
              camera.c_str());
    failing.insert(camera);
  }
  void Recovered(const std::string& camera, const std::string& path) EXCLUDES(mu) {
    qvm::MutexLock lock(&mu);
    if (failing.erase(camera) == 0) return;
    if (failing.empty())
      qvm_log(QVM_LOG_INFO, "recording again: camera %s writes %s", camera.c_str(), path.c_str());
  }

 private:
  qvm::Mutex mu;
  std::set<std::string> failing GUARDED_BY(mu);  // cameras whose last write failed
};

}  // namespace archive
