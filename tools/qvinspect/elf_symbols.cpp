// Reading .dynsym and .symtab from the file. Every offset is checked against
// the file's size: the file may be anything that is named "*.so".
#include "tools/qvinspect/elf_symbols.h"

#include <cxxabi.h>
#include <elf.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace qvinspect {

namespace {

// Reads an ELF file whole into memory, flattens its symbol tables into one list, and answers from
// that list whether an entry point is exported and, if not, what likely went wrong. ReadElfSymbols
// checks size, magic, byte order and class, then picks the 32-bit or 64-bit instance of
// ReadTables, which appends to the result. Exports and ExplainMissing work on that result alone
// and do not go back to the file. A file that fails one of the first checks gives an empty result
// with readable false, not an error.
constexpr size_t kMaxFileSize = size_t{1} << 30;

// Headers and symbols are copied out with memcpy because their offsets in the file need not suit
// the alignment of the structs.
template <class Ehdr, class Shdr, class Sym, unsigned char (*Bind)(unsigned char)>
void ReadTables(const std::string& file, ElfSymbols& out) {
  // Subtracting after the first test avoids the wrap-around that offset + size could have: in a
  // file of 100 bytes, offset 90 with size 20 fails because 20 > 10.
  const auto fits = [&](uint64_t offset, uint64_t size) {
    return offset <= file.size() && size <= file.size() - offset;
  };
  if (!fits(0, sizeof(Ehdr))) return;
  Ehdr eh;
  std::memcpy(&eh, file.data(), sizeof eh);
  if (eh.e_shentsize != sizeof(Shdr) || !fits(eh.e_shoff, uint64_t{eh.e_shnum} * sizeof(Shdr)))
    return;
  std::vector<Shdr> sections(eh.e_shnum);
  if (eh.e_shnum > 0)
    std::memcpy(sections.data(), file.data() + eh.e_shoff, eh.e_shnum * sizeof(Shdr));
  // Set once the section headers are in bounds, so a file without symbol tables still counts as
  // readable. A bad table below is skipped alone and does not clear it.
  out.readable = true;
  for (const Shdr& sh : sections) {
    if (sh.sh_type != SHT_DYNSYM && sh.sh_type != SHT_SYMTAB) continue;
    // The sh_link of a symbol table is the index of its string table, so it must be bounded before
    // it indexes sections.
    if (sh.sh_link >= sections.size() || !fits(sh.sh_offset, sh.sh_size)) continue;
    const Shdr& strings = sections[sh.sh_link];
    if (!fits(strings.sh_offset, strings.sh_size)) continue;
    if (sh.sh_type == SHT_SYMTAB) out.hasSymtab = true;
    const size_t count = sh.sh_size / sizeof(Sym);
    // Entry 0 of an ELF symbol table is the reserved null symbol.
    for (size_t i = 1; i < count; ++i) {
      Sym sym;
      std::memcpy(&sym, file.data() + sh.sh_offset + i * sizeof(Sym), sizeof sym);
      if (sym.st_name >= strings.sh_size) continue;
      const char* begin = file.data() + strings.sh_offset + sym.st_name;
      const size_t room = strings.sh_size - sym.st_name;
      const size_t length = strnlen(begin, room);
      // length == room means that no NUL was found before the string table ends; such a name is
      // dropped, as an empty one is.
      if (length == room || length == 0) continue;
      ElfSymbol s;
      s.name.assign(begin, length);
      s.defined = sym.st_shndx != SHN_UNDEF;
      s.dynamic = sh.sh_type == SHT_DYNSYM;
      const unsigned char bind = Bind(sym.st_info);
      s.global = bind == STB_GLOBAL || bind == STB_WEAK;
      const unsigned char visibility = sym.st_other & 0x3;
      s.visible = visibility == STV_DEFAULT || visibility == STV_PROTECTED;
      out.symbols.push_back(std::move(s));
    }
  }
}

unsigned char Bind32(unsigned char info) { return ELF32_ST_BIND(info); }
unsigned char Bind64(unsigned char info) { return ELF64_ST_BIND(info); }

// Gives an empty string for a name that does not demangle, which then fails the prefix test in
// ExplainMissing. The text comes from malloc, hence the free.
std::string Demangle(const std::string& name) {
  int status = 0;
  char* text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status != 0 || text == nullptr) return "";
  std::string result = text;
  std::free(text);
  return result;
}

bool IsExported(const ElfSymbol& s) { return s.dynamic && s.defined && s.global && s.visible; }

}  // namespace

ElfSymbols ReadElfSymbols(const std::string& path) {
  ElfSymbols out;
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;
  std::string file;
  char buffer[65536];
  // The last, short read fails but still has a count, so testing gcount keeps its bytes; the read
  // after it yields 0 and ends the loop.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    file.append(buffer, static_cast<size_t>(in.gcount()));
    if (file.size() > kMaxFileSize) return out;
  }
  if (file.size() < EI_NIDENT || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0) return out;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  const unsigned char native = ELFDATA2LSB;
#else
  const unsigned char native = ELFDATA2MSB;
#endif
  // ReadTables copies the structs without swapping bytes, so only the host's own byte order can be
  // read.
  if (static_cast<unsigned char>(file[EI_DATA]) != native) return out;
  if (file[EI_CLASS] == ELFCLASS64) {
    ReadTables<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym, Bind64>(file, out);
  } else if (file[EI_CLASS] == ELFCLASS32) {
    ReadTables<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym, Bind32>(file, out);
  }
  return out;
}

bool Exports(const ElfSymbols& symbols, const std::string& entry) {
  for (const ElfSymbol& s : symbols.symbols)
    if (s.name == entry && IsExported(s)) return true;
  return false;
}

std::vector<std::string> ExplainMissing(const ElfSymbols& symbols, const std::string& entry) {
  std::vector<std::string> causes;
  // Needed before the loop: an exported symbol may also stand in .symtab, where dynamic is false,
  // and that copy would be reported as hidden.
  if (Exports(symbols, entry)) return causes;
  // One cause of each kind is enough, as a symbol can occur in both tables.
  bool mangled = false, otherCase = false, hidden = false;
  for (const ElfSymbol& s : symbols.symbols) {
    if (!s.defined) continue;
    if (!mangled && IsExported(s) && s.name.rfind("_Z", 0) == 0) {
      const std::string plain = Demangle(s.name);
      // "_Z4Loadv" demangles to "Load()" and matches the prefix "Load(", while "LoadAll()" and
      // "ns::Load()" do not.
      if (plain.rfind(entry + "(", 0) == 0) {
        mangled = true;
        causes.push_back(entry + " is exported with C++ linkage, as \"" + s.name + "\" (" + plain +
                         "): declare it extern \"C\", e.g. with QV_EXPORT or by including "
                         "<qvserver/qvplugin.h> before defining it with the EntryPoint signature");
      }
    }
    if (!otherCase && IsExported(s) && s.name != entry &&
        strcasecmp(s.name.c_str(), entry.c_str()) == 0) {
      otherCase = true;
      causes.push_back("the library exports \"" + s.name +
                       "\": names are case-sensitive, the core looks for \"" + entry + "\"");
    }
    if (!hidden && s.name == entry && !(s.dynamic && s.global && s.visible)) {
      hidden = true;
      causes.push_back(entry +
                       " is defined but not exported (hidden visibility, e.g. -fvisibility=hidden, "
                       "or static): give it default visibility with QV_EXPORT");
    }
  }
  if (causes.empty() && !symbols.hasSymtab && symbols.readable)
    causes.push_back("the library is stripped, so a hidden " + entry +
                     " cannot be told apart from none");
  return causes;
}

}  // namespace qvinspect
