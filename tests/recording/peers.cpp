/*
 * Runs the outside programs the tests need and reads back what they leave behind. Child starts a
 * process whose output is appended to a log file; Run and RtspServer are built on it, and
 * ProbeFile and DecodeErrors on Run. Waiting is polling through WaitFor, and a child is reaped in
 * Running(), whose flag tells the other methods that the process id is no longer theirs.
 * RtspServer learns its port and its frame counts from lines the script writes to the log.
 * StderrCapture and MountSmallTmpfs change the calling process itself.
 */
#include "tests/recording/peers.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;

namespace qvrec {

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // Tested before the clock, so the condition runs at least once even with a bound of zero, and
    // once more after the last sleep.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qvrec-XXXXXX";
  // mkdtemp writes the final name over the X's, so it needs a writable buffer with its own
  // terminator.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) std::abort();
  root = buffer.data();
  // mkdtemp creates the directory as 0700; this lets other users enter and read it.
  chmod(root.c_str(), 0755);
}

TempDir::~TempDir() {
  // The overload with an error code does not throw for a file system error, which would end the
  // program if it left a destructor.
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string ReadText(const std::string& path) {
  // A file that does not exist reads as empty text; RtspServer counts on this when it measures a
  // log not yet created.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> FindFiles(const std::string& directory, const std::string& suffix) {
  std::vector<std::string> found;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(directory, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const std::string path = it->path().string();
    if (it->is_regular_file(error) && path.size() >= suffix.size() &&
        path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
      found.push_back(path);
  }
  // Directory order is unspecified; sorting gives callers a stable list. A missing directory gives
  // an empty one.
  std::sort(found.begin(), found.end());
  return found;
}

Child::Child(const std::vector<std::string>& argv, const std::string& logPath,
             const std::vector<std::string>& env, const std::string& cwd, bool stdinPipe) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.push_back(*e);
  for (const std::string& e : env) environment.push_back(e);
  std::vector<char*> envp;
  // The pointers refer into the strings of `environment`, so that vector must be complete first: a
  // later push_back could move them.
  for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int input[2] = {-1, -1};
  // O_CLOEXEC keeps the child from inheriting the write end, which would stop it from ever seeing
  // end of file on its own stdin. The copy made on descriptor 0 does not carry the flag.
  if (stdinPipe && pipe2(input, O_CLOEXEC) == 0) {
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    stdinFd = input[1];
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  const std::string out = logPath.empty() ? "/dev/null" : logPath;
  // Appending lets several runs share one log, and lets stdout and stderr write to it without
  // overwriting each other.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // The actions run in the order they were added: descriptor 1 must already be the log here, and a
  // relative log path is resolved before the change of directory.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own process group: a kill reaches what it starts itself.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Zero makes the child's own process id the id of its group, which the destructor relies on when
  // it kills -process.
  posix_spawnattr_setpgroup(&attributes, 0);
  if (posix_spawnp(&process, args[0], &actions, &attributes, args.data(), envp.data()) != 0)
    process = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (input[0] >= 0) close(input[0]);
}

void Child::CloseStdin() {
  if (stdinFd >= 0) close(stdinFd);
  // Forgetting the descriptor makes a second call harmless; by then the number could belong to
  // another file.
  stdinFd = -1;
}

Child::~Child() {
  CloseStdin();
  if (process > 0 && !reaped) {
    // The negative id reaches the whole group, whereas Signal() reaches the child alone. After
    // reaping the id may be reused, so nothing is sent.
    kill(-process, SIGKILL);
    Wait(10s);
  }
}

void Child::Signal(int signal) {
  if (process > 0 && !reaped) kill(process, signal);
}

bool Child::Running() {
  if (process <= 0 || reaped) return false;
  // The exit status can be collected only once, so it is stored in `status` and `reaped` keeps
  // later calls away from waitpid.
  if (waitpid(process, &status, WNOHANG) == process) reaped = true;
  return !reaped;
}

int Child::Wait(std::chrono::milliseconds bound) {
  if (process <= 0) return -1;
  WaitFor([&] { return !Running(); }, bound);
  if (!reaped) return -1;
  // -1 stands for a child that never started, one still running at the bound and one ended by a
  // signal; a child killed with SIGKILL therefore never looks like exit 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Ran Run(const std::vector<std::string>& argv, std::chrono::milliseconds bound) {
  TempDir dir;
  const std::string log = dir / "out";
  Ran ran;
  {
    // The inner scope ends the child before the log is read: one that outlives the bound is killed
    // here with its group.
    Child child(argv, log);
    ran.status = child.Wait(bound);
  }
  ran.output = ReadText(log);
  return ran;
}

RtspServer::RtspServer(const std::vector<std::string>& mounts, bool once, int port,
                       const std::string& logPath, bool udpOnly)
    : log(logPath) {
  std::vector<std::string> argv = {"/usr/bin/python3", ServerScript(), "--port",
                                   std::to_string(port)};
  if (once) argv.push_back("--once");
  if (udpOnly) argv.push_back("--udp");
  for (const std::string& m : mounts) argv.push_back(m);
  // The log may hold the "ready" line of an earlier server, so only text added after this point
  // counts.
  const size_t before = ReadText(log).size();
  child = std::make_unique<Child>(argv, log);
  WaitFor(
      [&] {
        std::string text = ReadText(log).substr(before);
        size_t at = text.find("ready ");
        // The line must be complete: half of "ready 8554" would parse as port 85. The 6 skips
        // "ready " itself.
        if (at != std::string::npos && text.find('\n', at) != std::string::npos)
          listenPort = std::atoi(text.c_str() + at + 6);
        return listenPort > 0 || !child->Running();
      },
      30s);
}

RtspServer::~RtspServer() = default;

std::string RtspServer::Url(const std::string& mount, const std::string& credentials) const {
  return "rtsp://" + (credentials.empty() ? "" : credentials + "@") +
         "127.0.0.1:" + std::to_string(listenPort) + mount;
}

void RtspServer::Signal(int signal) { child->Signal(signal); }

void RtspServer::Kill() {
  child->Signal(SIGKILL);
  child->Wait(10s);
}

std::map<std::string, int> RtspServer::Served() {
  // The counts are read once the server has been told to end, so this is the last use of it.
  child->Signal(SIGTERM);
  child->Wait(20s);
  std::map<std::string, int> served;
  std::istringstream lines(ReadText(log));
  std::string word, mount;
  int frames;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    // Counts for one mount add up over the whole log: "served /a 40" and "served /a 10" give 50.
    // Lines of another shape are passed over.
    if (in >> word >> mount >> frames && word == "served") served[mount] += frames;
  }
  return served;
}

Probed ProbeFile(const std::string& path) {
  Probed p;
  // The compact format prints one line per stream, such as
  // "codec_name=h264|codec_type=video|width=640", which the loops below split at '|' and '='.
  Ran ran = Run({"ffprobe", "-v", "error", "-count_packets", "-show_entries",
                 "stream=codec_type,codec_name,width,height,duration,nb_read_packets", "-of",
                 "compact=p=0:nk=0", path});
  if (ran.status != 0) return p;
  std::istringstream lines(ran.output);
  for (std::string line; std::getline(lines, line);) {
    std::map<std::string, std::string> f;
    std::istringstream fields(line);
    for (std::string kv; std::getline(fields, kv, '|');) {
      size_t eq = kv.find('=');
      if (eq != std::string::npos) f[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // A field that ffprobe left out reads as an empty string here and so becomes 0.
    if (f["codec_type"] == "video") {
      p.videoCodec = f["codec_name"];
      p.width = std::atoi(f["width"].c_str());
      p.height = std::atoi(f["height"].c_str());
      p.videoDuration = std::atof(f["duration"].c_str());
      p.videoPackets = std::atoi(f["nb_read_packets"].c_str());
    } else if (f["codec_type"] == "audio") {
      p.audioCodec = f["codec_name"];
      p.audioPackets = std::atoi(f["nb_read_packets"].c_str());
    }
  }
  p.ok = true;
  return p;
}

std::string DecodeErrors(const std::string& path) {
  // Decodes the whole file and discards the result; at this log level an empty output means no
  // errors. The exit status is checked too, for a failure without a message.
  Ran ran = Run({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"});
  if (ran.status != 0 && ran.output.empty())
    return "ffmpeg exited with " + std::to_string(ran.status);
  return ran.output;
}

StderrCapture::StderrCapture() {
  // Flushed before the switch, so that text already buffered goes to the old stderr and not into
  // the capture.
  std::fflush(stderr);
  saved = dup(STDERR_FILENO);
  int fd = open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  dup2(fd, STDERR_FILENO);
  close(fd);
}

StderrCapture::~StderrCapture() {
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  // By now the real stderr is back, and the captured text is copied to it so that the test's
  // output still shows it.
  std::string text = Text();
  ssize_t ignored = write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
}

std::string StderrCapture::Text() const { return ReadText(dir / "stderr"); }

int StderrCapture::Count(const std::string& needle) const {
  std::string text = Text();
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::string MountSmallTmpfs(const std::string& directory, uint64_t bytes) {
  if (geteuid() == 0) {
    if (unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
    // Mounts may be shared with the parent namespace; without this step the tmpfs would also
    // appear outside this process.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("making / private: ") + strerror(errno);
  } else {
    // Read before unshare: in the new user namespace the ids show as unmapped until the maps are
    // written.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
      return std::string("unshare(CLONE_NEWUSER | CLONE_NEWNS), not root: ") + strerror(errno);
    // Without privileges the kernel accepts gid_map only after setgroups is denied. The map "0
    // 1000 1" makes user 1000 outside root inside, for one id, which gives the right to mount.
    WriteText("/proc/self/setgroups", "deny");
    WriteText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    WriteText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }
  const std::string options = "size=" + std::to_string(bytes) + ",mode=755";
  if (mount("tmpfs", directory.c_str(), "tmpfs", 0, options.c_str()) != 0)
    return std::string("mounting a tmpfs: ") + strerror(errno);
  return "";
}

std::string ServerScript() { return QVREC_SERVER_SCRIPT; }
std::string CameraModule() { return QVREC_CAMERA_MODULE; }
std::string ArchiveModule() { return QVREC_ARCHIVE_MODULE; }
std::string DemoClip() { return QVREC_DEMO_CLIP; }
std::string ServerBinary() { return QVREC_SERVER_BINARY; }

}  // namespace qvrec
