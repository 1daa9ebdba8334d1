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
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint32_t Half() { return Byte() | (uint32_t{Byte()} << 8); }
  uint32_t Word() { return Half() | (Half() << 16); }
  // Copies up to n bytes into out and zero-fills the rest.
  void Fill(void* out, size_t n) {
    const size_t take = std::min(n, size_ - std::min(at_, size_));
    if (take > 0) std::memcpy(out, data_ + at_, take);
    std::memset(static_cast<uint8_t*>(out) + take, 0, n - take);
    at_ += take;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// A private directory that plays the executable's directory, with a
// plugins/ directory; removed with everything in it.
class ExecutableDir {
 public:
  ExecutableDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qvfuzz.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
    std::filesystem::create_directory(path_ + "/plugins");
  }
  ~ExecutableDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ExecutableDir(const ExecutableDir&) = delete;
  ExecutableDir& operator=(const ExecutableDir&) = delete;
  const std::string& path() const { return path_; }
  wxFileName ExecutablePath() const { return wxFileName(path_ + "/qvServer"); }
  void AddModule(const std::string& source, const std::string& name) const {
    std::filesystem::copy_file(source, path_ + "/plugins/" + name,
                               std::filesystem::copy_options::overwrite_existing);
  }

 private:
  std::string path_;
};

}  // namespace fuzz
