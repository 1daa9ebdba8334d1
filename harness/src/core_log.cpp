/*
 * Routes wxWidgets log messages into a mutex-guarded list of lines and echoes each one to standard
 * error. Both wxLog hooks of the target forward to Add, which sorts the level into one of three
 * words for the echo and stores only the text. The readers flush before they lock: the flush can
 * itself end in Add, which takes the same mutex.
 */
#include "harness/src/core_log.h"

#include <cstdio>

namespace qvh {

class CoreLog::Target : public wxLog {
 public:
  explicit Target(CoreLog& owner) : owner(owner) {}

 protected:
  void DoLogTextAtLevel(wxLogLevel level, const wxString& text) override { owner.Add(level, text); }
  void DoLogRecord(wxLogLevel level, const wxString& text, const wxLogRecordInfo&) override {
    owner.Add(level, text);
  }

 private:
  CoreLog& owner;
};

void CoreLog::Install() {
  target = new Target(*this);
  previous = wxLog::SetActiveTarget(target);
}

void CoreLog::Uninstall() {
  if (target == nullptr) return;
  // Flushed while this target is still active, so messages buffered from other threads land in the
  // list, not in the previous target.
  wxLog::FlushActive();
  wxLog::SetActiveTarget(previous);
  delete target;
  target = nullptr;
}

void CoreLog::Add(wxLogLevel level, const wxString& text) {
  const char* kind = level <= wxLOG_Error ? "error" : level == wxLOG_Warning ? "warning" : "info";
  std::string line(text.utf8_str());
  std::fprintf(stderr, "qvharness: core %s: %s\n", kind, line.c_str());
  MutexLock lock(&mutex);
  lines.push_back(std::move(line));
}

void CoreLog::AddOwn(const std::string& text) {
  std::fprintf(stderr, "qvharness: %s\n", text.c_str());
  MutexLock lock(&mutex);
  lines.push_back(text);
}

size_t CoreLog::Count() {
  wxLog::FlushActive();
  MutexLock lock(&mutex);
  return lines.size();
}

const char* CoreLog::Line(size_t i) {
  wxLog::FlushActive();
  MutexLock lock(&mutex);
  return i < lines.size() ? lines[i].c_str() : nullptr;
}

void CoreLog::Clear() {
  wxLog::FlushActive();
  MutexLock lock(&mutex);
  lines.clear();
}

}  // namespace qvh
