/*
 * Installs and runs the server binary for tests, and gives the test process a mount namespace with
 * its own /dev and log socket. A Process forks the child and reads its two output pipes only
 * inside Drain, so every waiting call must keep draining. Daemons that outlive their parent are
 * found through /proc and reaped by pid, which needs the subreaper setting made by
 * EnterPrivateSystem. Log entries collect in one list shared by the Syslog methods; it is filled
 * by Receive on the calling thread, without a lock.
 */
#include "tests/support/process_harness.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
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

#include <cstdlib>
#include <filesystem>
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

Process::Process(const SpawnOptions& options) {
  // Close-on-exec drops the pipe ends in every program started later; the copies made by dup2 lack
  // the flag and survive. A write end leaked into another child would hold back the end of output.
  int in[2] = {-1, -1}, out[2], err[2];
  if ((options.stdinPipe && pipe2(in, O_CLOEXEC) != 0) || pipe2(out, O_CLOEXEC) != 0 ||
      pipe2(err, O_CLOEXEC) != 0) {
    std::abort();
  }
  std::vector<std::string> envStrings = {"HOME=" + options.home, "PATH=" + options.path, "LANG=C"};
  envStrings.insert(envStrings.end(), options.env.begin(), options.env.end());
  // These arrays only point into options and envStrings, which stay alive past the fork. They are
  // built before it because allocating memory in the child of a threaded process can deadlock.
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

  pid_ = fork();
  if (pid_ < 0) std::abort();
  if (pid_ == 0) {
    int input = options.stdinPipe ? in[0] : open("/dev/null", O_RDONLY);
    dup2(input, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Comes after the copies to 0, 1 and 2, because descriptor 3 may itself be one of the pipe
    // ends.
    if (options.extraFd >= 0) dup2(options.extraFd, 3);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    if (options.user) {
      // The uid goes last: once root is given up, setgroups and setgid would fail. Exit status 126
      // means the setup failed, 127 that execve did.
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(*options.user) != 0) _exit(126);
    }
    execve(options.executable.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  if (options.stdinPipe) {
    close(in[0]);
    stdin_ = in[1];
  }
  // The parent must give up its write ends, or its reads would never see the end of output.
  close(out[1]);
  close(err[1]);
  stdout_ = out[0];
  stderr_ = err[0];
}

Process::~Process() {
  // A process whose status was already collected is left alone, as the system may have given its
  // pid to another.
  if (!status_) KillAndReap(pid_);
  for (int fd : {stdin_, stdout_, stderr_}) {
    if (fd >= 0) close(fd);
  }
}

void Process::Drain(int timeoutMs) {
  pollfd fds[2] = {{stdout_, POLLIN, 0}, {stderr_, POLLIN, 0}};
  if (poll(fds, 2, timeoutMs) <= 0) return;
  std::string* sinks[2] = {&out_, &err_};
  int* owners[2] = {&stdout_, &stderr_};
  for (int i = 0; i < 2; ++i) {
    // A hang-up counts too: the read then returns the remaining bytes, or 0 at the end. Each call
    // reads at most 4096 bytes per stream.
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

bool Process::WaitForStdout(const std::string& text, std::chrono::milliseconds bound) {
  auto deadline = Clock::now() + bound;
  // Searches all output captured so far, so text that arrived before the call counts.
  while (out_.find(text) == std::string::npos) {
    if (Clock::now() > deadline) return false;
    Drain(20);
  }
  return true;
}

void Process::WriteStdin(const std::string& text) {
  if (stdin_ >= 0) (void)!write(stdin_, text.data(), text.size());
}

void Process::CloseStdin() {
  if (stdin_ >= 0) close(stdin_);
  stdin_ = -1;
}

int Process::Wait(std::chrono::milliseconds bound) {
  auto deadline = Clock::now() + bound;
  // Skipped when an earlier call stored the status, so Wait can be repeated with the same result.
  while (!status_) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (Clock::now() > deadline) return -1;
    // Without draining, a child that fills a pipe would block in its write and never exit.
    Drain(10);
  }
  // Whatever is still buffered in the pipes.
  while (stdout_ >= 0 || stderr_ >= 0) {
    pollfd fds[2] = {{stdout_, POLLIN, 0}, {stderr_, POLLIN, 0}};
    // A zero timeout, because a daemon left by the child may still hold the pipes open and their
    // end might not come.
    if (poll(fds, 2, 0) <= 0) break;
    Drain(0);
  }
  return *status_;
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

bool BuildPrivateDev() {
  char keep[] = "/tmp/qvtest-dev-XXXXXX";
  if (mkdtemp(keep) == nullptr) return false;
  const std::string old = std::string(keep) + "/dev";
  mkdir(old.c_str(), 0755);
  // The bind mount keeps the real device nodes reachable after the tmpfs covers /dev.
  bool ok = mount("/dev", old.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
            mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") == 0;
  if (ok) {
    for (const char* node : {"null", "zero", "full", "random", "urandom", "tty"}) {
      const std::string from = old + "/" + node, to = std::string("/dev/") + node;
      if (access(from.c_str(), F_OK) != 0) continue;
      // A bind mount needs an existing target, so an empty file is made first.
      close(open(to.c_str(), O_CREAT | O_WRONLY, 0666));
      mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr);
    }
    symlink("/proc/self/fd", "/dev/fd");
    symlink("/proc/self/fd/0", "/dev/stdin");
    symlink("/proc/self/fd/1", "/dev/stdout");
    symlink("/proc/self/fd/2", "/dev/stderr");
    mkdir("/dev/shm", 01777);
  }
  // Has to precede rmdir, which cannot remove a mount point. The nodes bound into the new /dev are
  // mounts of their own and stay.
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
  if (syslogSocket < 0 ||
      bind(syslogSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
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
  // The static initialiser runs once, so a failure is remembered as well and not retried.
  static const bool entered = [] {
    if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0) return false;
    // Mounts are made private first, or the ones below could spread to the parent namespace. The
    // socket is bound after the new /dev is in place, so that "log" lands in it.
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", "/run", "tmpfs", 0, "mode=755") == 0 && BuildPrivateDev() &&
           BindSyslogSocket() && prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  }();
  return entered;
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
