// The child writes fixed-size reports into a pipe as it passes each stage;
// the parent keeps the last one it read and, when the child ends, knows how
// far it got.
#include "tools/qvinspect/load_probe.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace qvinspect {

namespace {

enum Stage : uint32_t { kOpenFailed = 1, kNoLoad, kCalling, kReturned };

struct Report {
  uint32_t stage = 0;
  int32_t result = 0;
  uint32_t posts = 0;
  int64_t loadNs = 0;
  ModuleInfo info{};
  char error[1024] = {};
};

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

[[noreturn]] void RunChild(int fd, const std::string& path, const std::string& workDir) {
  // The module's own output must not mix with the report on standard output.
  dup2(STDERR_FILENO, STDOUT_FILENO);
  if (!workDir.empty() && chdir(workDir.c_str()) != 0) {
    // Not fatal: the module may not care where it runs.
  }
  Report report;
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* text = dlerror();
    report.stage = kOpenFailed;
    std::strncpy(report.error, text != nullptr ? text : "unknown dynamic library error",
                 sizeof report.error - 1);
    Send(fd, report);
    _exit(0);
  }
  auto load = reinterpret_cast<EntryPoint>(dlsym(handle, "Load"));
  if (load == nullptr) {
    report.stage = kNoLoad;
    Send(fd, report);
    _exit(0);
  }
  report.stage = kCalling;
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

  report.stage = kReturned;
  report.result = result;
  report.info = info;
  report.posts = __atomic_load_n(&childPosts, __ATOMIC_RELAXED);
  report.loadNs = (end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
  Send(fd, report);
  // No Unload, no destructors: threads the module started end with us.
  _exit(0);
}

}  // namespace

LoadProbe ProbeLoad(const std::string& path, const std::string& workDir, int timeoutMs) {
  LoadProbe probe;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    probe.error = std::string("pipe: ") + std::strerror(errno);
    return probe;
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    probe.error = std::string("fork: ") + std::strerror(errno);
    close(fds[0]);
    close(fds[1]);
    return probe;
  }
  if (pid == 0) {
    close(fds[0]);
    RunChild(fds[1], path, workDir);
  }
  close(fds[1]);

  Report last, incoming;
  size_t have = 0;
  bool timedOut = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timedOut = ready == 0;
      break;
    }
    const ssize_t n =
        read(fds[0], reinterpret_cast<char*>(&incoming) + have, sizeof incoming - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of file: the child has ended (or closed the pipe)
    have += static_cast<size_t>(n);
    if (have == sizeof incoming) {
      last = incoming;
      have = 0;
    }
  }
  close(fds[0]);
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) probe.signal = WTERMSIG(status);
  if (WIFEXITED(status)) probe.exitStatus = WEXITSTATUS(status);

  switch (last.stage) {
    case kOpenFailed:
      probe.outcome = LoadProbe::Outcome::kOpenFailed;
      probe.error = last.error;
      break;
    case kNoLoad:
      probe.outcome = LoadProbe::Outcome::kNoLoad;
      break;
    case kReturned:
      probe.outcome = LoadProbe::Outcome::kReturned;
      probe.result = last.result;
      probe.info = last.info;
      probe.posts = last.posts;
      probe.loadMs = static_cast<double>(last.loadNs) / 1e6;
      break;
    case kCalling:
      probe.outcome = timedOut ? LoadProbe::Outcome::kTimedOut : LoadProbe::Outcome::kDiedInLoad;
      break;
    default:
      probe.outcome = timedOut ? LoadProbe::Outcome::kTimedOut : LoadProbe::Outcome::kDiedOpening;
      break;
  }
  if (timedOut) probe.signal = 0;
  return probe;
}

}  // namespace qvinspect
