#include "app/crash_report.h"

#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "core/call_word.h"

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

int logSocket = -1;           // connected to /dev/log, or -1: standard error
sockaddr_un logAddress;       // /dev/log
char logIdent[64] = "";       // the syslog ident
long utcOffsetSeconds = 0;    // local time minus UTC when the report was installed

// A fixed buffer and appends that cannot fail: what a signal handler can use.
struct Line {
  char text[512];
  size_t length = 0;
  void Add(const char* s) {
    while (*s != '\0' && length < sizeof text - 1) text[length++] = *s++;
  }
  void Add(unsigned long n, size_t width = 0) {
    char digits[24];
    size_t count = 0;
    do {
      digits[count++] = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n != 0);
    while (count < width && count < sizeof digits) digits[count++] = '0';
    while (count > 0 && length < sizeof text - 1) text[length++] = digits[--count];
  }
};

// "Mmm dd hh:mm:ss " for the syslog header, from the seconds alone.
void AddTimestamp(Line& line) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const long long seconds = now.tv_sec + utcOffsetSeconds;
  long long days = seconds / 86400;
  const long secondOfDay = static_cast<long>(seconds % 86400);
  // Days since 1970-01-01 to a civil date (proleptic Gregorian).
  days += 719468;
  const long long era = days / 146097;
  const long dayOfEra = static_cast<long>(days - era * 146097);
  const long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const long mp = (5 * dayOfYear + 2) / 153;
  const long day = dayOfYear - (153 * mp + 2) / 5 + 1;
  const long month = mp < 10 ? mp + 3 : mp - 9;
  line.Add(kMonths[month - 1]);
  line.Add(day < 10 ? "  " : " ");
  line.Add(static_cast<unsigned long>(day));
  line.Add(" ");
  line.Add(static_cast<unsigned long>(secondOfDay / 3600), 2);
  line.Add(":");
  line.Add(static_cast<unsigned long>(secondOfDay / 60 % 60), 2);
  line.Add(":");
  line.Add(static_cast<unsigned long>(secondOfDay % 60), 2);
  line.Add(" ");
}

void OnFatalSignal(int signal) {
  const int savedErrno = errno;
  Line line;
  if (logSocket >= 0) {
    line.Add("<");
    line.Add(static_cast<unsigned long>(LOG_DAEMON | LOG_ERR));
    line.Add(">");
    AddTimestamp(line);
    line.Add(logIdent);
    line.Add("[");
    line.Add(static_cast<unsigned long>(getpid()));
    line.Add("]: ");
  }
  line.Add("fatal signal ");
  line.Add(static_cast<unsigned long>(signal));
  const uint64_t word = call_word::Current().load(std::memory_order_relaxed);
  const char* module = call_word::Running(word) ? call_word::SlotName(call_word::Slot(word)) : nullptr;
  if (module != nullptr) {
    line.Add(" in plugin ");
    line.Add(module);
    line.Add(" entry ");
    line.Add(call_word::EntryName(call_word::Entry(word)));
  } else {
    line.Add(" in the core");
  }
  if (logSocket >= 0) {
    if (send(logSocket, line.text, line.length, MSG_NOSIGNAL) < 0) {
      // The log daemon may have restarted since: connect again once
      // (socket and connect are async-signal-safe).
      close(logSocket);
      logSocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (logSocket >= 0 &&
          connect(logSocket, reinterpret_cast<sockaddr*>(&logAddress), sizeof logAddress) == 0)
        (void)!send(logSocket, line.text, line.length, MSG_NOSIGNAL);
    }
  } else {
    line.Add("\n");
    (void)!write(STDERR_FILENO, line.text, line.length);
  }
  // The default action ends the process as the signal would have: the
  // signal is blocked while this handler runs and arrives when it returns
  // (a fault returns to the faulting instruction, which faults again).
  ::signal(signal, SIG_DFL);
  raise(signal);
  errno = savedErrno;
}

void InstallHandlers() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = OnFatalSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  for (int signal : kFatalSignals) sigaction(signal, &action, nullptr);
}

}  // namespace

void InstallCrashReportToSyslog(const char* ident) {
  strncpy(logIdent, ident, sizeof logIdent - 1);
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) != nullptr) utcOffsetSeconds = local.tm_gmtoff;
  memset(&logAddress, 0, sizeof logAddress);
  logAddress.sun_family = AF_UNIX;
  strncpy(logAddress.sun_path, "/dev/log", sizeof logAddress.sun_path - 1);
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    if (connect(fd, reinterpret_cast<sockaddr*>(&logAddress), sizeof logAddress) == 0) {
      logSocket = fd;
    } else {
      close(fd);
    }
  }
  InstallHandlers();
}
