// core.xml on disk: found once, read without trusting it, replaced whole.
//
// A start resolves the name's chain of symbolic links once and keeps the
// directory that holds its end open; the file is read from there and its
// replacement written and renamed there, so what is replaced is the file
// that was read, even when a link in the chain is swapped meanwhile. Just
// before the rename the name must still lead to that same file (or still to
// none); otherwise the file is left as it is. TinyXML's LoadFile would block
// on a FIFO, so the file is opened only when it is a regular file, and never
// blocks. Writing goes to a temporary file beside the file that is renamed
// over it, so a crash leaves either the old or the new file, never a
// truncated one. Parsing the text is housekeeping/settings_parse.h's job.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>

class TiXmlDocument;

// Larger files count as malformed; they are neither read nor replaced.
constexpr size_t SETTINGS_FILE_MAX_BYTES = 64 * 1024;

class FoundSettingsFile {
 public:
  // Follows path's symbolic links to their end, which need not exist yet (a
  // link into a state directory before the first start), and opens the file
  // there when it is a regular file. Whatever cannot be resolved (a loop, an
  // unreadable link or directory, a link to a directory) is neither read nor
  // replaced.
  explicit FoundSettingsFile(const char* path);
  ~FoundSettingsFile();
  FoundSettingsFile(const FoundSettingsFile&) = delete;
  FoundSettingsFile& operator=(const FoundSettingsFile&) = delete;

  // The text of the file found, or none when there was none, it is not a
  // regular file (a FIFO, a directory, a device), cannot be read or is
  // larger than SETTINGS_FILE_MAX_BYTES (then *oversized is set, when given).
  std::optional<std::string> ReadText(bool* oversized = nullptr) const;

  // Writes document in TinyXML's file form (what SaveFile writes) to a
  // temporary file beside the file found, syncs it and renames it over that
  // file, or creates the file where there was none. Leaves everything as it
  // was, and returns false, when the file found may not be written, is not a
  // regular file or is larger than SETTINGS_FILE_MAX_BYTES, when its name
  // no longer leads to it (or a file appeared where there was none), or when
  // any step fails. An existing file keeps its permission bits, owner and
  // group; a new one gets the bits SaveFile would give it, without write
  // permission for others.
  bool Replace(const TiXmlDocument& document);

 private:
  // False when the name's end could not be resolved to a directory and a
  // name in it.
  bool Resolved() const { return directory >= 0; }
  // Whether name in directory still leads to what was found.
  bool StillFound() const;

  int directory = -1;                // holds the end of the link chain (O_PATH)
  std::string name;                  // the end's name in directory
  int file = -1;                     // the regular file found, open for reading
  std::optional<struct stat> found;  // what name held; none when it was free
};
