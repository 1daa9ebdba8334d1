#include "app/log_syslog.h"

namespace {

// The framework's default formatter adds a time stamp and "Error: "-style
// prefixes; the system log stamps entries itself and files the level as the
// priority, so the text goes out exactly as it was logged.
class PlainFormatter : public wxLogFormatter {
 public:
  wxString Format(wxLogLevel, const wxString& msg, const wxLogRecordInfo&) const override {
    return msg;
  }
};

}  // namespace

int SyslogPriority(wxLogLevel level) {
  switch (level) {
    case wxLOG_FatalError:
      return LOG_CRIT;
    case wxLOG_Error:
      return LOG_ERR;
    case wxLOG_Warning:
      return LOG_WARNING;
    case wxLOG_Message:
      return LOG_INFO;
    case wxLOG_Status:
      return LOG_NOTICE;
    case wxLOG_Info:
      return LOG_INFO;
    case wxLOG_Debug:
      return LOG_DEBUG;
    case wxLOG_Trace:
      return LOG_DEBUG;
    default:
      return LOG_INFO;
  }
}

wxLogSyslog::wxLogSyslog() : ident("UNKNOWN") { Open(); }

wxLogSyslog::wxLogSyslog(const char* ident) : ident(ident != nullptr ? ident : "") { Open(); }

// The wxLog base destructor, which runs after this one, deletes the
// formatter; the identity is released after closelog().
wxLogSyslog::~wxLogSyslog() { closelog(); }

void wxLogSyslog::Open() {
  delete SetFormatter(new PlainFormatter);
  openlog(ident.data(), LOG_PID | LOG_CONS, LOG_DAEMON);
}

void wxLogSyslog::DoLogTextAtLevel(wxLogLevel level, const wxString& msg) {
  // The message is data, never a format: a '%' in it is written as it is.
  syslog(SyslogPriority(level), "%s", static_cast<const char*>(msg.utf8_str()));
}

void wxLogSyslog::DoLogText(const wxString& msg) { DoLogTextAtLevel(wxLOG_Message, msg); }
