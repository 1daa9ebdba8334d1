// Reading .dynsym and .symtab from the file with pread: every range is
// checked against the file's size before it is read, and what is read is
// bounded by the caps in elf_symbols.h, so a hostile file costs at most a few
// hundred MiB and a fraction of a second whatever its tables claim.
#include "tools/qvinspect/elf_symbols.h"

#include <cxxabi.h>
#include <elf.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "core/plugin_open.h"
#include "core/plugin_rules.h"
#include "plugin/entry_names.h"

namespace qvinspect {

namespace {

// Symbols kept per file; a real library has at most a few per entry point.
constexpr size_t MAX_KEPT = 32;
// Bytes of mangled names parsed per file: far above any real library's.
constexpr uint64_t MAX_MANGLED_BYTES = uint64_t{64} << 20;
// Names demangled for display: short ones with few back-references only, as
// each back-reference can double what the demangler writes.
constexpr size_t MAX_DEMANGLED_LENGTH = 256;
constexpr int MAX_DEMANGLED_REFERENCES = 8;

const char* EntryName(int code) { return ENTRY_POINT_NAMES[code]; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }

std::string Mib(uint64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB"; }

bool ReadAt(int fd, uint64_t offset, void* buffer, size_t size) {
  auto* to = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t n = pread(fd, to, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    to += n;
    offset += static_cast<uint64_t>(n);
    size -= static_cast<size_t>(n);
  }
  return true;
}

// ---- Mangled names ------------------------------------------------------
//
// Just enough of the Itanium C++ ABI's grammar to name the entity that a
// mangled function name stands for: its unqualified name and the scopes
// around it. Linear in the name's length; anything it does not know gives
// up (the name is then not taken for an entry point).
class Mangled {
 public:
  explicit Mangled(std::string_view text) : s(text) {}

  bool Parse(std::string* unqualified, std::string* qualified) {
    if (!Eat('_') || !Eat('Z')) return false;
    if (Peek() == 'T' || Peek() == 'G') return false;  // vtables, thunks, guard variables
    bool ok;
    if (Peek() == 'N') {
      ok = Nested();
    } else {
      if (Peek() == 'S' && Peek(1) == 't') {
        pos += 2;
        scopes.emplace_back("std");
      }
      Eat('L');  // internal linkage
      std::string_view name;
      ok = SourceName(&name);
      last = name;
    }
    if (!ok || last.empty()) return false;
    *unqualified = std::string(last);
    qualified->clear();
    for (std::string_view scope : scopes) {
      qualified->append(scope);
      qualified->append("::");
    }
    qualified->append(last);
    return true;
  }

 private:
  char Peek(size_t ahead = 0) const { return pos + ahead < s.size() ? s[pos + ahead] : '\0'; }
  bool Eat(char c) {
    if (Peek() != c) return false;
    ++pos;
    return true;
  }
  bool Number(size_t* value) {
    if (!IsDigit(Peek())) return false;
    size_t n = 0;
    while (IsDigit(Peek())) {
      n = n * 10 + static_cast<size_t>(Peek() - '0');
      if (n > s.size()) return false;
      ++pos;
    }
    *value = n;
    return true;
  }

  bool SourceName(std::string_view* name) {
    size_t length;
    if (!Number(&length) || length == 0 || length > s.size() - pos) return false;
    *name = s.substr(pos, length);
    pos += length;
    return true;
  }

  // A component that has a name of its own pushes the previous one into the
  // scopes; one that has none (a substitution, a template parameter) leaves
  // "…" in its place.
  void Component(std::string_view name) {
    if (!last.empty()) scopes.push_back(last);
    last = name;
  }

  // N [CV-qualifiers] [ref-qualifier] <prefix components> E
  bool Nested() {
    ++pos;
    while (Peek() == 'r' || Peek() == 'V' || Peek() == 'K') ++pos;
    if (Peek() == 'R' || Peek() == 'O') ++pos;
    while (Peek() != 'E') {
      const char c = Peek();
      if (IsDigit(c)) {
        std::string_view name;
        if (!SourceName(&name)) return false;
        Component(name);
      } else if (c == 'S') {
        ++pos;
        if (Eat('t')) {
          Component("std");
        } else if (IsLower(Peek())) {
          ++pos;
          Component("…");
        } else {
          while (IsDigit(Peek()) || IsUpper(Peek())) ++pos;
          if (!Eat('_')) return false;
          Component("…");
        }
      } else if (c == 'T') {
        ++pos;
        while (IsDigit(Peek())) ++pos;
        if (!Eat('_')) return false;
        Component("…");
      } else if (c == 'I') {
        if (!SkipArguments()) return false;  // the last component's template arguments
      } else if (c == 'B') {                 // an ABI tag of the last component
        ++pos;
        std::string_view tag;
        if (!SourceName(&tag)) return false;
      } else if (c == 'L') {
        ++pos;
      } else if ((c == 'C' || c == 'D') && IsDigit(Peek(1))) {
        pos += 2;
        Component("");  // a constructor or destructor: no entry point
      } else if (IsLower(c) && IsLower(Peek(1)) && !(c == 'c' && Peek(1) == 'v')) {
        pos += 2;
        Component("");  // an operator: no entry point
      } else {
        return false;
      }
    }
    ++pos;
    return true;
  }

  // I <template-arg>* E, skipped without understanding it: constructs that
  // end in E are counted, source names skipped by their length, and the
  // numbers that are no lengths (substitutions, template parameters, array
  // sizes, literal values) read as what they are.
  bool SkipArguments() {
    int depth = 0;
    do {
      const char c = Peek();
      if (c == '\0') return false;
      if (IsDigit(c)) {
        std::string_view name;
        if (!SourceName(&name)) return false;
        continue;
      }
      ++pos;
      switch (c) {
        case 'I':
        case 'N':
        case 'X':
        case 'J':
        case 'F':
        case 'Z':
          ++depth;
          break;
        case 'E':
          --depth;
          break;
        case 'S':
          if (IsLower(Peek())) {
            ++pos;
          } else {
            while (IsDigit(Peek()) || IsUpper(Peek())) ++pos;
            if (!Eat('_')) return false;
          }
          break;
        case 'T':
          while (IsDigit(Peek())) ++pos;
          if (!Eat('_')) return false;
          break;
        case 'A':
          while (IsDigit(Peek())) ++pos;
          if (!Eat('_')) return false;
          break;
        case 'L':  // L <type> <value> E
          if (IsDigit(Peek())) {
            std::string_view type;
            if (!SourceName(&type)) return false;
          } else if (Peek() == '_' || Peek() == '\0') {
            return false;  // an external name as argument: not followed
          } else {
            pos += Peek() == 'D' ? 2 : 1;
          }
          while (Peek() != 'E') {
            if (Peek() == '\0') return false;
            ++pos;
          }
          ++pos;
          break;
        case 'D':
          if (Peek() == 't' || Peek() == 'T') {
            ++pos;
            ++depth;
          } else if (Peek() == 'v') {
            ++pos;
            while (IsDigit(Peek())) ++pos;
            if (!Eat('_')) return false;
          } else if (IsLower(Peek())) {
            ++pos;
          } else {
            return false;
          }
          break;
        default:
          if (!IsLower(c) && std::strchr("PROKVCGUMB_", c) == nullptr) return false;
      }
    } while (depth > 0);
    return true;
  }

  std::string_view s;
  size_t pos = 0;
  std::string_view last;
  std::vector<std::string_view> scopes;
};

int References(const std::string& name) {
  int count = 0;
  for (size_t i = 0; i + 1 < name.size(); ++i) {
    const char next = name[i + 1];
    if ((name[i] == 'S' && (next == '_' || IsDigit(next) || IsUpper(next))) ||
        (name[i] == 'T' && (next == '_' || IsDigit(next))))
      ++count;
  }
  return count;
}

std::string Demangle(const std::string& name) {
  if (name.size() > MAX_DEMANGLED_LENGTH || References(name) > MAX_DEMANGLED_REFERENCES) return "";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> text(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), &std::free);
  return status == 0 && text != nullptr ? std::string(text.get()) : "";
}

// ---- The tables ---------------------------------------------------------

struct Scan {
  ElfSymbols& out;
  uint64_t mangledBytes = 0;

  void Keep(EntrySymbol symbol) {
    for (EntrySymbol& kept : out.symbols) {
      if (kept.name == symbol.name && kept.kind == symbol.kind) {
        kept.exported |= symbol.exported;
        return;
      }
    }
    if (out.symbols.size() >= MAX_KEPT) {
      ++out.more;
      return;
    }
    out.symbols.push_back(std::move(symbol));
  }

  void Look(std::string_view name, bool exported) {
    if (name.size() <= 6) {
      for (int code = 0; code < ENTRY_COUNT; ++code) {
        const std::string_view entry = EntryName(code);
        if (name.size() != entry.size()) continue;
        EntrySymbol symbol;
        symbol.entry = code;
        symbol.name = std::string(name);
        symbol.exported = exported;
        if (name == entry) {
          Keep(std::move(symbol));
        } else if (exported && strncasecmp(name.data(), entry.data(), entry.size()) == 0) {
          symbol.kind = EntrySymbol::Kind::OTHER_CASE;
          Keep(std::move(symbol));
        }
      }
      return;
    }
    if (name[0] != '_' || name[1] != 'Z' || mangledBytes + name.size() > MAX_MANGLED_BYTES) return;
    mangledBytes += name.size();
    std::string unqualified, qualified;
    if (!Mangled(name).Parse(&unqualified, &qualified)) return;
    for (int code = 0; code < ENTRY_COUNT; ++code) {
      if (unqualified != EntryName(code)) continue;
      EntrySymbol symbol;
      symbol.kind = EntrySymbol::Kind::MANGLED;
      symbol.entry = code;
      symbol.name = std::string(name);
      symbol.exported = exported;
      symbol.qualified = qualified != unqualified;
      symbol.shown = qualified;
      Keep(std::move(symbol));
    }
  }
};

template <class Ehdr, class Shdr, class Sym, unsigned char (*Bind)(unsigned char)>
class Reader {
 public:
  Reader(int fd, uint64_t size, ElfSymbols& out) : fd(fd), size(size), out(out) {}

  void Read() {
    Ehdr eh;
    if (!ReadAt(fd, 0, &eh, sizeof eh)) return Fail("the ELF header is cut short");
    if (eh.e_shoff == 0) return Fail("the file has no section headers");
    if (eh.e_shentsize != sizeof(Shdr))
      return Fail("the section-header table is damaged (entry size " +
                  std::to_string(eh.e_shentsize) + ", not " + std::to_string(sizeof(Shdr)) + ")");
    uint64_t count = eh.e_shnum;
    if (count == 0) {  // 0xff00 sections or more: the count is in section 0
      Shdr first;
      if (!Fits(eh.e_shoff, sizeof first) || !ReadAt(fd, eh.e_shoff, &first, sizeof first))
        return Fail("the section-header table lies outside the file");
      count = first.sh_size;
    }
    if (count > (size / sizeof(Shdr)) || !Fits(eh.e_shoff, count * sizeof(Shdr)))
      return Fail("the section-header table lies outside the file");
    if (count * sizeof(Shdr) > MAX_TABLE_BYTES)
      return Fail("the section-header table is larger than " + Mib(MAX_TABLE_BYTES));
    sections.resize(count);
    if (!ReadAt(fd, eh.e_shoff, sections.data(), count * sizeof(Shdr)))
      return Fail("the section-header table cannot be read");

    // One table of each kind: a valid file has at most one, and repeating
    // the first would read the same symbols again and again.
    const Shdr* dynsym = nullptr;
    const Shdr* symtab = nullptr;
    for (const Shdr& sh : sections) {
      if (sh.sh_type == SHT_DYNSYM && dynsym == nullptr) dynsym = &sh;
      if (sh.sh_type == SHT_SYMTAB && symtab == nullptr) symtab = &sh;
    }
    if (dynsym == nullptr) return Fail("the file has no dynamic symbol table");
    Scan scan{out};
    std::string problem = Table(*dynsym, true, scan);
    if (!problem.empty()) return Fail("the dynamic symbol table " + problem);
    out.readable = true;
    if (symtab != nullptr) {
      problem = Table(*symtab, false, scan);
      if (problem.empty()) {
        out.hasSymtab = true;
      } else {
        out.symtabProblem = "the full symbol table " + problem;
      }
    }
  }

 private:
  void Fail(const std::string& problem) { out.problem = problem; }

  bool Fits(uint64_t offset, uint64_t length) const {
    return offset <= size && length <= size - offset;
  }

  // Reads one symbol table and its strings; empty, or what is wrong with it.
  std::string Table(const Shdr& table, bool dynamic, Scan& scan) {
    if (table.sh_entsize != sizeof(Sym) && table.sh_entsize != 0)
      return "has the entry size " + std::to_string(table.sh_entsize) + ", not " +
             std::to_string(sizeof(Sym));
    if (table.sh_link >= sections.size() || sections[table.sh_link].sh_type != SHT_STRTAB)
      return "names no string table";
    const Shdr& strings = sections[table.sh_link];
    if (!Fits(table.sh_offset, table.sh_size) || !Fits(strings.sh_offset, strings.sh_size))
      return "lies outside the file";
    if (table.sh_size > MAX_TABLE_BYTES || strings.sh_size > MAX_TABLE_BYTES)
      return "is larger than " + Mib(MAX_TABLE_BYTES) + ", the most qvinspect reads";
    std::string names(strings.sh_size, '\0');
    std::vector<Sym> symbols(table.sh_size / sizeof(Sym));
    if (!ReadAt(fd, strings.sh_offset, names.data(), names.size()) ||
        !ReadAt(fd, table.sh_offset, symbols.data(), symbols.size() * sizeof(Sym)))
      return "cannot be read";
    for (size_t i = 1; i < symbols.size(); ++i) {
      const Sym& sym = symbols[i];
      if (sym.st_shndx == SHN_UNDEF || sym.st_name >= names.size()) continue;
      // Only short names can be an entry point's, so only so much of each is
      // looked at: a name that runs on is skipped after MAX_NAME_LENGTH bytes.
      const char* begin = names.data() + sym.st_name;
      const size_t room = names.size() - sym.st_name;
      const size_t length = strnlen(begin, std::min(room, MAX_NAME_LENGTH + 1));
      if (length == 0 || length > MAX_NAME_LENGTH || length == room) continue;
      const unsigned char bind = Bind(sym.st_info);
      const unsigned char visibility = sym.st_other & 0x3;
      const bool exported = dynamic &&
                            (bind == STB_GLOBAL || bind == STB_WEAK || bind == STB_GNU_UNIQUE) &&
                            (visibility == STV_DEFAULT || visibility == STV_PROTECTED);
      scan.Look(std::string_view(begin, length), exported);
    }
    return "";
  }

  int fd;
  uint64_t size;
  ElfSymbols& out;
  std::vector<Shdr> sections;
};

unsigned char Bind32(unsigned char info) { return ELF32_ST_BIND(info); }
unsigned char Bind64(unsigned char info) { return ELF64_ST_BIND(info); }

bool Exports(const ElfSymbols& symbols, const std::string& entry) {
  for (const EntrySymbol& s : symbols.symbols)
    if (s.kind == EntrySymbol::Kind::PLAIN && s.exported && s.name == entry) return true;
  return false;
}

}  // namespace

ElfSymbols ReadElfSymbols(const std::string& path) {
  ElfSymbols out;
  plugin_rules::CheckedFile file = plugin_rules::OpenChecked(path);
  if (!file.fd) {
    out.problem = std::string("the file cannot be opened: ") + std::strerror(file.error);
    return out;
  }
  if (file.listing != plugin_rules::Listing::LOAD) {
    out.problem = std::string("it is a ") + plugin_rules::FileTypeName(file.st.st_mode) +
                  (file.listing == plugin_rules::Listing::WORLD_WRITABLE ? ", world-writable" : "");
    return out;
  }
  const uint64_t size = static_cast<uint64_t>(file.st.st_size);
  unsigned char ident[EI_NIDENT];
  if (size < sizeof(Elf64_Ehdr) || !ReadAt(file.fd.get(), 0, ident, sizeof ident) ||
      std::memcmp(ident, ELFMAG, SELFMAG) != 0) {
    out.problem = "it is no ELF file";
    return out;
  }
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  const unsigned char native = ELFDATA2LSB;
#else
  const unsigned char native = ELFDATA2MSB;
#endif
  if (ident[EI_DATA] != native) {
    out.problem = "its byte order is not this machine's";
  } else if (ident[EI_CLASS] == ELFCLASS64) {
    Reader<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym, Bind64>(file.fd.get(), size, out).Read();
  } else if (ident[EI_CLASS] == ELFCLASS32) {
    Reader<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym, Bind32>(file.fd.get(), size, out).Read();
  } else {
    out.problem = "its ELF class is unknown";
  }
  if (out.readable) {
    for (EntrySymbol& s : out.symbols) {
      if (s.kind != EntrySymbol::Kind::MANGLED) continue;
      const std::string text = Demangle(s.name);
      if (!text.empty()) s.shown = text;
    }
  }
  return out;
}

std::vector<std::string> ExplainMissing(const ElfSymbols& symbols, const std::string& entry) {
  std::vector<std::string> causes;
  if (!symbols.readable || Exports(symbols, entry)) return causes;
  for (const EntrySymbol& s : symbols.symbols) {
    if (entry != EntryName(s.entry)) continue;
    switch (s.kind) {
      case EntrySymbol::Kind::PLAIN:
        if (!s.exported) {
          causes.push_back(entry +
                           " is defined but not exported (hidden visibility, e.g. "
                           "-fvisibility=hidden, or static): give it default visibility with "
                           "QV_EXPORT");
        }
        break;
      case EntrySymbol::Kind::OTHER_CASE:
        causes.push_back("the library exports \"" + s.name +
                         "\": names are case-sensitive, the core looks for \"" + entry + "\"");
        break;
      case EntrySymbol::Kind::MANGLED: {
        std::string cause = entry + (s.exported ? " is exported" : " is defined") +
                            " with C++ linkage, as \"" + s.name + "\"";
        if (!s.shown.empty()) cause += " (" + s.shown + ")";
        if (s.qualified) cause += ", inside a namespace or class";
        if (!s.exported) cause += ", and is not exported (hidden visibility)";
        if (s.qualified) {
          cause += ": the core looks up the plain name \"" + entry +
                   "\"; define it at global scope, after including <qvserver/qvplugin.h>, with "
                   "the EntryPoint signature";
        } else {
          cause +=
              ": declare it extern \"C\", e.g. with QV_EXPORT or by including "
              "<qvserver/qvplugin.h> before defining it with the EntryPoint signature";
        }
        if (!s.exported) cause += " and default visibility (QV_EXPORT)";
        causes.push_back(cause);
        break;
      }
    }
  }
  if (causes.empty() && !symbols.hasSymtab && symbols.symtabProblem.empty())
    causes.push_back("the library is stripped, so a hidden " + entry +
                     " cannot be told apart from none");
  return causes;
}

}  // namespace qvinspect
