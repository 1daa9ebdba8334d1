/*
 * Adds up the sample durations of a fragmented MP4 by walking its top-level boxes with pread.
 * FragmentedMp4DurationMs loads each moov and moof body into memory and jumps over other boxes by
 * their length. ReadMoov fills a table of tracks by id with timescale, kind and default duration,
 * and ReadMoof adds each run's durations to the matching track. The moov must come before the
 * fragments it describes, since a moof ahead of it is skipped.
 */
#include "modules/web/mp4_duration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace web {

namespace {

constexpr uint64_t MAX_META_BOX = 16u << 20;  // a moov or moof larger than this is refused

uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint64_t Be64(const uint8_t* p) { return (uint64_t{Be32(p)} << 32) | Be32(p + 4); }

struct Box {
  std::string type;
  const uint8_t* body = nullptr;
  size_t size = 0;
};

// The boxes directly inside [data, data + size).
std::vector<Box> Children(const uint8_t* data, size_t size) {
  std::vector<Box> boxes;
  size_t at = 0;
  // Each length is checked against what remains, so a box in the result lies wholly inside the
  // data. The first malformed one ends the walk, and the boxes before it are kept.
  while (at + 8 <= size) {
    uint64_t length = Be32(data + at);
    size_t header = 8;
    // Length 1 means a 64-bit length follows the type; length 0 means the box runs to the end.
    if (length == 1) {
      if (at + 16 > size) break;
      length = Be64(data + at + 8);
      header = 16;
    } else if (length == 0) {
      length = size - at;
    }
    if (length < header || length > size - at) break;
    boxes.push_back(Box{std::string(reinterpret_cast<const char*>(data + at + 4), 4),
                        data + at + header, static_cast<size_t>(length - header)});
    at += length;
  }
  return boxes;
}

// The result points into `boxes`, so the vector must outlive it.
const Box* Find(const std::vector<Box>& boxes, const char* type) {
  for (const Box& b : boxes)
    if (b.type == type) return &b;
  return nullptr;
}

struct Track {
  uint32_t timescale = 0;
  bool video = false;
  uint32_t defaultDuration = 0;  // trex
  uint64_t total = 0;            // in timescale units
};

void ReadMoov(const std::vector<uint8_t>& moov, std::map<uint32_t, Track>* tracks,
              uint32_t* first) {
  for (const Box& trak : Children(moov.data(), moov.size())) {
    // Tracks are entered by id from either side, so mvex may stand before or after the trak boxes.
    if (trak.type == "mvex") {
      for (const Box& trex : Children(trak.body, trak.size))
        if (trex.type == "trex" && trex.size >= 24)
          (*tracks)[Be32(trex.body + 4)].defaultDuration = Be32(trex.body + 12);
      continue;
    }
    if (trak.type != "trak") continue;
    const auto parts = Children(trak.body, trak.size);
    const Box* tkhd = Find(parts, "tkhd");
    const Box* mdia = Find(parts, "mdia");
    if (tkhd == nullptr || mdia == nullptr || tkhd->size < 24) continue;
    // Version 1 stores two 64-bit times before the id, 4 + 16 = 20; version 0 two 32-bit ones, 4 +
    // 8 = 12. The timescale in mdhd sits at the same offsets.
    const uint32_t id = Be32(tkhd->body + (tkhd->body[0] == 1 ? 20 : 12));
    Track& t = (*tracks)[id];
    const auto media = Children(mdia->body, mdia->size);
    if (const Box* mdhd = Find(media, "mdhd"); mdhd != nullptr && mdhd->size >= 24)
      t.timescale = Be32(mdhd->body + (mdhd->body[0] == 1 ? 20 : 12));
    if (const Box* hdlr = Find(media, "hdlr"); hdlr != nullptr && hdlr->size >= 12)
      t.video = std::memcmp(hdlr->body + 8, "vide", 4) == 0;
    if (*first == 0) *first = id;
  }
}

void ReadMoof(const std::vector<uint8_t>& moof, std::map<uint32_t, Track>* tracks) {
  for (const Box& traf : Children(moof.data(), moof.size())) {
    if (traf.type != "traf") continue;
    uint32_t id = 0, defaultDuration = 0;
    bool haveDefault = false;
    for (const Box& b : Children(traf.body, traf.size)) {
      if (b.type == "tfhd" && b.size >= 8) {
        const uint32_t flags = Be32(b.body) & 0xFFFFFF;
        // The runs after this tfhd are booked on this id; a run whose id is not in the table is
        // ignored.
        id = Be32(b.body + 4);
        size_t at = 8;
        if (flags & 0x01) at += 8;  // base data offset
        if (flags & 0x02) at += 4;  // sample description index
        if ((flags & 0x08) && at + 4 <= b.size) {
          defaultDuration = Be32(b.body + at);
          haveDefault = true;
        }
      } else if (b.type == "trun" && b.size >= 8) {
        const auto it = tracks->find(id);
        if (it == tracks->end()) continue;
        const uint32_t flags = Be32(b.body) & 0xFFFFFF;
        const uint32_t count = Be32(b.body + 4);
        size_t at = 8;
        if (flags & 0x001) at += 4;
        if (flags & 0x004) at += 4;
        // Each of the four per-sample flags adds a 4-byte field. With flags 0x301 the samples
        // start at 12 (8 plus the data offset) and take 8 bytes each.
        const size_t each = 4 * (((flags >> 8) & 1) + ((flags >> 9) & 1) + ((flags >> 10) & 1) +
                                 ((flags >> 11) & 1));
        if (!(flags & 0x100)) {
          // The fragment's default goes before the track's. 25 samples of 3600 add 90000, one
          // second at a timescale of 90000.
          const uint32_t d = haveDefault ? defaultDuration : it->second.defaultDuration;
          it->second.total += uint64_t{count} * d;
          continue;
        }
        // The duration is a sample's first field; a run cut short counts only its whole entries.
        for (uint32_t i = 0; i < count && at + each <= b.size; ++i, at += each)
          it->second.total += Be32(b.body + at);
      }
    }
  }
}

// Loops because pread may return less than asked. End of file counts as failure, and the
// descriptor's own position does not move.
bool ReadAt(int fd, uint64_t offset, void* to, size_t size) {
  auto* p = static_cast<uint8_t*>(to);
  while (size > 0) {
    const ssize_t n = pread(fd, p, size, static_cast<off_t>(offset));
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

int64_t FragmentedMp4DurationMs(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
  std::map<uint32_t, Track> tracks;
  uint32_t first = 0;
  bool moovSeen = false;
  uint64_t at = 0;
  while (at + 8 <= fileSize) {
    uint8_t head[16];
    if (!ReadAt(fd, at, head, 8)) return -1;
    uint64_t length = Be32(head);
    uint64_t header = 8;
    if (length == 1) {
      if (!ReadAt(fd, at + 8, head + 8, 8)) return -1;
      length = Be64(head + 8);
      header = 16;
    } else if (length == 0) {
      length = fileSize - at;
    }
    if (length < header || length > fileSize - at) break;  // a cut box ends the file
    const std::string type(reinterpret_cast<const char*>(head + 4), 4);
    if (type == "moov" || (type == "moof" && moovSeen)) {
      // Checked before the allocation, so a false length cannot claim more memory than
      // MAX_META_BOX.
      if (length - header > MAX_META_BOX) return -1;
      std::vector<uint8_t> body(length - header);
      if (!ReadAt(fd, at + header, body.data(), body.size())) return -1;
      if (type == "moov") {
        ReadMoov(body, &tracks, &first);
        moovSeen = true;
      } else {
        ReadMoof(body, &tracks);
      }
    }
    at += length;
  }
  if (!moovSeen || tracks.empty()) return -1;
  const Track* pick = nullptr;
  // The map is ordered by id, so the video track with the lowest id is taken.
  for (const auto& [id, t] : tracks)
    if (t.video && pick == nullptr) pick = &t;
  // When no trak was read `first` is 0, and if that entry has to be created its timescale of 0
  // leads to -1 below.
  if (pick == nullptr) pick = &tracks[first];
  if (pick->timescale == 0) return -1;
  // A total of 450000 at timescale 90000 gives 5000 ms; fractions of a millisecond are cut off.
  return static_cast<int64_t>(pick->total * 1000 / pick->timescale);
}

}  // namespace web
