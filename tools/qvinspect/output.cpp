// Formatting a DirectoryReport. The table has one summary row per entry
// ("FILE VERDICT REASON") and then, per entry that has more to say, an
// indented block with the module's reply, the likely causes and warnings.
#include "tools/qvinspect/output.h"

#include <algorithm>
#include <cstdio>

namespace qvinspect {

namespace {

// Zero-padded to eight digits so ids and masks line up: 42 gives "0x0000002A", ten characters plus
// the terminator, which fits in text.
std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
  return text;
}

std::string Ms(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", ms);
  return text;
}

// The result has at least one trailing space, so columns never run together: "FILE" at width 8
// gets five spaces, and text at or over the width gets one. Width counts bytes.
std::string Pad(const std::string& text, size_t width) {
  return text.size() >= width ? text + " " : text + std::string(width - text.size() + 1, ' ');
}

// Guards each use of the reply: e.probe is tested before it is dereferenced, and both formatters
// read result, info and timing only when this is true.
bool Replied(const EntryReport& e) {
  return e.probe && e.probe->outcome == LoadProbe::Outcome::kReturned;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out += static_cast<char>(c);  // names are UTF-8 (DisplayName escapes the rest)
        }
    }
  }
  return out + "\"";
}

std::string JsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  // The parentheses are needed because + binds tighter than ?:. An empty list gives "[]".
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + JsonString(items[i]);
  return out + "]";
}

}  // namespace

std::string FormatTable(const DirectoryReport& report) {
  std::string out = "plugins directory: " + report.directory + "\n";
  // A missing or unlistable directory ends the report here, while a world-writable one only adds a
  // line, so its entries are still shown.
  if (!report.exists) return out + "does not exist: the core loads no module (and says nothing)\n";
  if (!report.openError.empty())
    return out + "cannot be listed (" + report.openError + "): the core loads no module\n";
  if (report.worldWritable) out += "world-writable: the core loads no module from it\n";
  if (report.entries.empty()) return out + "empty: the core loads no module\n";

  // Starts at 4, the length of "FILE", so the heading still lines up when every name is shorter.
  size_t width = 4;
  for (const EntryReport& e : report.entries) width = std::max(width, e.name.size());
  out += "\n" + Pad("FILE", width) + Pad("VERDICT", 8) + "REASON\n";
  for (const EntryReport& e : report.entries)
    out += Pad(e.name, width) + Pad(VerdictName(e.verdict), 8) + e.reason + "\n";

  for (const EntryReport& e : report.entries) {
    // An entry that was probed gets a block even if Load never returned; the reply lines are then
    // left out. Entry points alone do not earn a block.
    if (!e.probe && e.causes.empty() && e.warnings.empty()) continue;
    out += "\n" + e.name + "\n";
    if (Replied(e)) {
      const LoadProbe& p = *e.probe;
      const ModuleInfo& info = p.info;
      out += "  id " + Hex(info.id) + "   Load result " + std::to_string(p.result) + "   error " +
             std::to_string(info.error) + "   load time " + Ms(p.loadMs) + " ms\n";
      out += "  masks";
      for (int i = 0; i < 9; ++i) out += " " + Hex(info.masks[i]);
      out += "\n  flags startIoctlThread " + std::to_string(info.startIoctlThread) +
             "   useReadThreads " + std::to_string(info.useReadThreads) + "   acceptWrite " +
             std::to_string(info.acceptWrite) + "\n";
      // Zero posts are left out here, whereas FormatJson always writes the count for a module that
      // replied.
      if (p.posts != 0) out += "  posted " + std::to_string(p.posts) + " events from Load\n";
    }
    if (!e.entryPoints.empty()) {
      out += "  entry points:";
      for (const std::string& name : e.entryPoints) out += " " + name;
      out += "\n";
    }
    // An accepted entry shows its front status instead of its reason, which appears only in the
    // summary row.
    out += "  core: " + std::string(VerdictName(e.verdict)) +
           (e.verdict == Verdict::kAccepted ? (e.front ? ", front module" : "") : ": " + e.reason) +
           "\n";
    for (const std::string& cause : e.causes) out += "  likely cause: " + cause + "\n";
    for (const std::string& warning : e.warnings) out += "  warning: " + warning + "\n";
  }
  return out;
}

// There is no early return, so a missing directory still yields a complete object. Two keys are
// conditional, and readers must test for them: "error" appears only when openError is set, "load"
// only when the module replied.
std::string FormatJson(const DirectoryReport& report) {
  std::string out = "{\n  \"directory\": " + JsonString(report.directory) + ",\n";
  out += "  \"exists\": " + std::string(report.exists ? "true" : "false") + ",\n";
  if (!report.openError.empty()) out += "  \"error\": " + JsonString(report.openError) + ",\n";
  out += "  \"world_writable\": " + std::string(report.worldWritable ? "true" : "false") + ",\n";
  out += "  \"exit_status\": " + std::to_string(report.exitStatus) + ",\n";
  out += "  \"entries\": [";
  for (size_t i = 0; i < report.entries.size(); ++i) {
    const EntryReport& e = report.entries[i];
    // The comma goes before each object except the first, so none trails the last one, which JSON
    // forbids.
    out += i ? ",\n    {" : "\n    {";
    out += "\"name\": " + JsonString(e.name);
    out += ", \"name_is_utf8\": " + std::string(e.nameIsUtf8 ? "true" : "false");
    out += ", \"type\": " + JsonString(e.fileType);
    out += ", \"verdict\": " + JsonString(VerdictName(e.verdict));
    out += ", \"front\": " + std::string(e.front ? "true" : "false");
    out += ", \"reason\": " + JsonString(e.reason);
    out += ", \"causes\": " + JsonList(e.causes);
    out += ", \"warnings\": " + JsonList(e.warnings);
    out += ", \"entry_points\": " + JsonList(e.entryPoints);
    if (Replied(e)) {
      const LoadProbe& p = *e.probe;
      // The id and masks are quoted because JSON has no hexadecimal numbers; the other values in
      // "load" are plain numbers.
      out += ", \"load\": {\"result\": " + std::to_string(p.result) +
             ", \"error\": " + std::to_string(p.info.error) +
             ", \"id\": " + JsonString(Hex(p.info.id)) + ", \"masks\": [";
      for (int m = 0; m < 9; ++m) out += (m ? ", " : "") + JsonString(Hex(p.info.masks[m]));
      out += "], \"startIoctlThread\": " + std::to_string(p.info.startIoctlThread) +
             ", \"useReadThreads\": " + std::to_string(p.info.useReadThreads) +
             ", \"acceptWrite\": " + std::to_string(p.info.acceptWrite) +
             ", \"load_ms\": " + Ms(p.loadMs) + ", \"posts\": " + std::to_string(p.posts) + "}";
    }
    out += "}";
  }
  // With no entries the bracket closes at once, giving "entries": [].
  out += report.entries.empty() ? "]\n}\n" : "\n  ]\n}\n";
  return out;
}

}  // namespace qvinspect
