#include "tests/support/process_harness.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace qvtest {

ServerInstall::ServerInstall() {
  // The temporary directory comes from mkdtemp with mode 0700, which other users could not enter.
  chmod(root().c_str(), 0755);
  fs::create_directories(bin() + "/plugins");
  fs::create_directories(home());
  fs::copy_file(ServerBinaryPath(), binary());
  chmod(binary().c_str(), 0755);
}

void ServerInstall::GiveHomeTo(uid_t uid) const {
  // A uid without a passwd entry uses its own number as the group.
  const passwd* user = getpwuid(uid);
  (void)!chown(home().c_str(), uid, user != nullptr ? user->pw_gid : uid);
}

// ---- Processes -----------------------------------------------------------

namespace {

// A pseudo-terminal: its controlling side, and its terminal side opened once
// in the test so that the terminal's mode can be read after the child ends.
bool OpenTerminal(int& controlling, int& terminal) {
  controlling = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (controlling < 0 || grantpt(controlling) != 0 || unlockpt(controlling) != 0) return false;
  const char* name = ptsname(controlling);
  terminal = name != nullptr ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
  return terminal >= 0;
}

}  // namespace

Process::Process(const SpawnOptions& options) {
  int in[2] = {-1, -1}, out[2], err[2];
  if ((options.stdinPipe && pipe2(in, O_CLOEXEC) != 0) || pipe2(out, O_CLOEXEC) != 0 ||
      pipe2(err, O_CLOEXEC) != 0 || (options.stdinTerminal && !OpenTerminal(stdinFd, terminalFd))) {
    std::abort();
  }
  sigset_t startMask;
  sigemptyset(&startMask);
  for (int sig : options.blockedSignals) sigaddset(&startMask, sig);
  std::vector<std::string> envStrings = {"HOME=" + options.home, "PATH=" + options.path, "LANG=C"};
  envStrings.insert(envStrings.end(), options.env.begin(), options.env.end());
  std::vector<char*> argv, envp;
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : envStrings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  gid_t gid = 0;
  if (options.user) {
    const passwd* user = getpwuid(*options.user);
    gid = user != nullptr ? user->pw_gid : *options.user;
  }

  process = fork();
  if (process < 0) std::abort();
  if (process == 0) {
    int input = options.stdinTerminal ? terminalFd
                : options.stdinPipe   ? in[0]
                                      : open("/dev/null", O_RDONLY);
    dup2(input, 0);
    sigprocmask(SIG_SETMASK, &startMask, nullptr);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (options.extraFd >= 0) dup2(options.extraFd, 3);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    if (options.user) {
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(*options.user) != 0) _exit(126);
    }
    execve(options.executable.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  if (options.stdinPipe) {
    close(in[0]);
    stdinFd = in[1];
  }
  close(out[1]);
  close(err[1]);
  stdout = out[0];
  stderr = err[0];
}

Process::~Process() {
  if (!status) KillAndReap(process);
  for (int fd : {stdinFd, stdout, stderr, terminalFd}) {
    if (fd >= 0) close(fd);
  }
}

void Process::Drain(int timeoutMs) {
  pollfd fds[2] = {{stdout, POLLIN, 0}, {stderr, POLLIN, 0}};
  if (poll(fds, 2, timeoutMs) <= 0) return;
  std::string* sinks[2] = {&stdoutText, &stderrText};
  int* owners[2] = {&stdout, &stderr};
  for (int i = 0; i < 2; ++i) {
    if (fds[i].revents == 0) continue;
    char buf[4096];
    ssize_t n = read(fds[i].fd, buf, sizeof buf);
    if (n > 0) {
      sinks[i]->append(buf, n);
    } else {
      close(*owners[i]);  // end of output: poll skips negative descriptors
      *owners[i] = -1;
    }
  }
}

bool Process::WaitForOutput(const std::string& text, const std::string& output,
                            std::chrono::milliseconds bound) {
  auto deadline = Clock::now() + bound;
  while (output.find(text) == std::string::npos) {
    if (Clock::now() > deadline) return false;
    Drain(20);
  }
  return true;
}

bool Process::WaitForStdout(const std::string& text, std::chrono::milliseconds bound) {
  return WaitForOutput(text, stdoutText, bound);
}

bool Process::WaitForStderr(const std::string& text, std::chrono::milliseconds bound) {
  return WaitForOutput(text, stderrText, bound);
}

void Process::WriteStdin(const std::string& text) {
  if (stdinFd >= 0) (void)!write(stdinFd, text.data(), text.size());
}

void Process::CloseStdin() {
  if (stdinFd >= 0) close(stdinFd);
  stdinFd = -1;
}

int Process::Wait(std::chrono::milliseconds bound) {
  auto deadline = Clock::now() + bound;
  while (!status) {
    int waitStatus = 0;
    if (waitpid(process, &waitStatus, WNOHANG) == process) {
      status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
      endSignal = WIFSIGNALED(waitStatus) ? WTERMSIG(waitStatus) : 0;
      break;
    }
    if (Clock::now() > deadline) return -1;
    Drain(10);
  }
  // Whatever is still buffered in the pipes.
  while (stdout >= 0 || stderr >= 0) {
    pollfd fds[2] = {{stdout, POLLIN, 0}, {stderr, POLLIN, 0}};
    if (poll(fds, 2, 0) <= 0) break;
    Drain(0);
  }
  return *status;
}

std::vector<pid_t> RunningInstances(const std::string& binary) {
  std::vector<pid_t> pids;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    // Keeps only names that are a number throughout: "123" passes, "self" does not.
    if (pid <= 0 || *end != '\0') continue;
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/" + std::string(entry->d_name) + "/exe", ec);
    if (!ec && exe == binary) pids.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return pids;
}

int WaitForExit(pid_t pid, std::chrono::milliseconds bound) {
  auto deadline = Clock::now() + bound;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // A negative result means there is no such child to wait for, so it returns at once instead of
    // using up the bound.
    if (r < 0 || Clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void KillAndReap(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// ---- The private system --------------------------------------------------

namespace {

int syslogSocket = -1;
std::vector<SyslogEntry> received;
std::string failedStep;  // the first step of EnterPrivateSystem that failed

// Right after the call it checks: records `step` (and `path`) with errno's
// text when the call failed. Nothing is allocated before errno is read.
bool Check(bool ok, const char* step, const std::string& path = std::string()) {
  if (ok) return true;
  const int error = errno;
  if (failedStep.empty()) {
    failedStep = std::string(step) + (path.empty() ? "" : " " + path) + ": " + std::strerror(error);
  }
  return false;
}

// A mount point other than "/" that this process sees (the first in
// /proc/self/mountinfo), or "" when there is none.
std::string OtherMountPoint() {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    std::string decoded;  // mountinfo writes blanks and the like as \ooo
    for (size_t i = 0; i < point.size(); ++i) {
      if (point[i] == '\\' && i + 3 < point.size()) {
        decoded += static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        decoded += point[i];
      }
    }
    struct stat st;
    if (decoded != "/" && stat(decoded.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return decoded;
  }
  return std::string();
}

// Where "/" is not a mount point (a chroot into a plain directory), it cannot
// be made private, and a mount made anywhere in the mount that holds it would
// reach the machine's namespace too. So the process moves its root onto a
// copy of itself that it can make private: a tmpfs is mounted on another
// mount point once that one is private, the whole tree is bound into it
// (the bind's parent is private, so nothing propagates), the copy is made
// private, and the process changes its root to the copy. In the copy, the
// tmpfs that held it is unmounted again, uncovering what was mounted there.
bool RootOnPrivateCopy() {
  const std::string spot = OtherMountPoint();
  if (spot.empty()) {
    errno = ENOENT;
    return Check(false, "/ is not a mount point, and no other mount point to make private");
  }
  const std::string copy = spot + "/qvtest-root";
  char cwd[PATH_MAX];
  const bool hasCwd = getcwd(cwd, sizeof cwd) != nullptr;
  return Check(mount(nullptr, spot.c_str(), nullptr, MS_PRIVATE, nullptr) == 0,
               "/ is not a mount point; making private", spot) &&
         Check(mount("tmpfs", spot.c_str(), "tmpfs", 0, "mode=700") == 0, "tmpfs on", spot) &&
         Check(mkdir(copy.c_str(), 0755) == 0, "mkdir", copy) &&
         Check(mount("/", copy.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0, "binding / on",
               copy) &&
         Check(mount(nullptr, copy.c_str(), nullptr, MS_REC | MS_PRIVATE, nullptr) == 0,
               "making private", copy) &&
         Check(chroot(copy.c_str()) == 0, "chroot", copy) &&
         Check((hasCwd && chdir(cwd) == 0) || chdir("/") == 0, "chdir back") &&
         Check(umount2(spot.c_str(), MNT_DETACH) == 0, "unmounting the tmpfs in the copy at", spot);
}

// Every mount this process sees becomes private, so that none of the mounts
// that follow reaches the machine's namespace.
bool MakeMountsPrivate() {
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) return true;
  if (errno != EINVAL) return Check(false, "making / private");
  return RootOnPrivateCopy() &&
         Check(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0,
               "making / private in the copy");
}

bool BuildPrivateDev() {
  char keep[] = "/tmp/qvtest-dev-XXXXXX";
  if (!Check(mkdtemp(keep) != nullptr, "mkdtemp", keep)) return false;
  const std::string old = std::string(keep) + "/dev";
  mkdir(old.c_str(), 0755);
  bool ok = Check(mount("/dev", old.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0,
                  "binding /dev on", old) &&
            Check(mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") == 0, "tmpfs on /dev");
  if (ok) {
    for (const char* node : {"null", "zero", "full", "random", "urandom", "tty"}) {
      const std::string from = old + "/" + node, to = std::string("/dev/") + node;
      if (access(from.c_str(), F_OK) != 0) continue;
      close(open(to.c_str(), O_CREAT | O_WRONLY, 0666));
      mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr);
    }
    // Pseudo-terminals for the foreground tests, through the multiplexer of
    // the bound pts instance itself.
    if (access((old + "/pts").c_str(), F_OK) == 0 && mkdir("/dev/pts", 0755) == 0 &&
        mount((old + "/pts").c_str(), "/dev/pts", nullptr, MS_BIND, nullptr) == 0)
      symlink("pts/ptmx", "/dev/ptmx");
    symlink("/proc/self/fd", "/dev/fd");
    symlink("/proc/self/fd/0", "/dev/stdin");
    symlink("/proc/self/fd/1", "/dev/stdout");
    symlink("/proc/self/fd/2", "/dev/stderr");
    mkdir("/dev/shm", 01777);
  }
  umount2(old.c_str(), MNT_DETACH);
  rmdir(old.c_str());
  rmdir(keep);
  return ok;
}

bool BindSyslogSocket() {
  syslogSocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "/dev/log");
  if (!Check(syslogSocket >= 0, "socket(AF_UNIX, SOCK_DGRAM)") ||
      !Check(bind(syslogSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0,
             "binding /dev/log")) {
    return false;
  }
  chmod("/dev/log", 0666);  // unprivileged daemons log too
  return true;
}

// "<PRI>Mmm dd hh:mm:ss IDENT[PID]: MESSAGE"
SyslogEntry Parse(const std::string& line) {
  SyslogEntry entry;
  size_t close = line.find('>');
  if (line.empty() || line[0] != '<' || close == std::string::npos) {
    entry.message = line;
    return entry;
  }
  int pri = std::atoi(line.substr(1, close - 1).c_str());
  // For "<30>Jan  2 03:04:05 qvServer[42]: ready", 30 >> 3 gives facility 3 and 30 & 7 gives
  // severity 6. Skipping the 4 characters of "<30>" and 16 of time leaves "qvServer[42]: ready",
  // which yields ident qvServer, pid 42 and message "ready".
  entry.facility = pri >> 3;
  entry.severity = pri & 7;
  // The min keeps a short line from making substr throw.
  std::string rest = line.substr(std::min(line.size(), close + 1 + 16));
  size_t colon = rest.find(": ");
  std::string tag = rest.substr(0, colon);
  entry.message = colon == std::string::npos ? rest : rest.substr(colon + 2);
  size_t bracket = tag.rfind('[');
  if (bracket != std::string::npos && tag.back() == ']') {
    entry.pid = std::atoi(tag.substr(bracket + 1).c_str());
    tag.resize(bracket);
  }
  entry.ident = tag;
  return entry;
}

void Receive(int timeoutMs) {
  if (syslogSocket < 0) return;
  pollfd fd = {syslogSocket, POLLIN, 0};
  while (poll(&fd, 1, timeoutMs) > 0) {
    char buf[8192];
    ssize_t n = recv(syslogSocket, buf, sizeof buf, 0);
    if (n <= 0) return;
    received.push_back(Parse(std::string(buf, n)));
    // Only the first poll waits; later rounds take what is already queued.
    timeoutMs = 0;
  }
}

}  // namespace

bool EnterPrivateSystem() {
  static const bool entered = [] {
    if (geteuid() != 0) {
      failedStep = "needs root (effective uid " + std::to_string(geteuid()) + ")";
      return false;
    }
    return Check(unshare(CLONE_NEWNS) == 0, "unshare(CLONE_NEWNS)") && MakeMountsPrivate() &&
           Check(mount("tmpfs", "/run", "tmpfs", 0, "mode=755") == 0, "tmpfs on /run") &&
           BuildPrivateDev() && BindSyslogSocket() &&
           Check(prctl(PR_SET_CHILD_SUBREAPER, 1) == 0, "prctl(PR_SET_CHILD_SUBREAPER)");
  }();
  if (!entered && SkipsAreFailures()) {
    // A fatal failure: a fixture whose set-up skips after it does not run
    // its body either.
    [] { FAIL() << "CI=true, and this test needs the private system: " << failedStep; }();
  }
  return entered;
}

std::string PrivateSystemFailure() {
  return failedStep.empty() ? std::string() : "no private system: " + failedStep;
}

std::vector<SyslogEntry> Syslog::Entries() {
  Receive(0);
  return received;
}

void Syslog::Clear() {
  Receive(0);
  received.clear();
}

std::optional<SyslogEntry> Syslog::WaitFor(const std::string& prefix, pid_t pid,
                                           std::chrono::milliseconds bound) {
  auto deadline = Clock::now() + bound;
  for (;;) {
    for (const auto& entry : received) {
      // An rfind limited to position 0 tests the start only. Matches stay in the list, so the same
      // call finds the same entry until Clear.
      if ((pid == 0 || entry.pid == pid) && entry.message.rfind(prefix, 0) == 0) return entry;
    }
    if (Clock::now() > deadline) return std::nullopt;
    Receive(20);
  }
}

}  // namespace qvtest
