/*
 * Turns a Range header into the offset and length to send. A header it cannot read, or one with
 * several ranges, falls back to the whole file, while a readable range that starts at or past the
 * end is UNSATISFIABLE.
 */
#include "modules/web/byte_range.h"

#include <cstring>

namespace web {

namespace {

// Digits only, no overflow.
bool Number(const std::string& text, uint64_t* out) {
  // Nineteen digits come to at most 10^19 - 1, which is below 2^64, so v cannot wrap.
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = v;
  return true;
}

std::string Trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
  return s.substr(a, b - a);
}

}  // namespace

ByteRange ParseRange(const char* header, uint64_t size) {
  ByteRange whole;
  if (header == nullptr) return whole;
  std::string text = Trim(header);
  if (text.compare(0, 6, "bytes=") != 0) return whole;
  text = Trim(text.substr(6));
  if (text.find(',') != std::string::npos) return whole;
  const size_t dash = text.find('-');
  if (dash == std::string::npos) return whole;
  const std::string a = Trim(text.substr(0, dash)), b = Trim(text.substr(dash + 1));
  ByteRange r;
  r.kind = ByteRange::PART;
  uint64_t first = 0, last = 0;
  if (a.empty()) {
    uint64_t suffix = 0;
    if (!Number(b, &suffix)) return whole;
    if (suffix == 0 || size == 0) return ByteRange{ByteRange::UNSATISFIABLE, 0, 0};
    // Of 1000 bytes, "-200" gives first 800 and length 200; "-5000" is cut to first 0 and length
    // 1000.
    if (suffix > size) suffix = size;
    r.first = size - suffix;
    r.length = suffix;
    return r;
  }
  if (!Number(a, &first)) return whole;
  if (b.empty()) {
    last = size == 0 ? 0 : size - 1;
  } else {
    if (!Number(b, &last) || last < first) return whole;
    // "900-5000" of 1000 bytes ends at 999, so the length is 100.
    if (last >= size) last = size == 0 ? 0 : size - 1;
  }
  // An empty file ends here whatever first is, so the 0 put in last for it is not used.
  if (first >= size) return ByteRange{ByteRange::UNSATISFIABLE, 0, 0};
  r.first = first;
  r.length = last - first + 1;
  return r;
}

}  // namespace web
