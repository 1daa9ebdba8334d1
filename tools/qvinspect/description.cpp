#include "tools/qvinspect/description.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "plugin/qvplugin.h"

namespace qvinspect {

const char* const DESCRIPTION_FIELD_NAMES[DESCRIPTION_FIELDS] = {"name", "version", "summary",
                                                                 "author"};

namespace {

// A page or a part of one on every machine this runs on.
constexpr uintptr_t PAGE = 4096;

// Copies memory of this process that may not be mapped: the kernel reads it
// for a write into a pipe and answers EFAULT where it cannot. Each write
// stays within one page, so a page is copied whole or not at all.
// (At most 4 × 512 one-byte copies per module: a few milliseconds.)
class GuardedMemory {
 public:
  GuardedMemory() {
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fds[0] = fds[1] = -1;
  }
  ~GuardedMemory() {
    if (fds[0] >= 0) close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
  }
  GuardedMemory(const GuardedMemory&) = delete;
  GuardedMemory& operator=(const GuardedMemory&) = delete;

  // Copies up to `size` bytes from `from`; the number copied, which is less
  // where the memory stops being readable.
  size_t Copy(const void* from, void* to, size_t size) {
    if (fds[0] < 0) return 0;
    const auto* source = static_cast<const char*>(from);
    auto* target = static_cast<char*>(to);
    size_t done = 0;
    while (done < size) {
      const uintptr_t at = reinterpret_cast<uintptr_t>(source + done);
      const size_t chunk = std::min<size_t>(size - done, PAGE - at % PAGE);
      ssize_t n;
      do {
        n = write(fds[1], source + done, chunk);
      } while (n < 0 && errno == EINTR);
      if (n != static_cast<ssize_t>(chunk)) return done;
      do {
        n = read(fds[0], target + done, chunk);
      } while (n < 0 && errno == EINTR);
      if (n != static_cast<ssize_t>(chunk)) return done;
      done += chunk;
    }
    return done;
  }

  // Copies the zero-terminated text at `from` into `to` (room for
  // MAX_DESCRIPTION_TEXT bytes and a zero). Byte by byte: not one byte past
  // the terminator is read, where the module's next object (or, in a
  // sanitized module, a guard zone) begins.
  DescriptionText Text(const char* from, char* to) {
    if (from == nullptr) return DescriptionText::NULL_POINTER;
    for (size_t i = 0; i < MAX_DESCRIPTION_TEXT; ++i) {
      if (Copy(from + i, to + i, 1) != 1) return DescriptionText::UNREADABLE;
      if (to[i] == '\0') return DescriptionText::READ;
    }
    to[MAX_DESCRIPTION_TEXT] = '\0';
    CutToCharacter(to, MAX_DESCRIPTION_TEXT);
    return DescriptionText::CUT;
  }

 private:
  // A text cut inside a UTF-8 sequence ends before that sequence.
  static void CutToCharacter(char* text, size_t length) {
    size_t lead = length;
    while (lead > 0 && length - lead < 4 &&
           (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80)
      --lead;
    if (lead == 0) return;
    const unsigned char c = static_cast<unsigned char>(text[lead - 1]);
    const size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (need > length - (lead - 1)) text[lead - 1] = '\0';
  }

  int fds[2];
};

}  // namespace

DescriptionRecord ReadDescription(const void* symbol) {
  DescriptionRecord record;
  if (symbol == nullptr) return record;
  record.exported = 1;
  GuardedMemory memory;
  RecordHeader header;
  if (memory.Copy(symbol, &header, sizeof header) != sizeof header) return record;
  record.headerRead = 1;
  record.size = header.size;
  record.version = header.version;
  if (!DescriptionUsable(record)) return record;
  QvModuleDescription description;
  if (memory.Copy(symbol, &description, sizeof description) != sizeof description) {
    record.headerRead = 0;
    return record;
  }
  const char* const texts[DESCRIPTION_FIELDS] = {description.name, description.version,
                                                 description.summary, description.author};
  for (int i = 0; i < DESCRIPTION_FIELDS; ++i)
    record.states[i] = memory.Text(texts[i], record.texts[i]);
  return record;
}

bool DescriptionUsable(const DescriptionRecord& record) {
  return record.exported != 0 && record.headerRead != 0 && record.version >= 1 &&
         record.size >= sizeof(QvModuleDescription);
}

std::vector<std::string> DescriptionProblems(const DescriptionRecord& record) {
  std::vector<std::string> problems;
  if (record.exported == 0) return problems;
  if (record.headerRead == 0) {
    problems.push_back("QvDescription is exported but cannot be read");
    return problems;
  }
  if (!DescriptionUsable(record)) {
    problems.push_back("QvDescription is not a QvModuleDescription (its header says size " +
                       std::to_string(record.size) + ", version " + std::to_string(record.version) +
                       "; this SDK's is size " + std::to_string(sizeof(QvModuleDescription)) +
                       ", version 1): preset it with QV_HEADER(QvModuleDescription, 1)");
    return problems;
  }
  for (int i = 0; i < DESCRIPTION_FIELDS; ++i) {
    const std::string field = std::string("the QvDescription ") + DESCRIPTION_FIELD_NAMES[i];
    if (record.states[i] == DescriptionText::UNREADABLE)
      problems.push_back(field + " points to memory the module does not map");
    if (record.states[i] == DescriptionText::CUT)
      problems.push_back(field + " is longer than " + std::to_string(MAX_DESCRIPTION_TEXT) +
                         " bytes: only its beginning is shown");
  }
  return problems;
}

}  // namespace qvinspect
