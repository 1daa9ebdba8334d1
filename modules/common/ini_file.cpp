/*
 * Reads an INI file into a flat list of entries with line numbers, and converts the text of values
 * into numbers, sizes and booleans. During a parse, inih pulls lines through ReadLine and hands
 * each key to Handle; both work on one Parse, which collects problems instead of stopping at them.
 * ReadIniFile then decides which problem to report. The typed readers write their result only on
 * success.
 */
#include "modules/common/ini_file.h"

#include <ini.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

namespace qvm {
namespace {

// The state of one parse. inih hands each line to the handler right after
// the reader has read it, so the reader's count is the handler's line.
struct Parse {
  FILE* in = nullptr;
  int line = 0;
  int tooLongLine = 0;  // first line longer than inih's line buffer
  IniFile* file = nullptr;
  std::string error;
  std::string lastSection;
  std::map<std::string, int> sectionLines;                  // first line of each section
  std::map<std::pair<std::string, std::string>, int> keys;  // first line of each key
};

char* ReadLine(char* buffer, int size, void* stream) {
  Parse* parse = static_cast<Parse*>(stream);
  char* got = std::fgets(buffer, size, parse->in);
  if (got == nullptr) return nullptr;
  ++parse->line;
  size_t n = std::strlen(buffer);
  // The last line of a file may lack a newline too; end of file tells it apart from a line that
  // did not fit.
  if (n > 0 && buffer[n - 1] != '\n' && !std::feof(parse->in)) {
    // Longer than the buffer: the rest would be parsed as a line of its own.
    if (parse->tooLongLine == 0) parse->tooLongLine = parse->line;
    int c;
    while ((c = std::fgetc(parse->in)) != EOF && c != '\n') {
    }
    // inih gets an empty line in its place, which it skips, so parsing continues and the line
    // count stays in step with the file.
    buffer[0] = '\0';
  }
  return got;
}

// Returns 1 even for a duplicate, because inih takes 0 as a bad line and its number would then be
// reported as a syntax error. The duplicate is kept in the Parse's error text instead.
int Handle(void* user, const char* section, const char* key, const char* value) {
  Parse* parse = static_cast<Parse*>(user);
  // The first duplicate is the one reported; later entries are no longer stored.
  if (!parse->error.empty()) return 1;
  std::string name = section;
  if (name != parse->lastSection) {
    auto seen = parse->sectionLines.find(name);
    if (seen != parse->sectionLines.end()) {
      parse->error = std::to_string(parse->line) + ": section [" + name +
                     "] given a second time (first at line " + std::to_string(seen->second) + ")";
      return 1;
    }
    parse->sectionLines.emplace(name, parse->line);
    parse->lastSection = name;
  }
  // emplace leaves an existing element alone, so after a failed insert the iterator still gives
  // the line where the key first appeared.
  auto inserted = parse->keys.emplace(std::make_pair(name, std::string(key)), parse->line);
  if (!inserted.second) {
    parse->error = std::to_string(parse->line) + ": key '" + key + "' given a second time" +
                   (name.empty() ? "" : " in [" + name + "]") + " (first at line " +
                   std::to_string(inserted.first->second) + ")";
    return 1;
  }
  parse->file->entries.push_back(IniEntry{name, key, value, parse->line});
  return 1;
}

}  // namespace

// The entries are cleared first, but a failed read can leave those parsed before the problem, so
// use them only after true.
bool ReadIniFile(const std::string& path, IniFile* file, std::string* error) {
  file->path = path;
  file->entries.clear();
  std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(path.c_str(), "re"), std::fclose);
  if (!in) {
    *error = path + ": cannot be read: " + std::strerror(errno);
    return false;
  }
  Parse parse;
  parse.in = in.get();
  parse.file = file;
  parse.lastSection = "\x01";  // no section yet: the first entry records its own
  int result = ini_parse_stream(ReadLine, &parse, Handle, &parse);
  // fgets returns null both at end of file and on a read error. This is checked first, since a
  // file cut short by an error could otherwise pass as complete.
  if (std::ferror(in.get())) {
    *error = path + ": cannot be read: " + std::strerror(errno);
    return false;
  }
  if (parse.tooLongLine != 0 && (result <= 0 || parse.tooLongLine < result)) {
    *error =
        path + ":" + std::to_string(parse.tooLongLine) + ": line too long (at most 199 characters)";
    return false;
  }
  if (result > 0) {
    *error = path + ":" + std::to_string(result) + ": neither a [section] nor a key = value line";
    return false;
  }
  if (result < 0) {
    *error = path + ": cannot be parsed (out of memory)";
    return false;
  }
  if (!parse.error.empty()) {
    *error = path + ":" + parse.error;
    return false;
  }
  return true;
}

std::string Where(const IniFile& file, const IniEntry& entry) {
  return file.path + ":" + std::to_string(entry.line) + ": key '" + entry.key + "': ";
}

bool ParseUnsigned(const std::string& text, uint64_t min, uint64_t max, uint64_t* out,
                   std::string* why) {
  uint64_t value = 0;
  bool digits = !text.empty();
  bool tooLarge = false;
  for (char c : text) {
    if (c < '0' || c > '9') {
      digits = false;
      break;
    }
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying whether value * 10 + digit would pass UINT64_MAX:
    // 1844674407370955161 may still take a 5 but not a 6. The loop goes on, so a later letter
    // still makes the text "not a whole number".
    if (value > (UINT64_MAX - digit) / 10) tooLarge = true;
    value = value * 10 + digit;
  }
  if (!digits) {
    *why = "'" + text + "' is not a whole number";
    return false;
  }
  if (tooLarge || value < min || value > max) {
    *why = "'" + text + "' is outside " + std::to_string(min) + " to " + std::to_string(max);
    return false;
  }
  *out = value;
  return true;
}

bool ParseBytes(const std::string& text, uint64_t* out, std::string* why) {
  std::string digits = text;
  int shift = 0;
  if (!digits.empty()) {
    switch (digits.back()) {
      case 'k':
      case 'K':
        shift = 10;
        break;
      case 'm':
      case 'M':
        shift = 20;
        break;
      case 'g':
      case 'G':
        shift = 30;
        break;
      case 't':
      case 'T':
        shift = 40;
        break;
      default:
        break;
    }
    if (shift != 0) digits.pop_back();
  }
  uint64_t value = 0;
  // Limiting the number to UINT64_MAX >> shift keeps the shift below from losing bits. "500G"
  // becomes 500 << 30 = 536870912000; a lone "G" leaves no digits and fails. The message is
  // replaced so that it quotes the text with its suffix.
  if (!ParseUnsigned(digits, 0, UINT64_MAX >> shift, &value, why) || digits.empty()) {
    *why = "'" + text + "' is not a size (bytes, or a number with K, M, G or T)";
    return false;
  }
  *out = value << shift;
  return true;
}

bool ParseBool(const std::string& text, bool* out, std::string* why) {
  std::string v;
  // Lowers ASCII letters only, independent of the locale, so "Yes" and "ON" match.
  for (char c : text) v += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (v == "yes" || v == "true" || v == "on" || v == "1") {
    *out = true;
    return true;
  }
  if (v == "no" || v == "false" || v == "off" || v == "0") {
    *out = false;
    return true;
  }
  *why = "'" + text + "' is neither yes nor no";
  return false;
}

std::string FormatBytes(uint64_t bytes) {
  static const char* const UNITS[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  // 1536 becomes 1.5 KiB; TiB is the last unit, so larger values just grow in front of it.
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  if (unit == 0)
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  else
    std::snprintf(text, sizeof text, "%.1f %s", value, UNITS[unit]);
  return text;
}

}  // namespace qvm
