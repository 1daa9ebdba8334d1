/*
 * Gives tests temporary directories, a bounded polling wait, plugin directories filled with module
 * copies, and views of the probe journal and the wxWidgets log. Set-up failures in the directory
 * and file helpers surface as exceptions, while destructors restore state without throwing. A
 * typical test copies modules in with AddModule, lets the code under test load them, then polls
 * the journal through WaitForProbe, which rereads it on each pass.
 */
#include "tests/support/test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/probe.h"

namespace fs = std::filesystem;

namespace qvtest {

std::string Join(std::initializer_list<std::string> parts) {
  std::string out;
  for (const std::string& part : parts) out += part;
  return out;
}

// Only the exact value "true" counts: CI=1 or CI=TRUE gives false.
bool SkipsAreFailures() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    // One last check after the deadline, so a condition that came true during the final sleep
    // still counts. The predicate therefore runs at least once even with a zero bound.
    if (std::chrono::steady_clock::now() > deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/qvtest-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, terminated buffer.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make read-only test directories removable again.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // This runs before increment() descends into the directory, so the new mode is in force when
    // its contents are read. Symlinks are left out because chmod follows them and would change a
    // target that may lie outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0755);
  }
  chmod(root.c_str(), 0755);
  fs::remove_all(root, ec);
}

ScopedChdir::ScopedChdir(const std::string& path) {
  char buf[PATH_MAX];
  previous = getcwd(buf, sizeof buf) ? buf : "/";
  if (chdir(path.c_str()) != 0) throw std::runtime_error("chdir " + path);
}

ScopedChdir::~ScopedChdir() {
  // Carrying on would leave every later test in the wrong directory, and a destructor can't throw
  // safely.
  if (chdir(previous.c_str()) != 0) std::abort();
}

void WriteFile(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A missing file and an empty one both give "".
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool FileExists(const std::string& path) {
  struct stat st;
  // lstat doesn't follow links, so a dangling symlink exists too.
  return lstat(path.c_str(), &st) == 0;
}

std::string TestModulePath(const std::string& module) {
  return std::string(QV_TEST_MODULE_DIR) + "/" + module + ".so";
}

std::string ExamplePluginPath(const std::string& plugin) {
  return std::string(QV_PLUGIN_DIR) + "/" + plugin + ".so";
}

std::string ServerBinaryPath() { return QV_SERVER_BINARY; }

ModuleDir::ModuleDir() {
  fs::create_directory(plugins());
  // Whatever the umask: the loader refuses a world-writable plugins directory.
  chmod(plugins().c_str(), 0755);
}

wxFileName ModuleDir::ExecutablePath() const {
  return wxFileName(wxString::FromUTF8(path()), "qvServer");
}

std::string ModuleDir::AddModule(const std::string& module, const std::string& fileName,
                                 const std::string& cfg) {
  return AddFile(TestModulePath(module), fileName, cfg);
}

std::string ModuleDir::AddFile(const std::string& source, const std::string& fileName,
                               const std::string& cfg) {
  std::string target = plugins() + "/" + fileName;
  // A copy, not a link: each copy is a library of its own for the loader.
  fs::copy_file(source, target, fs::copy_options::overwrite_existing);
  chmod(target.c_str(), 0755);
  // For "a.so" this is "a.so.cfg", the PATH.cfg that probe_config_* reads.
  if (!cfg.empty()) WriteFile(target + ".cfg", cfg);
  return target;
}

std::vector<std::string> ProbeLines() {
  std::vector<std::string> out;
  char buf[4096];
  // Ends at the first index out of range; lines longer than 4095 bytes arrive truncated.
  for (size_t i = 0; probe_line(i, buf, sizeof buf); ++i) out.emplace_back(buf);
  return out;
}

void ProbeClear() { probe_clear(); }

std::vector<std::string> ProbeLinesWith(const std::string& prefix) {
  std::vector<std::string> out;
  for (auto& line : ProbeLines())
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  return out;
}

// The journal isn't consumed, so a line logged before the call matches at once; call ProbeClear
// first to wait for a new one.
bool WaitForProbe(const std::string& line, bool prefix, std::chrono::milliseconds bound) {
  return WaitUntil(
      [&] {
        for (auto& l : ProbeLines())
          if (prefix ? l.rfind(line, 0) == 0 : l == line) return true;
        return false;
      },
      bound);
}

class LogCapture::Target : public wxLog {
 public:
  std::mutex mu;
  std::vector<std::pair<wxLogLevel, std::string>> entries;

 protected:
  void DoLogTextAtLevel(wxLogLevel level, const wxString& msg) override {
    std::lock_guard<std::mutex> lock(mu);
    entries.emplace_back(level, std::string(msg.utf8_str()));
  }
  // Bypasses the base class, which would put a timestamp before the text and defeat the exact
  // comparison in Contains.
  void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) override {
    DoLogTextAtLevel(level, msg);
  }
};

LogCapture::LogCapture() : target(new Target) { previous = wxLog::SetActiveTarget(target); }

LogCapture::~LogCapture() {
  // The target must be uninstalled before it is deleted, or wxLog would keep a dangling pointer.
  // Nested captures have to end in reverse order.
  wxLog::SetActiveTarget(previous);
  delete target;
}

std::vector<std::pair<wxLogLevel, std::string>> LogCapture::Entries() {
  // Delivers messages buffered from other threads. It must come before the lock, since delivery
  // takes the same non-recursive mutex.
  wxLog::FlushActive();
  std::lock_guard<std::mutex> lock(target->mu);
  return target->entries;
}

bool LogCapture::Contains(wxLogLevel level, const std::string& text) {
  for (auto& [l, t] : Entries())
    if (l == level && t == text) return true;
  return false;
}

}  // namespace qvtest
