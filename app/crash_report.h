// Names the module whose code crashed the process.
//
// A fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) first logs
// "fatal signal N in plugin FILE entry NAME", or "fatal signal N in the
// core" when no module call runs on the crashing thread, and then re-raises
// the signal with its default action: the service manager still sees the
// crash, and a core dump is still written. The handler reads only the
// crashing thread's call word (core/call_word.h) and static tables, formats
// with its own code and writes with one write(2), so it stays
// async-signal-safe.
#pragma once

// The daemon: to the system log under `ident`, facility daemon, through a
// datagram socket connected to /dev/log now (after the daemon has closed
// its inherited descriptors). Falls back to standard error when the socket
// cannot be had. The foreground mode keeps the default actions.
void InstallCrashReportToSyslog(const char* ident);
