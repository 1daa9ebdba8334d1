#include "app/log_stderr.h"

#include <errno.h>
#include <unistd.h>

void wxLogStandardError::DoLogTextAtLevel(wxLogLevel, const wxString& msg) {
  const wxString line = msg + "\n";
  const wxScopedCharBuffer text = line.utf8_str();  // valid while `line` lives
  MutexLock lock(&writing);
  const char* next = text.data();
  size_t left = text.length();
  while (left > 0) {
    const ssize_t written = write(STDERR_FILENO, next, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    next += written;
    left -= static_cast<size_t>(written);
  }
}
