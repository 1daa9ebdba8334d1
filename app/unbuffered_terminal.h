// The foreground's terminal while the core runs: when standard input is a
// terminal, it is read a key at a time and without echo, so that one key
// stops the core, as its prompt promises (a line-buffered terminal passes
// nothing on before Enter). Signals from the keyboard (Ctrl-C) still work.
// The terminal's mode is restored when the object goes, and by the crash
// report if a fatal signal ends the process first.
#pragma once

#include <termios.h>

class UnbufferedTerminal {
 public:
  // Switches `fd` when it is a terminal; otherwise nothing happens. Main
  // thread.
  explicit UnbufferedTerminal(int fd);
  ~UnbufferedTerminal();
  UnbufferedTerminal(const UnbufferedTerminal&) = delete;
  UnbufferedTerminal& operator=(const UnbufferedTerminal&) = delete;

 private:
  int fd = -1;  // the terminal switched, or -1
  termios saved{};
};
