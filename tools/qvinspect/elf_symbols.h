// The symbol tables of an ELF shared library, read from the file without
// loading it, to tell why an entry point the core looks for is not found.
#pragma once

#include <string>
#include <vector>

namespace qvinspect {

struct ElfSymbol {
  std::string name;
  bool defined = false;  // has a section (not an undefined reference)
  bool dynamic = false;  // from .dynsym: what dlsym can find
  bool global = false;   // binding global or weak (not local)
  bool visible = false;  // visibility default or protected
};

struct ElfSymbols {
  bool readable = false;   // an ELF file of this machine's byte order that could be parsed
  bool hasSymtab = false;  // the full symbol table survived (the file is not stripped)
  std::vector<ElfSymbol> symbols;
};

ElfSymbols ReadElfSymbols(const std::string& path);

// Why `entry` (e.g. "Load") cannot be found by dlsym, as likely causes, each
// a sentence; empty when it is exported or nothing explains its absence.
std::vector<std::string> ExplainMissing(const ElfSymbols& symbols, const std::string& entry);

// True when `entry` is exported under its plain name.
bool Exports(const ElfSymbols& symbols, const std::string& entry);

}  // namespace qvinspect
