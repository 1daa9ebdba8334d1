// The core's log lines during a harness's life: kept for the test and
// echoed to standard error, so a failing test shows why a module was not
// loaded. Installed as the framework's active log target by qvh_create and
// removed by qvh_destroy.
#pragma once

#include <wx/log.h>

#include <deque>
#include <string>

#include "support/mutex.h"

namespace qvh {

class CoreLog {
 public:
  void Install();
  void Uninstall();
  // Flushes what other threads logged, then the count / line i. The lines
  // keep their addresses until Clear.
  size_t Count();
  const char* Line(size_t i);
  void Clear();
  // A line of the harness's own ("qvharness: ..." on standard error).
  void AddOwn(const std::string& text);

 private:
  class Target;
  friend class Target;
  void Add(wxLogLevel level, const wxString& text);

  Mutex mutex;
  std::deque<std::string> lines GUARDED_BY(mutex);  // a deque keeps addresses
  Target* target = nullptr;
  wxLog* previous = nullptr;
};

}  // namespace qvh
