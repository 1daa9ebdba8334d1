// The foreground's log target: every entry goes to standard error at once,
// from whichever thread logs it.
//
// The framework's own console target is created only when the main thread
// first logs, and the framework holds back what other threads log until the
// main thread flushes; the foreground's main thread only waits for a key,
// so the call watch's warnings would never be seen while the core runs.
// Made the active target before the core starts, this one is what the
// watch's thread logs to (support/thread_log_target.h). Entries keep
// the framework's format (a time stamp, "Error: ", "Warning: "); each is
// one write, and the lock keeps lines of different threads whole.
#pragma once

#include <wx/log.h>

#include "support/mutex.h"

class wxLogStandardError : public wxLog {
 protected:
  void DoLogTextAtLevel(wxLogLevel level, const wxString& msg) override;

 private:
  Mutex writing;  // held while a line is written to standard error
};
