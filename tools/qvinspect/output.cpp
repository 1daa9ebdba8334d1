// Formatting a DirectoryReport. The table has one summary row per entry
// ("FILE VERDICT REASON") and then, per entry that has more to say, an
// indented block with the module's reply, the likely causes and warnings.
//
// Every text may hold what a file or a module put there (a file name, the
// dynamic loader's words about a symbol, a mangled name), so nothing reaches
// the output as it is: bytes that are not UTF-8 become \xHH, the core's form
// for names, and so do control characters in the table; JSON escapes them as
// \u00HH. The output is therefore always UTF-8, and never a terminal command.
#include "tools/qvinspect/output.h"

#include <algorithm>
#include <cstdio>

#include "support/display_name.h"

namespace qvinspect {

namespace {

// Fixed notation with three decimals, so 12.3456 gives 12.346. FormatJson writes this text without
// quotes, as a JSON number, so no unit or grouping may be added here.
std::string Ms(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", ms);
  return text;
}

// True for the C1 control character whose UTF-8 form starts at text[i].
bool C1At(const std::string& text, size_t i) {
  // U+0080 to U+009F are encoded as C2 80 to C2 9F, while C2 A0 and up are printable and must
  // pass. The length is tested before the second byte is read, and the casts are needed because a
  // signed char would never equal 0xC2.
  return static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
         static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(text[i + 1]) <= 0x9F;
}

// The parameter must be unsigned: as a negative char, each byte of a multi-byte UTF-8 character
// would count as below 0x20 and be escaped.
bool C0(unsigned char c) { return c < 0x20 || c == 0x7F; }

// At least one space follows the text, even when it fills or exceeds the width, so columns never
// run together: "ab" at width 4 gets three spaces, "abcdef" gets one. Width counts bytes.
std::string Pad(const std::string& text, size_t width) {
  return text.size() >= width ? text + " " : text + std::string(width - text.size() + 1, ' ');
}

// Guards every read of result, info, loadMs and posts in both formatters; with any other outcome
// those fields hold no reply from Load.
bool Replied(const EntryReport& e) {
  return e.probe && e.probe->outcome == LoadProbe::Outcome::RETURNED;
}

// DisplayName runs first, so the loop sees valid UTF-8 only. The backslash of a \xHH it wrote is
// then doubled like any other, and a JSON parser gives back the \xHH text.
std::string JsonString(const std::string& raw) {
  const std::string text = DisplayName(raw);
  std::string out = "\"";
  char escaped[8];
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (C0(c) || C1At(text, i)) {
      const unsigned code = C0(c) ? c : static_cast<unsigned char>(text[++i]);
      std::snprintf(escaped, sizeof escaped, "\\u%04x", code);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string JsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    out += JsonString(items[i]);
  }
  return out + "]";
}

const char* Bool(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string Printable(const std::string& raw) {
  // Unlike JsonString, this leaves backslashes single and also escapes newlines and tabs, so a
  // name or reason cannot break out of its table row.
  const std::string text = DisplayName(raw);
  std::string out;
  out.reserve(text.size());
  // Exactly \xHH and the terminating null.
  char escaped[5];
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (C0(c) || C1At(text, i)) {
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
      // A C1 character takes two bytes and both are escaped, so C2 9B comes out as \xc2\x9b.
      if (!C0(c)) {
        std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(text[++i]));
        out += escaped;
      }
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string FormatTable(const DirectoryReport& report) {
  std::string out = "plugins directory: " + Printable(report.directory) + "\n";
  if (!report.file.empty()) out += "file: " + Printable(report.file) + "\n";
  // The early returns go from the broadest obstacle to the narrowest: a missing directory, one
  // that cannot be listed, then one without entries. Each ends the report, as nothing after it
  // would apply.
  if (!report.exists) return out + "does not exist: the core loads no module (and says nothing)\n";
  if (!report.openError.empty())
    return out + "cannot be listed (" + report.openError + "): the core loads no module\n";
  if (report.probeUser) {
    out += "probe runs as " + Printable(report.probeUser->name) + " (uid " +
           std::to_string(report.probeUser->uid) +
           "), not as root: qvinspect --keep-root probes as root\n";
  }
  if (report.worldWritable) out += "world-writable: the core loads no module from it\n";
  if (report.entries.empty()) {
    // When a single file was asked for, an empty list means that file was not found in the
    // listing, not that the directory is empty.
    if (!report.file.empty()) return out + "not listed in the directory: the core loads nothing\n";
    return out + "empty: the core loads no module\n";
  }

  std::vector<std::string> names;
  // Starts at the length of the FILE heading. Widths are taken from the escaped names, since
  // escaping lengthens them: a newline byte grows from one to four. The names stay index for index
  // with the entries, for both loops below.
  size_t width = 4;
  for (const EntryReport& e : report.entries) {
    names.push_back(Printable(e.name));
    width = std::max(width, names.back().size());
  }
  out += "\n" + Pad("FILE", width) + Pad("VERDICT", 8) + "REASON\n";
  for (size_t i = 0; i < report.entries.size(); ++i) {
    const EntryReport& e = report.entries[i];
    out += Pad(names[i], width) + Pad(VerdictName(e.verdict), 8) + Printable(e.reason) + "\n";
  }

  for (size_t i = 0; i < report.entries.size(); ++i) {
    const EntryReport& e = report.entries[i];
    // The summary row is enough for an entry without probe, causes, warnings or notes. A probe of
    // any outcome opens a block, even if Load never returned.
    if (!e.probe && e.causes.empty() && e.warnings.empty() && e.notes.empty()) continue;
    out += "\n" + names[i] + "\n";
    if (Replied(e)) {
      const LoadProbe& p = *e.probe;
      const ModuleInfo& info = p.info;
      out += "  id " + Hex(info.id) + "   Load result " + std::to_string(p.result) + "   error " +
             std::to_string(info.error) + "   load time " + Ms(p.loadMs) + " ms\n";
      out += "  masks";
      // FormatJson writes the same nine masks; the two loops must change together.
      for (int m = 0; m < 9; ++m) {
        out += ' ';
        out += Hex(info.masks[m]);
      }
      out += "\n  flags startIoctlThread " + std::to_string(info.startIoctlThread) +
             "   useReadThreads " + std::to_string(info.useReadThreads) + "   acceptWrite " +
             std::to_string(info.acceptWrite) + "\n";
      if (p.posts != 0) out += "  posted " + std::to_string(p.posts) + " events from Load\n";
    }
    if (e.described) {
      out += "  description\n";
      for (int f = 0; f < DESCRIPTION_FIELDS; ++f) {
        // Absent fields are left out here, while FormatJson writes them as null.
        if (!e.description[f]) continue;
        out += "    " + Pad(DESCRIPTION_FIELD_NAMES[f], 7) + Printable(*e.description[f]) + "\n";
      }
    }
    if (!e.entryPoints.empty()) {
      out += "  entry points:";
      for (const std::string& name : e.entryPoints) {
        out += ' ';
        out += name;
      }
      out += "\n";
    }
    out += "  core: ";
    out += VerdictName(e.verdict);
    // The front role is shown only for an accepted entry; the JSON gives the flag whatever the
    // verdict.
    if (e.verdict != Verdict::ACCEPTED) {
      out += ": " + Printable(e.reason);
    } else if (e.front) {
      out += ", front module";
    }
    out += "\n";
    for (const std::string& cause : e.causes) out += "  likely cause: " + Printable(cause) + "\n";
    for (const std::string& warning : e.warnings) out += "  warning: " + Printable(warning) + "\n";
    for (const std::string& note : e.notes) out += "  note: " + Printable(note) + "\n";
  }
  return out;
}

// There are no early returns here: a missing or unreadable directory still yields a complete
// object. Each member before "entries" ends with its own comma, so the optional "file" and "error"
// can drop out without leaving a stray one; "entries" must stay last.
std::string FormatJson(const DirectoryReport& report) {
  std::string out = "{\n  \"directory\": " + JsonString(report.directory) + ",\n";
  if (!report.file.empty()) out += "  \"file\": " + JsonString(report.file) + ",\n";
  // Bool returns a plain char pointer, which cannot be added to a string literal, hence the
  // std::string around it.
  out += "  \"exists\": " + std::string(Bool(report.exists)) + ",\n";
  if (!report.openError.empty()) out += "  \"error\": " + JsonString(report.openError) + ",\n";
  out += "  \"world_writable\": " + std::string(Bool(report.worldWritable)) + ",\n";
  out += "  \"probe_user\": " +
         (report.probeUser ? JsonString(report.probeUser->name) : std::string("null")) + ",\n";
  // The same value main returns to the shell.
  out += "  \"exit_status\": " + std::to_string(report.exitStatus) + ",\n";
  out += "  \"entries\": [";
  for (size_t i = 0; i < report.entries.size(); ++i) {
    const EntryReport& e = report.entries[i];
    out += i ? ",\n    {" : "\n    {";
    out += "\"name\": " + JsonString(e.name);
    out += ", \"name_is_utf8\": " + std::string(Bool(e.nameIsUtf8));
    out += ", \"type\": " + JsonString(e.fileType);
    out += ", \"verdict\": " + JsonString(VerdictName(e.verdict));
    out += ", \"front\": " + std::string(Bool(e.front));
    out += ", \"reason\": " + JsonString(e.reason);
    out += ", \"causes\": " + JsonList(e.causes);
    out += ", \"warnings\": " + JsonList(e.warnings);
    out += ", \"notes\": " + JsonList(e.notes);
    out += ", \"entry_points\": " + JsonList(e.entryPoints);
    out += ", \"description\": ";
    if (e.described) {
      out += "{";
      for (int f = 0; f < DESCRIPTION_FIELDS; ++f) {
        if (f != 0) out += ", ";
        out += JsonString(DESCRIPTION_FIELD_NAMES[f]) + ": " +
               (e.description[f] ? JsonString(*e.description[f]) : std::string("null"));
      }
      out += "}";
    } else {
      out += "null";
    }
    // The "load" key is missing, not null, when Load gave no reply, so readers must test for it.
    if (Replied(e)) {
      const LoadProbe& p = *e.probe;
      // The id and masks are quoted because JSON has no hexadecimal numbers.
      out += ", \"load\": {\"result\": " + std::to_string(p.result) +
             ", \"error\": " + std::to_string(p.info.error) +
             ", \"id\": " + JsonString(Hex(p.info.id)) + ", \"masks\": [";
      for (int m = 0; m < 9; ++m) {
        if (m != 0) out += ", ";
        out += JsonString(Hex(p.info.masks[m]));
      }
      out += "], \"startIoctlThread\": " + std::to_string(p.info.startIoctlThread) +
             ", \"useReadThreads\": " + std::to_string(p.info.useReadThreads) +
             ", \"acceptWrite\": " + std::to_string(p.info.acceptWrite) +
             ", \"load_ms\": " + Ms(p.loadMs) + ", \"posts\": " + std::to_string(p.posts) + "}";
    }
    out += "}";
  }
  // With no entries the bracket closes at once, giving "entries": []; otherwise it goes on a line
  // of its own after the last entry.
  out += report.entries.empty() ? "]\n}\n" : "\n  ]\n}\n";
  return out;
}

}  // namespace qvinspect
