// What the symbol tables of a library say about the entry points the core
// looks up by name, read from the file without loading it, to tell why one
// is not found.
//
// The file may be anything named "*.so", so the work is bounded by the file
// and by fixed caps, never by what its tables claim: only the first dynamic
// and the first full symbol table are read, each at most MAX_TABLE_BYTES;
// only names of at most MAX_NAME_LENGTH bytes are looked at, each once per
// symbol; and only the symbols that carry an entry point's name are kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qvinspect {

constexpr uint64_t MAX_TABLE_BYTES = uint64_t{64} << 20;
constexpr size_t MAX_NAME_LENGTH = 1024;

// A defined symbol whose name is, or means, an entry point's.
struct EntrySymbol {
  enum class Kind {
    PLAIN,       // exactly the entry point's name
    OTHER_CASE,  // the name in another case ("load")
    MANGLED,     // a C++ name whose unqualified name is the entry point's
  };
  Kind kind = Kind::PLAIN;
  int entry = 0;           // entry code of the name it carries
  std::string name;        // as in the file (raw bytes)
  std::string shown;       // MANGLED: demangled, or the qualified name when too costly to demangle
  bool exported = false;   // what dlsym finds: dynamic, defined, global or weak, not hidden
  bool qualified = false;  // MANGLED: inside a namespace or class
};

struct ElfSymbols {
  bool readable = false;      // the dynamic symbol table was read
  bool hasSymtab = false;     // the full symbol table was read (the file is not stripped)
  std::string problem;        // why the dynamic symbol table could not be read
  std::string symtabProblem;  // why the full symbol table could not be read, when it is there
  std::vector<EntrySymbol> symbols;
  size_t more = 0;  // symbols that carry entry-point names beyond those kept
};

// Reads the file at `path`, which is opened without blocking and only when
// it is a regular file (plugin_open.h).
ElfSymbols ReadElfSymbols(const std::string& path);

// Why the entry point `entry` (e.g. "Load") cannot be found by dlsym, as
// likely causes, each a sentence; empty when it is exported or nothing in
// the tables explains its absence.
std::vector<std::string> ExplainMissing(const ElfSymbols& symbols, const std::string& entry);

}  // namespace qvinspect
