// AAC as MPEG-TS and HLS carry it: every frame behind an ADTS header, and no
// AudioSpecificConfig. MP4 stores the raw frame and the config in its
// sample description, so the recorder takes the header off and builds the
// config from it (what FFmpeg's aac_adtstoasc filter does). Only the header
// goes; the coded audio is stored as received.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace archive {

struct AdtsFrame {
  size_t headerBytes = 0;       // 7, or 9 with a CRC
  std::vector<uint8_t> config;  // the AudioSpecificConfig it implies, 2 bytes
};

// True when `data` is one ADTS frame of `size` bytes that MP4 can hold: a
// single raw data block whose channel layout the header names (layouts
// given by a program config element are not taken).
inline bool ParseAdts(const uint8_t* data, size_t size, AdtsFrame* frame) {
  if (size < 7 || data[0] != 0xFF || (data[1] & 0xF6) != 0xF0) return false;  // sync, layer 0
  const bool crc = (data[1] & 0x01) == 0;
  const unsigned objectType = ((data[2] >> 6) & 0x03) + 1;
  const unsigned rateIndex = (data[2] >> 2) & 0x0F;
  const unsigned channels = ((data[2] & 0x01) << 2) | ((data[3] >> 6) & 0x03);
  const size_t length = (static_cast<size_t>(data[3] & 0x03) << 11) |
                        (static_cast<size_t>(data[4]) << 3) | (data[5] >> 5);
  const unsigned blocks = data[6] & 0x03;  // raw data blocks minus one
  const size_t header = crc ? 9 : 7;
  if (rateIndex > 12 || channels == 0 || blocks != 0 || length != size || size <= header)
    return false;
  frame->headerBytes = header;
  frame->config = {static_cast<uint8_t>((objectType << 3) | (rateIndex >> 1)),
                   static_cast<uint8_t>(((rateIndex & 1) << 7) | (channels << 3))};
  return true;
}

}  // namespace archive
