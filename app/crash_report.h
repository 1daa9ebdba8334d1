// Names the module whose code crashed the process.
//
// A fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) first reports
// "fatal signal N in plugin FILE entry NAME", or "fatal signal N in the
// core" when no module call runs on the crashing thread; then the terminal
// mode is put back if the foreground had changed it, and the signal is
// raised again with its default action: the process ends by it, the service
// manager sees the crash, and a core dump is written where the system writes
// one. While the daemon has not reported its start yet, the line also goes
// to the starting process (SendCrashNote), which tells it to the operator.
//
// The handler runs on the thread's alternate signal stack (every thread the
// core creates has one, and so does the main thread, support/thread.h), so
// a thread whose stack overflowed or whose stack pointer was wrecked is
// reported too. When several threads fault at once, the first one reports
// and ends the process; the others wait in the handler for that. It reads
// only the crashing thread's call word (bus/call_word.h) and static tables,
// formats with its own code and writes with single system calls, so it
// stays async-signal-safe.
#pragma once

#include <termios.h>

// The daemon: to the system log under `ident`, facility daemon, through a
// datagram socket connected to /dev/log now (after the daemon has closed
// its inherited descriptors). Falls back to standard error when the socket
// cannot be had.
void InstallCrashReportToSyslog(const char* ident);

// The foreground: to standard error.
void InstallCrashReportToStandardError();

// While the foreground reads the terminal `fd` in a mode of its own: the
// mode to restore before the process ends by a fatal signal. -1: nothing to
// restore any more. Main thread.
void CrashReportRestoresTerminal(int fd, const termios* mode);
