// Lets a thread other than the main one log at once.
//
// The framework buffers what other threads log until the main thread flushes
// it, and the daemon's main thread sleeps in its signal wait for the core's
// whole life. A thread that must be heard while the core runs (the call
// watch) logs straight to the active target instead, for the object's life.
// The targets the core runs with (the system log, standard error, a test's
// capture) are safe to use from several threads.
#pragma once

#include <wx/log.h>

class ThreadLogTarget {
 public:
  ThreadLogTarget() { wxLog::SetThreadActiveTarget(wxLog::GetActiveTarget()); }
  ~ThreadLogTarget() { wxLog::SetThreadActiveTarget(nullptr); }
  ThreadLogTarget(const ThreadLogTarget&) = delete;
  ThreadLogTarget& operator=(const ThreadLogTarget&) = delete;
};
