// A log target that writes every framework log entry to the system log,
// filed under the daemon facility with the process id, at the syslog
// priority that the entry's level maps to.
#pragma once

#include <syslog.h>
#include <wx/log.h>
#include <wx/string.h>

// The syslog priority for a framework log level.
int SyslogPriority(wxLogLevel level);

class wxLogSyslog : public wxLog {
 public:
  // Identity "UNKNOWN".
  wxLogSyslog();
  // A copy of `ident` is the identity; a null pointer gives an empty one.
  explicit wxLogSyslog(const char* ident);
  // Closes the system log before the identity it uses goes away.
  ~wxLogSyslog() override;

 protected:
  void DoLogTextAtLevel(wxLogLevel level, const wxString& msg) override;
  void DoLogText(const wxString& msg) override;

 private:
  void Open();

  // openlog() keeps this pointer for every later line: it lives, unchanged,
  // as long as the log is open.
  wxCharBuffer ident;
};
