// The child writes fixed-size reports into a pipe as it passes each stage;
// the parent keeps the last one it read and, when the child ends, knows how
// far it got. The parent watches the pipe and the child's exit together, so
// a process the module leaves behind, which holds the pipe open, cannot make
// it wait: once the child has given its last report or ended, its process
// group is killed.
#include "tools/qvinspect/load_probe.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "core/plugin_open.h"
#include "plugin/entry_names.h"

namespace qvinspect {

namespace {

enum Stage : uint32_t {
  SETUP_FAILED = 1,  // the child could not become what it must be (text)
  OPEN_FAILED,       // OpenModule did not load it (step, listing, error, text)
  OPENED,            // loaded; entryMask says what dlsym found
  CALLING,           // Load is being called
  RETURNED,          // Load returned
};

struct Report {
  uint32_t stage = 0;
  uint32_t step = 0;
  uint32_t listing = 0;
  uint32_t mode = 0;
  int32_t error = 0;
  uint32_t entryMask = 0;
  int32_t result = 0;
  uint32_t posts = 0;
  int64_t loadNs = 0;
  ModuleInfo info{};
  DescriptionRecord description;
  char text[2048] = {};
};

// How often the parent looks whether the child has ended while it waits.
constexpr int POLL_SLICE_MS = 50;

// The process group of the probe running now, for the signal handlers.
volatile sig_atomic_t runningProbe = 0;
constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// A signal that ends the tool ends the probe's group first: it is not in the
// terminal's foreground group, so Ctrl-C alone would leave it running.
void EndProbeAndDie(int sig) {
  const pid_t group = runningProbe;
  if (group > 0) kill(-group, SIGKILL);
  signal(sig, SIG_DFL);
  raise(sig);
}

void CatchStopSignals() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction action {};
  action.sa_handler = &EndProbeAndDie;
  sigemptyset(&action.sa_mask);
  for (int sig : STOP_SIGNALS) sigaction(sig, &action, nullptr);
}

uint32_t childPosts = 0;

// The host callback that the probed Load receives: it takes every post
// (counting it) and answers as the core would for an accepted event.
int32_t CountingCallback(const EventRecord*, EventReply* reply) {
  __atomic_add_fetch(&childPosts, 1, __ATOMIC_RELAXED);
  if (reply != nullptr) reply->result = POST_ACCEPTED;
  return 0;
}

void Send(int fd, const Report& report) {
  const char* p = reinterpret_cast<const char*>(&report);
  size_t left = sizeof report;
  while (left > 0) {
    const ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(120);
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void SetText(Report& report, const std::string& text) {
  std::snprintf(report.text, sizeof report.text, "%s", text.c_str());
}

[[noreturn]] void Fail(int fd, int error, const char* what, const std::string& name) {
  Report report;
  report.stage = SETUP_FAILED;
  SetText(report, std::string(what) + name + ": " + std::strerror(error));
  Send(fd, report);
  _exit(0);
}

// Becomes `user` for good: no supplementary groups, its group, its id (all
// three of real, effective and saved), and no way back through set-user-ID
// programs.
void BecomeUser(int fd, const ProbeUser& user) {
  if (setgroups(0, nullptr) != 0)
    Fail(fd, errno, "cannot drop the supplementary groups for ", user.name);
  if (setgid(user.gid) != 0) Fail(fd, errno, "cannot change to the group of ", user.name);
  if (setuid(user.uid) != 0) Fail(fd, errno, "cannot change to the user ", user.name);
  if (setuid(0) == 0) Fail(fd, EPERM, "root could be regained after changing to ", user.name);
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    Fail(fd, errno, "cannot set no_new_privs for ", user.name);
}

[[noreturn]] void RunChild(int fd, const std::string& path, const ProbeOptions& options) {
  for (int sig : STOP_SIGNALS) signal(sig, SIG_DFL);
  setpgid(0, 0);
  // The module's own output must not mix with the report on standard output,
  // and it must not read the terminal from a background process group.
  dup2(STDERR_FILENO, STDOUT_FILENO);
  const int empty = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (empty >= 0) dup2(empty, STDIN_FILENO);
  if (options.user) BecomeUser(fd, *options.user);
  if (!options.workDir.empty() && chdir(options.workDir.c_str()) != 0) {
    // Not fatal: the module may not care where it runs.
  }
  Report report;
  const plugin_rules::ModuleOpen opened = plugin_rules::OpenModule(path);
  if (opened.step != plugin_rules::ModuleOpen::Step::LOADED) {
    report.stage = OPEN_FAILED;
    report.step = static_cast<uint32_t>(opened.step);
    report.listing = static_cast<uint32_t>(opened.listing);
    report.mode = opened.mode;
    report.error = opened.error;
    SetText(report, opened.text);
    Send(fd, report);
    _exit(0);
  }
  // Each entry point looked up as the core looks them up (dlsym on the
  // handle), so the list is what the core will call.
  EntryPoint load = nullptr;
  for (int code = 0; code < ENTRY_COUNT; ++code) {
    void* symbol = dlsym(opened.handle, ENTRY_POINT_NAMES[code]);
    if (symbol != nullptr) report.entryMask |= 1u << code;
    if (code == ENTRY_LOAD) load = reinterpret_cast<EntryPoint>(symbol);
  }
  report.description = ReadDescription(dlsym(opened.handle, "QvDescription"));
  report.stage = OPENED;
  Send(fd, report);
  if (load == nullptr) _exit(0);
  report.stage = CALLING;
  Send(fd, report);

  static int context;  // stands in for the core; opaque to the module
  LoadParams params{};
  params.header = {sizeof(LoadParams), 3};
  params.context = &context;
  params.hostCallback = &CountingCallback;
  ModuleInfo info{};
  info.header = {sizeof(ModuleInfo), 1};
  timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  const int32_t result = load(&params, &info);
  clock_gettime(CLOCK_MONOTONIC, &end);

  report.stage = RETURNED;
  report.result = result;
  report.info = info;
  report.posts = __atomic_load_n(&childPosts, __ATOMIC_RELAXED);
  report.loadNs = (end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
  Send(fd, report);
  // No Unload, no destructors: the parent kills what the module started.
  _exit(0);
}

// True when nothing the child reports after `report` can change the outcome.
bool Final(const Report& report) {
  return report.stage == SETUP_FAILED || report.stage == OPEN_FAILED || report.stage == RETURNED ||
         (report.stage == OPENED && (report.entryMask & 1u) == 0);
}

void Decide(const Report& last, bool timedOut, LoadProbe& probe) {
  using Step = plugin_rules::ModuleOpen::Step;
  probe.opened = last.stage >= OPENED;
  probe.entryMask = last.entryMask;
  probe.description = last.description;
  probe.text = last.text;
  switch (last.stage) {
    case SETUP_FAILED:
      probe.outcome = LoadProbe::Outcome::NO_CHILD;
      return;
    case OPEN_FAILED:
      probe.error = last.error;
      probe.listing = static_cast<plugin_rules::Listing>(last.listing);
      probe.mode = static_cast<mode_t>(last.mode);
      switch (static_cast<Step>(last.step)) {
        case Step::NOT_OPENED:
          probe.outcome = LoadProbe::Outcome::NOT_OPENED;
          return;
        case Step::REFUSED:
          probe.outcome = LoadProbe::Outcome::REFUSED_FILE;
          return;
        case Step::OTHER_ARCHITECTURE:
          probe.outcome = LoadProbe::Outcome::OTHER_ARCHITECTURE;
          return;
        case Step::LOADER_REFUSED:
        case Step::LOADED:
          probe.outcome = LoadProbe::Outcome::LOADER_REFUSED;
          return;
      }
      return;
    case OPENED:
      probe.outcome = LoadProbe::Outcome::NO_LOAD;
      return;
    case RETURNED:
      probe.outcome = LoadProbe::Outcome::RETURNED;
      probe.result = last.result;
      probe.info = last.info;
      probe.posts = last.posts;
      probe.loadMs = static_cast<double>(last.loadNs) / 1e6;
      return;
    case CALLING:
      probe.outcome = timedOut ? LoadProbe::Outcome::TIMED_OUT : LoadProbe::Outcome::DIED_IN_LOAD;
      return;
    default:
      probe.outcome = timedOut ? LoadProbe::Outcome::TIMED_OUT : LoadProbe::Outcome::DIED_OPENING;
      return;
  }
}

}  // namespace

std::optional<ProbeUser> UnprivilegedUser() {
  if (geteuid() != 0) return std::nullopt;
  ProbeUser user{65534, 65534, "nobody"};
  if (const passwd* entry = getpwnam("nobody"); entry != nullptr) {
    user.uid = entry->pw_uid;
    user.gid = entry->pw_gid;
  }
  return user;
}

LoadProbe ProbeLoad(const std::string& path, const ProbeOptions& options) {
  LoadProbe probe;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    probe.text = std::string("pipe: ") + std::strerror(errno);
    return probe;
  }
  CatchStopSignals();
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    probe.text = std::string("fork: ") + std::strerror(errno);
    close(fds[0]);
    close(fds[1]);
    return probe;
  }
  if (pid == 0) {
    close(fds[0]);
    RunChild(fds[1], path, options);
  }
  // Set on both sides, so the group exists before either goes on.
  setpgid(pid, pid);
  runningProbe = pid;
  close(fds[1]);
  fcntl(fds[0], F_SETFL, O_NONBLOCK);

  Report last, incoming;
  size_t have = 0;
  bool timedOut = false, exited = false, pipeOpen = true;
  int status = 0;
  // Takes what the pipe holds now; false once the last report is in.
  const auto drain = [&] {
    for (;;) {
      const ssize_t n =
          read(fds[0], reinterpret_cast<char*>(&incoming) + have, sizeof incoming - have);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) pipeOpen = false;  // every writer has gone
      if (n <= 0) return true;
      have += static_cast<size_t>(n);
      if (have == sizeof incoming) {
        last = incoming;
        have = 0;
        if (Final(last)) return false;
      }
    }
  };
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeoutMs);
  for (;;) {
    if (!drain()) break;
    // Seen, not reaped: until the group is killed below, the child's id
    // stays its own, so the kill cannot reach a process that reused it.
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      exited = true;
      drain();  // what it wrote before it ended
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int slice = static_cast<int>(std::min<long long>(left.count(), POLL_SLICE_MS));
    if (pipeOpen) {
      poll(&p, 1, slice);
    } else {
      poll(nullptr, 0, slice);
    }
  }
  close(fds[0]);
  // Whatever the module started in the child's group ends with the probe.
  if (kill(-pid, SIGKILL) != 0) kill(pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  runningProbe = 0;
  if (exited && WIFSIGNALED(status)) probe.signal = WTERMSIG(status);
  if (exited && WIFEXITED(status)) probe.exitStatus = WEXITSTATUS(status);
  Decide(last, timedOut, probe);
  return probe;
}

}  // namespace qvinspect
