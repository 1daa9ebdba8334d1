/*
 * Turns a module's printf-style call into one line of the system log. Log finds the caller's
 * entry, checks its level and takes a token through Admit, all under the mutex; only after
 * unlocking does it format the text, escape it and write it. BeginLoad and EndLoad bracket a
 * module's loading, during which loadingEntry stands in until Register files an entry under the
 * id. Lines refused by the bucket are counted in the entry and reported from Log, EndLoad or
 * Flush.
 */
#include "bus/module_log.h"

#include <wx/log.h>
#include <wx/thread.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "plugin/qvplugin.h"
#include "support/display_name.h"
#include "support/thread_log_target.h"

namespace {

// Longer lines are cut: a log line is not the place for a dump.
constexpr size_t LINE_BYTES = 1024;

std::optional<int32_t> ParseLevel(const std::string& word) {
  if (word == "error" || word == "0") return QV_LOG_ERROR;
  if (word == "warning" || word == "1") return QV_LOG_WARNING;
  if (word == "info" || word == "2") return QV_LOG_INFO;
  if (word == "debug" || word == "3") return QV_LOG_DEBUG;
  return std::nullopt;
}

// The text as one line: bytes that are not valid UTF-8, and control
// characters (a newline would forge a line of its own), as \xHH.
std::string OneLine(const char* text) {
  const std::string shown = DisplayName(text);
  std::string out;
  out.reserve(shown.size());
  // Unsigned, because the bytes of a multi-byte UTF-8 character would be negative as signed char,
  // pass the test below 0x20 and be escaped.
  for (unsigned char c : shown) {
    if (c < 0x20 || c == 0x7F) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void Write(int32_t level, const std::string& fileName, const std::string& text) {
  // Modules log from threads of their own: the line must not wait for the
  // main thread to flush it.
  std::optional<ThreadLogTarget> target;
  if (!wxThread::IsMain()) target.emplace();
  // FromUTF8 yields an empty string for invalid input, so both parts must be valid UTF-8 by now.
  const wxString line = wxString::FromUTF8("plugin " + fileName + ": " + text);
  switch (level) {
    case QV_LOG_ERROR:
      wxLogError("%s", line);
      break;
    case QV_LOG_WARNING:
      wxLogWarning("%s", line);
      break;
    case QV_LOG_INFO:
      wxLogMessage("%s", line);
      break;
    default:
      wxLogGeneric(wxLOG_Debug, "%s", line);
      break;
  }
}

void ReportLost(const std::string& fileName, uint64_t lost) {
  Write(QV_LOG_WARNING, fileName,
        std::to_string(lost) + " log lines suppressed (more than " +
            std::to_string(ModuleLog::RATE) + " a second)");
}

}  // namespace

// Items are read left to right, and an exact name beats "*" in either order:
// "camera.so:debug,*:error" gives camera.so debug and other files error. Among equals the last one
// wins. An item without a colon or with an unknown level is skipped, leaving the level found so
// far.
int32_t ModuleLog::LevelFor(const char* levels, const std::string& fileName) {
  int32_t level = QV_LOG_INFO;
  bool exact = false;
  if (levels == nullptr) return level;
  const std::string all(levels);
  size_t at = 0;
  while (at <= all.size()) {
    size_t end = all.find(',', at);
    if (end == std::string::npos) end = all.size();
    const std::string item = all.substr(at, end - at);
    at = end + 1;
    // The last colon separates the level, so a file name may itself contain colons.
    const size_t colon = item.rfind(':');
    if (colon == std::string::npos) continue;
    const std::string name = item.substr(0, colon);
    const std::optional<int32_t> parsed = ParseLevel(item.substr(colon + 1));
    if (!parsed) continue;
    if (name == fileName) {
      level = *parsed;
      exact = true;
    } else if (name == "*" && !exact) {
      level = *parsed;
    }
  }
  return level;
}

void ModuleLog::Reset(const char* levelsText) {
  MutexLock lock(&mutex);
  levels = levelsText != nullptr ? levelsText : "";
  modules.clear();
  loading = false;
}

void ModuleLog::BeginLoad(const std::string& fileName) {
  MutexLock lock(&mutex);
  loading = true;
  loadingEntry = Entry{};
  loadingEntry.fileName = fileName;
  loadingEntry.level = LevelFor(levels.c_str(), fileName);
}

void ModuleLog::EndLoad() {
  uint64_t lost = 0;
  std::string fileName;
  {
    MutexLock lock(&mutex);
    loading = false;
    lost = loadingEntry.suppressed;
    fileName = loadingEntry.fileName;
  }
  // Non-zero when losses were not handed over by Register or already reported by a later line of
  // the Load.
  if (lost != 0) ReportLost(fileName, lost);
}

void ModuleLog::Register(uint32_t id, const std::string& fileName) {
  MutexLock lock(&mutex);
  Entry entry;
  if (loading && loadingEntry.fileName == fileName) {
    entry = loadingEntry;  // its Load's lines count against the same bucket
    // The count has moved to the module's own entry; left here, EndLoad would report it a second
    // time.
    loadingEntry.suppressed = 0;
  } else {
    entry.fileName = fileName;
    entry.level = LevelFor(levels.c_str(), fileName);
  }
  modules[id] = entry;
}

void ModuleLog::Flush() {
  std::vector<std::pair<std::string, uint64_t>> lost;
  {
    MutexLock lock(&mutex);
    for (auto& [id, entry] : modules) {
      if (entry.suppressed == 0) continue;
      lost.emplace_back(entry.fileName, entry.suppressed);
      entry.suppressed = 0;
    }
  }
  for (const auto& [fileName, count] : lost) ReportLost(fileName, count);
}

// Tokens accrue by elapsed time: an empty bucket gains 0.05 * 20 = 1 token in 50 ms. A refused
// call still moves `refilled`, but its fraction stays in `tokens`, so frequent calls lose no
// credit. `lost` is set only on success.
bool ModuleLog::Admit(Entry& entry, Clock::time_point now, uint64_t& lost) {
  const double seconds = std::chrono::duration<double>(now - entry.refilled).count();
  entry.refilled = now;
  entry.tokens = std::min<double>(BURST, entry.tokens + seconds * RATE);
  if (entry.tokens < 1) {
    ++entry.suppressed;
    return false;
  }
  entry.tokens -= 1;
  lost = entry.suppressed;
  entry.suppressed = 0;
  return true;
}

void ModuleLog::Log(uint32_t id, int32_t level, const char* format, va_list args) {
  std::string fileName;
  uint64_t lost = 0;
  {
    MutexLock lock(&mutex);
    auto found = modules.find(id);
    Entry* entry = found != modules.end() ? &found->second : loading ? &loadingEntry : nullptr;
    if (entry == nullptr) {
      // An id that no loaded module has: shown as such, without a bucket.
      char unknown[40];
      std::snprintf(unknown, sizeof unknown, "with ID 0x%08lX", static_cast<unsigned long>(id));
      fileName = unknown;
      if (level > QV_LOG_INFO) return;
    } else {
      // Tested before Admit, so a line filtered by level costs no token and is not counted as
      // suppressed.
      if (level > entry->level) return;
      if (!Admit(*entry, Clock::now(), lost)) return;
      // Copied because the entry may be changed or erased once the lock is released.
      fileName = entry->fileName;
    }
  }
  char text[LINE_BYTES];
  if (format == nullptr) format = "(null)";
  std::vsnprintf(text, sizeof text, format, args);
  if (lost != 0) ReportLost(fileName, lost);
  // A negative level would otherwise fall to Write's default case and come out as debug.
  const int32_t shown = level < QV_LOG_ERROR ? QV_LOG_ERROR : level;
  Write(shown, fileName, OneLine(text));
}
