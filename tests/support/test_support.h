// Helpers shared by the tests: waiting for conditions, temporary
// directories, executable directories with chosen modules, the probe journal
// and a capture of the framework's log.
#pragma once

#include <wx/filename.h>
#include <wx/log.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qvtest {

// Concatenates parts (gcc 12 warns falsely on chains of string operator+).
std::string Join(std::initializer_list<std::string> parts);

// True when CI=true is set: a test that cannot set up what it needs (a
// private mount namespace, root) fails instead of skipping, so that a CI run
// never counts as passed what did not run.
bool SkipsAreFailures();

// Polls pred until it holds or the bound passes; true when it held. Bounds
// are generous: they only keep a broken build from hanging.
bool WaitUntil(const std::function<bool()>& pred,
               std::chrono::milliseconds bound = std::chrono::seconds(20));

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return root; }
  std::string operator/(const std::string& name) const { return root + "/" + name; }

 private:
  std::string root;
};

void WriteFile(const std::string& path, const std::string& contents);
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);

// Makes path the working directory for the object's life (the core keeps
// core.xml in its working directory).
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& path);
  ~ScopedChdir();
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;

 private:
  std::string previous;
};

// Where the build put the test modules, the examples and the qvServer binary.
std::string TestModulePath(const std::string& module);     // e.g. "basic_module"
std::string ExamplePluginPath(const std::string& plugin);  // e.g. "monitor"
std::string ServerBinaryPath();

// A directory that plays the executable's directory: it has a plugins/
// directory into which tests copy built modules under chosen names, each
// with an optional configuration (the module's PATH.cfg).
class ModuleDir {
 public:
  ModuleDir();
  const std::string& path() const { return dir.path(); }
  std::string plugins() const { return dir.path() + "/plugins"; }
  // The wxFileName the Core is constructed with: <dir>/qvServer.
  wxFileName ExecutablePath() const;
  // Copies the built test module into plugins/<fileName>, with cfg as its
  // configuration when not empty. Returns the full path.
  std::string AddModule(const std::string& module, const std::string& fileName,
                        const std::string& cfg = "");
  // The same for an already built shared object at `source`.
  std::string AddFile(const std::string& source, const std::string& fileName,
                      const std::string& cfg = "");

 private:
  TempDir dir;
};

// The probe journal (tests/support/probe.h).
std::vector<std::string> ProbeLines();
void ProbeClear();
// Lines of the journal that start with prefix.
std::vector<std::string> ProbeLinesWith(const std::string& prefix);
// Waits until a journal line equals `line` (or, with prefix, starts with it).
bool WaitForProbe(const std::string& line, bool prefix = false,
                  std::chrono::milliseconds bound = std::chrono::seconds(20));

// Captures what the framework logs while it exists, with the level.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::pair<wxLogLevel, std::string>> Entries();
  bool Contains(wxLogLevel level, const std::string& text);

 private:
  class Target;
  Target* target;
  wxLog* previous;
};

}  // namespace qvtest
