#include "app/crash_report.h"

#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "app/daemon_control.h"
#include "bus/call_word.h"

namespace {

constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// How long the report waits for room in the log daemon's queue.
constexpr int SEND_ATTEMPTS = 100;
constexpr long SEND_PAUSE_NS = 10 * 1000 * 1000;

int logSocket = -1;         // connected to /dev/log, or -1: standard error
sockaddr_un logAddress;     // /dev/log
char logIdent[64] = "";     // the syslog ident
long utcOffsetSeconds = 0;  // local time minus UTC when the report was installed

// Set by the first thread that enters the handler; any later one waits for
// it to end the process.
std::atomic<bool> reporting{false};

// The terminal to put back (-1: none) and its mode; the mode is written
// before the descriptor is published.
std::atomic<int> terminalFd{-1};
termios terminalMode;

// A fixed buffer and appends that cannot fail: what a signal handler can use.
struct Line {
  char text[512];
  size_t length = 0;
  void Add(const char* s) {
    while (*s != '\0' && length < sizeof text - 1) text[length++] = *s++;
  }
  void Add(const char* s, size_t count) {
    for (size_t i = 0; i < count && length < sizeof text - 1; ++i) text[length++] = s[i];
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
  static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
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
  line.Add(MONTHS[month - 1]);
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

// Sends the line, waiting a little for room in the log daemon's queue, and
// connects again once if the log daemon restarted since the start (socket
// and connect are async-signal-safe).
void SendToSyslog(const Line& line) {
  for (int attempt = 0; attempt < SEND_ATTEMPTS; ++attempt) {
    if (send(logSocket, line.text, line.length, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return;
    if (errno == EAGAIN || errno == EINTR) {
      timespec pause = {0, SEND_PAUSE_NS};
      nanosleep(&pause, nullptr);
      continue;
    }
    close(logSocket);
    logSocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (logSocket >= 0 &&
        connect(logSocket, reinterpret_cast<sockaddr*>(&logAddress), sizeof logAddress) == 0)
      (void)!send(logSocket, line.text, line.length, MSG_NOSIGNAL | MSG_DONTWAIT);
    return;
  }
}

void OnFatalSignal(int signal) {
  if (reporting.exchange(true)) {
    // Another thread reports and ends the process. Returning would fault
    // again, and the default action could end the process before the report
    // is out, so this thread waits here.
    for (;;) pause();
  }
  const int savedErrno = errno;
  Line message;
  message.Add("fatal signal ");
  message.Add(static_cast<unsigned long>(signal));
  const uint64_t word = call_word::Current().load(std::memory_order_relaxed);
  const char* module =
      call_word::Running(word) ? call_word::SlotName(call_word::Slot(word)) : nullptr;
  if (module != nullptr) {
    message.Add(" in plugin ");
    message.Add(module);
    message.Add(" entry ");
    message.Add(call_word::EntryName(call_word::Entry(word)));
  } else {
    message.Add(" in the core");
  }
  if (logSocket >= 0) {
    Line line;
    line.Add("<");
    line.Add(static_cast<unsigned long>(LOG_DAEMON | LOG_ERR));
    line.Add(">");
    AddTimestamp(line);
    line.Add(logIdent);
    line.Add("[");
    line.Add(static_cast<unsigned long>(getpid()));
    line.Add("]: ");
    line.Add(message.text, message.length);
    SendToSyslog(line);
  } else {
    Line line;
    line.Add(message.text, message.length);
    line.Add("\n");
    (void)!write(STDERR_FILENO, line.text, line.length);
  }
  SendCrashNote(message.text, message.length);
  const int terminal = terminalFd.load();
  if (terminal >= 0) tcsetattr(terminal, TCSANOW, &terminalMode);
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
  // The other fatal signals wait while one is reported; on the alternate
  // stack, since the thread's own may be what failed. No SA_RESETHAND: a
  // second thread's fault must not take the default action before the first
  // report is out.
  sigemptyset(&action.sa_mask);
  for (int signal : FATAL_SIGNALS) sigaddset(&action.sa_mask, signal);
  action.sa_flags = SA_ONSTACK;
  for (int signal : FATAL_SIGNALS) sigaction(signal, &action, nullptr);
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

void InstallCrashReportToStandardError() {
  logSocket = -1;
  InstallHandlers();
}

void CrashReportRestoresTerminal(int fd, const termios* mode) {
  if (fd < 0 || mode == nullptr) {
    terminalFd.store(-1);
    return;
  }
  terminalFd.store(-1);
  terminalMode = *mode;
  terminalFd.store(fd);
}
