// Opening one module file; see plugin_open.h.
#include "core/plugin_open.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// The running program's own ELF header, placed by the linker at the start of
// its first loaded segment: its class and machine are the ones every module
// must have. (Linked into a shared library, the library's own, which is
// built for the same machine as the program that loads it.)
extern "C" const ElfW(Ehdr) __ehdr_start __attribute__((visibility("hidden")));

namespace plugin_rules {

namespace {

const char* MachineName(unsigned machine) {
  switch (machine) {
    case EM_386:
      return "i386";
    case EM_X86_64:
      return "x86-64";
    case EM_ARM:
      return "ARM";
    case EM_AARCH64:
      return "AArch64";
    case EM_RISCV:
      return "RISC-V";
    case EM_PPC:
      return "PowerPC";
    case EM_PPC64:
      return "PowerPC64";
    case EM_S390:
      return "s390";
    case EM_MIPS:
      return "MIPS";
    case EM_LOONGARCH:
      return "LoongArch";
    case EM_SPARCV9:
      return "SPARC V9";
    case EM_IA_64:
      return "IA-64";
  }
  return nullptr;
}

// Non-empty when the file is an ELF file built for another machine, width
// or byte order than this program: the dynamic loader would refuse it only
// with "wrong ELF class" or "invalid ELF header". Anything that is no ELF
// file at all is left to the loader's own words.
std::string ArchitectureMismatch(int fd) {
  unsigned char header[EI_NIDENT + 4];
  ssize_t n;
  do {
    n = pread(fd, header, sizeof header, 0);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof header) || std::memcmp(header, ELFMAG, SELFMAG) != 0)
    return "";
  const unsigned fileClass = header[EI_CLASS];
  const unsigned fileData = header[EI_DATA];
  if (fileClass != ELFCLASS32 && fileClass != ELFCLASS64) return "";
  if (fileData != ELFDATA2LSB && fileData != ELFDATA2MSB) return "";
  // e_machine follows e_type at offset 18 in both classes, in the file's order.
  const unsigned machine = fileData == ELFDATA2LSB
                               ? header[EI_NIDENT + 2] | header[EI_NIDENT + 3] << 8
                               : header[EI_NIDENT + 2] << 8 | header[EI_NIDENT + 3];
  const ElfW(Ehdr)& self = __ehdr_start;
  const unsigned selfClass = self.e_ident[EI_CLASS];
  const unsigned selfData = self.e_ident[EI_DATA];
  if (fileClass == selfClass && fileData == selfData && machine == self.e_machine) return "";
  const auto order = [](unsigned data) {
    return data == ELFDATA2LSB ? ", little-endian" : ", big-endian";
  };
  std::string file = ArchitectureName(machine, fileClass);
  std::string core = ArchitectureName(self.e_machine, selfClass);
  if (fileData != selfData) {
    file.insert(file.size() - 1, order(fileData));
    core.insert(core.size() - 1, order(selfData));
  }
  return "architecture mismatch: the module is built for " + file + ", the core for " + core;
}

}  // namespace

Descriptor::~Descriptor() {
  if (fd >= 0) close(fd);
}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) close(fd);
    fd = other.release();
  }
  return *this;
}

int Descriptor::release() {
  const int released = fd;
  fd = -1;
  return released;
}

std::string ArchitectureName(unsigned machine, unsigned elfClass) {
  const char* name = MachineName(machine);
  std::string text = name != nullptr ? name : "machine " + std::to_string(machine);
  return text + (elfClass == ELFCLASS64 ? " (64-bit)" : " (32-bit)");
}

CheckedFile OpenChecked(const std::string& path) {
  CheckedFile file;
  file.listing = Listing::UNREACHABLE;
  // O_NONBLOCK: opening a FIFO for reading would wait for a writer, and a
  // device could wait for its carrier. A regular file reads as ever.
  file.fd = Descriptor(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.fd || fstat(file.fd.get(), &file.st) != 0) {
    file.error = errno;
    file.fd = Descriptor();
    return file;
  }
  file.listing = ClassifyFile(file.st);
  return file;
}

ModuleOpen OpenModule(const std::string& path) {
  ModuleOpen result;
  CheckedFile file = OpenChecked(path);
  if (!file.fd) {
    result.step = ModuleOpen::Step::NOT_OPENED;
    result.error = file.error;
    result.text = path + ": cannot open shared object file: " + std::strerror(file.error);
    return result;
  }
  result.mode = file.st.st_mode;
  if (file.listing != Listing::LOAD) {
    result.step = ModuleOpen::Step::REFUSED;
    result.listing = file.listing;
    return result;
  }
  result.text = ArchitectureMismatch(file.fd.get());
  if (!result.text.empty()) {
    result.step = ModuleOpen::Step::OTHER_ARCHITECTURE;
    return result;
  }
  // The loader is given the path, not /proc/self/fd/N: it takes the name
  // that dladdr reports and the $ORIGIN of the library's run path from the
  // string it opens, and modules find their files and libraries through
  // both. So the check is of the file the name leads to just before the
  // loader opens it; no module code runs in between, so no module's Load can
  // swap it, as one could between the listing and here.
  result.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (result.handle == nullptr) {
    const char* text = dlerror();
    result.step = ModuleOpen::Step::LOADER_REFUSED;
    result.text = text != nullptr ? text : "unknown dynamic library error";
    return result;
  }
  result.step = ModuleOpen::Step::LOADED;
  result.text.clear();
  return result;
}

}  // namespace plugin_rules
