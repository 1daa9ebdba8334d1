#include "app/unbuffered_terminal.h"

#include <unistd.h>

#include "app/crash_report.h"

UnbufferedTerminal::UnbufferedTerminal(int terminal) {
  if (!isatty(terminal) || tcgetattr(terminal, &saved) != 0) return;
  termios keys = saved;
  keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  keys.c_cc[VMIN] = 1;
  keys.c_cc[VTIME] = 0;
  CrashReportRestoresTerminal(terminal, &saved);
  if (tcsetattr(terminal, TCSANOW, &keys) != 0) {
    CrashReportRestoresTerminal(-1, nullptr);
    return;
  }
  fd = terminal;
}

UnbufferedTerminal::~UnbufferedTerminal() {
  if (fd < 0) return;
  // What was typed after the key that stopped the core (the rest of an
  // escape sequence) is dropped rather than left for the shell.
  tcsetattr(fd, TCSAFLUSH, &saved);
  CrashReportRestoresTerminal(-1, nullptr);
}
