// What the recording tests start and read: child processes (the RTSP
// server, ffmpeg, ffprobe, the core itself), recordings checked with
// ffprobe and ffmpeg, the events a harness probe received, and the
// modules' log lines on standard error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qvrec {

using namespace std::chrono_literals;

// Polls `condition` every 20 ms until it holds or `bound` has passed.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds bound);

// A temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return root; }
  std::string operator/(const std::string& name) const { return root + "/" + name; }

 private:
  std::string root;
};

void WriteText(const std::string& path, const std::string& text);
std::string ReadText(const std::string& path);
// Files below `directory` whose names end in `suffix`, sorted.
std::vector<std::string> FindFiles(const std::string& directory, const std::string& suffix);

// A child process; its standard output and error go to `logPath` (or are
// dropped when it is empty). Killed with SIGKILL and reaped on destruction.
class Child {
 public:
  // With `stdinPipe` its standard input is a pipe that stays open until
  // CloseStdin (the core in the foreground stops at the end of its input).
  Child(const std::vector<std::string>& argv, const std::string& logPath,
        const std::vector<std::string>& env = {}, const std::string& cwd = "",
        bool stdinPipe = false);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return process; }
  void Signal(int signal);
  // Exit status, or -1 when it did not end within `bound` or was killed.
  int Wait(std::chrono::milliseconds bound = 20s);
  bool Running();
  void CloseStdin();

 private:
  pid_t process = -1;
  int stdinFd = -1;
  bool reaped = false;
  int status = 0;
};

// Runs a program to its end; its exit status and what it printed.
struct Ran {
  int status = -1;
  std::string output;  // standard output and error
};
Ran Run(const std::vector<std::string>& argv, std::chrono::milliseconds bound = 60s);

// GStreamer's RTSP server (tests/recording/rtsp_server.py), on loopback.
class RtspServer {
 public:
  // `mounts`: "/path=SOURCE" as the script takes them; port 0 picks one.
  // `udpOnly`: the media go over UDP only, a client asking for TCP is refused.
  RtspServer(const std::vector<std::string>& mounts, bool once, int port, const std::string& log,
             bool udpOnly = false);
  ~RtspServer();
  int port() const { return listenPort; }
  bool ok() const { return listenPort > 0; }
  std::string Url(const std::string& mount, const std::string& credentials = "") const;
  void Kill();                          // SIGKILL: the camera sees the connection vanish
  void Signal(int signal);              // SIGSTOP: the connection stays, nothing comes
  std::map<std::string, int> Served();  // SIGTERM, then "served MOUNT N" summed per mount

 private:
  std::string log;
  std::unique_ptr<Child> child;
  int listenPort = 0;
};

// ffprobe's view of one recording.
struct Probed {
  bool ok = false;
  std::string videoCodec;  // "h264", "hevc", "mjpeg"
  int width = 0, height = 0;
  double videoDuration = 0;
  int videoPackets = 0;
  std::string audioCodec;
  int audioPackets = 0;
};
Probed ProbeFile(const std::string& path);
// "" when `ffmpeg -v error -i PATH -f null -` decodes it all without a word.
std::string DecodeErrors(const std::string& path);

// Standard error of this process, into a file, for the modules' log lines.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();  // restores it and copies what was captured to it
  std::string Text() const;
  int Count(const std::string& needle) const;

 private:
  TempDir dir;
  int saved = -1;
};

// Makes `directory` a tmpfs of `bytes` in a mount namespace of this process
// alone (root, or an unprivileged user namespace). Call before any thread
// starts. Empty on success, else why it could not.
std::string MountSmallTmpfs(const std::string& directory, uint64_t bytes);

// Paths given by the build.
std::string ServerScript();
std::string CameraModule();
std::string ArchiveModule();
std::string DemoClip();
std::string ServerBinary();

}  // namespace qvrec
