// The Range header of a file request (RFC 9110): one range of bytes,
// "bytes=FIRST-LAST", "bytes=FIRST-" or "bytes=-SUFFIX". Several ranges
// are answered with the whole file (allowed; the <video> element asks for
// one).
#pragma once

#include <cstdint>
#include <string>

namespace web {

struct ByteRange {
  enum Kind { WHOLE, PART, UNSATISFIABLE } kind = WHOLE;
  uint64_t first = 0, length = 0;  // PART: the bytes to send
};

// `header` may be null (no Range header). A header that does not parse is
// ignored, as the RFC says: the whole file.
ByteRange ParseRange(const char* header, uint64_t size);

}  // namespace web
