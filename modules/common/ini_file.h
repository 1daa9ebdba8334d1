// The modules' configuration files: INI text read with inih (Debian's
// libinih), kept with the line of every entry so that each error can name
// the file, the line and the key. Values are checked by the typed readers
// below, which describe what was wrong in words an operator can act on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvm {

struct IniEntry {
  std::string section;  // "" for keys before the first [section]
  std::string key;
  std::string value;
  int line = 0;
};

struct IniFile {
  std::string path;
  std::vector<IniEntry> entries;  // in file order
};

// Reads and parses `path`. On failure returns false with `error` set to
// "PATH: reason" or "PATH:LINE: reason" (cannot be read, a line that is
// neither a [section] nor key = value, a line too long, a key given twice
// in a section, a section given twice).
bool ReadIniFile(const std::string& path, IniFile* file, std::string* error);

// "PATH:LINE: key 'KEY': " - the start of a message about an entry.
std::string Where(const IniFile& file, const IniEntry& entry);

// Typed values. Each returns false and writes the reason (without the
// location) when the value does not fit.
bool ParseUnsigned(const std::string& text, uint64_t min, uint64_t max, uint64_t* out,
                   std::string* why);
// A byte count: digits with an optional K, M, G or T (powers of 1024), as
// in "500G"; "0" too.
bool ParseBytes(const std::string& text, uint64_t* out, std::string* why);
// yes/no, true/false, on/off, 1/0.
bool ParseBool(const std::string& text, bool* out, std::string* why);

// "1.5 GiB", "300 KiB", "12 B": for log lines.
std::string FormatBytes(uint64_t bytes);

}  // namespace qvm
