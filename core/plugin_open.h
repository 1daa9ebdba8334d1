// Opening one module file, the step after the listing (plugin_rules.h): the
// core's loader and qvinspect's probe both open through OpenModule, so the
// tool never judges a file differently from the core.
//
// The listing judged the directory entry some time before; by now the name
// may lead somewhere else (a FIFO swapped in, the file removed or made
// world-writable). So the file is opened without blocking and the rules are
// applied again to what the descriptor is, before anything maps it.
//
// Plain POSIX and libdl, like plugin_rules.h.
#pragma once

#include <sys/stat.h>

#include <string>

#include "core/plugin_rules.h"

namespace plugin_rules {

// An open file descriptor, closed with its owner.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd(fd) {}
  ~Descriptor();
  Descriptor(Descriptor&& other) noexcept : fd(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd; }
  explicit operator bool() const { return fd >= 0; }
  int release();

 private:
  int fd = -1;
};

// A module file opened for reading without blocking, and what it is.
struct CheckedFile {
  Descriptor fd;                    // open when the open succeeded
  struct stat st {};                // of the descriptor
  int error = 0;                    // errno of a failed open or fstat
  Listing listing = Listing::LOAD;  // the rules on the descriptor (UNREACHABLE: not opened)
};

// Opens `path` (O_NONBLOCK, so a FIFO or device cannot make it wait) and
// applies the listing rules to the open descriptor: only a regular file that
// is not world-writable keeps the verdict LOAD.
CheckedFile OpenChecked(const std::string& path);

// What opening one module found, in the order of the steps.
struct ModuleOpen {
  enum class Step {
    LOADED,              // `handle` is the library, loaded by the dynamic loader
    NOT_OPENED,          // the file could not be opened (`error`; `text` as the loader words it)
    REFUSED,             // the opened file is not one the rules load (`listing`)
    OTHER_ARCHITECTURE,  // an ELF file for another machine, width or byte order (`text`)
    LOADER_REFUSED,      // the dynamic loader refused it (`text`, its own words)
  };
  Step step = Step::NOT_OPENED;
  void* handle = nullptr;  // dlopen handle when LOADED; the caller closes it
  Listing listing = Listing::LOAD;
  mode_t mode = 0;  // the opened file's type and mode (REFUSED and later)
  int error = 0;
  std::string text;  // raw bytes; show through DisplayName
};

// Opens the module at `path` as the core does: OpenChecked, then the ELF
// identification against the running program's own, then dlopen (RTLD_NOW,
// RTLD_LOCAL), which runs the library's constructors.
ModuleOpen OpenModule(const std::string& path);

// "x86-64 (64-bit)", "i386 (32-bit)", ... for an ELF machine and class.
std::string ArchitectureName(unsigned machine, unsigned elfClass);

}  // namespace plugin_rules
