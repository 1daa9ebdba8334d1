// Small helpers shared by the fuzz targets.
#pragma once

#include <wx/filename.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace fuzz {

// Reads the fuzzer's bytes front to back; past the end every read is zero.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data(data), size(size) {}
  bool empty() const { return at >= size; }
  uint8_t Byte() { return at < size ? data[at++] : 0; }
  uint32_t Half() { return Byte() | (uint32_t{Byte()} << 8); }
  uint32_t Word() { return Half() | (Half() << 16); }
  // Copies up to n bytes into out and zero-fills the rest.
  void Fill(void* out, size_t n) {
    const size_t take = std::min(n, size - std::min(at, size));
    if (take > 0) std::memcpy(out, data + at, take);
    std::memset(static_cast<uint8_t*>(out) + take, 0, n - take);
    at += take;
  }

 private:
  const uint8_t* data;
  size_t size;
  size_t at = 0;
};

// A private directory that plays the executable's directory, with a
// plugins/ directory; removed with everything in it.
class ExecutableDir {
 public:
  ExecutableDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qvfuzz.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    std::filesystem::create_directory(root + "/plugins");
  }
  ~ExecutableDir() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  ExecutableDir(const ExecutableDir&) = delete;
  ExecutableDir& operator=(const ExecutableDir&) = delete;
  const std::string& path() const { return root; }
  wxFileName ExecutablePath() const { return wxFileName(root + "/qvServer"); }
  void AddModule(const std::string& source, const std::string& name) const {
    std::filesystem::copy_file(source, root + "/plugins/" + name,
                               std::filesystem::copy_options::overwrite_existing);
  }

 private:
  std::string root;
};

}  // namespace fuzz
