#include "app/unbuffered_terminal.h"

#include <unistd.h>

#include "app/crash_report.h"

UnbufferedTerminal::UnbufferedTerminal(int fd) {
  if (!isatty(fd) || tcgetattr(fd, &saved_) != 0) return;
  termios keys = saved_;
  keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  keys.c_cc[VMIN] = 1;
  keys.c_cc[VTIME] = 0;
  CrashReportRestoresTerminal(fd, &saved_);
  if (tcsetattr(fd, TCSANOW, &keys) != 0) {
    CrashReportRestoresTerminal(-1, nullptr);
    return;
  }
  fd_ = fd;
}

UnbufferedTerminal::~UnbufferedTerminal() {
  if (fd_ < 0) return;
  // What was typed after the key that stopped the core (the rest of an
  // escape sequence) is dropped rather than left for the shell.
  tcsetattr(fd_, TCSAFLUSH, &saved_);
  CrashReportRestoresTerminal(-1, nullptr);
}
