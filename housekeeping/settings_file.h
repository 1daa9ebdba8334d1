// Reading and replacing core.xml without trusting what is on disk.
//
// Classic TinyXML recurses once per nesting level and can leave a partly
// filled document behind a failed parse, and its LoadFile blocks on a FIFO.
// So the file is read here first: only a regular file of modest size whose
// element nesting stays shallow is handed to the parser. Writing goes to a
// temporary file beside core.xml that is renamed over it, so a crash leaves
// either the old or the new file, never a truncated one.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

class TiXmlDocument;

// Larger files, or files nested deeper, count as malformed.
constexpr size_t SETTINGS_FILE_MAX_BYTES = 64 * 1024;
constexpr int SETTINGS_FILE_MAX_DEPTH = 32;

// The text of the regular file at path, or none when it is missing, not a
// regular file (a FIFO, a directory), unreadable or larger than the bound
// (then *oversized is set, when given). Never blocks.
std::optional<std::string> ReadSettingsText(const char* path, bool* oversized = nullptr);

// The deepest element nesting TinyXML would recurse into for text, counted
// so that it is never lower than the parser's: comments, CDATA, declarations
// and quoted attribute values are skipped the way the parser skips them.
int XmlNestingDepth(std::string_view text);

// Parses text into document when it is within the bounds; false when it is
// not, or when it is not well-formed. After false the document must not be
// read. The parse reads byte by byte, as the depth scan does; a leading
// UTF-8 byte-order mark is skipped.
bool ParseSettingsText(const std::string& text, TiXmlDocument& document);

// Writes document in TinyXML's file form (what SaveFile writes) to a
// temporary file beside path, syncs it and renames it over path. When path
// is a symbolic link, its target is replaced instead, beside the target, and
// the link stays. Leaves the file exactly as it was, and returns false, when
// it exists but may not be written, is not a regular file, is larger than
// SETTINGS_FILE_MAX_BYTES, or when any step fails. An existing file keeps its
// permission bits, owner and group; a new one gets the bits SaveFile would
// give it, without write permission for others.
bool ReplaceSettingsFile(const char* path, const TiXmlDocument& document);
