// How an event's flags and type select a module through its masks.
//
// Dispatch and stream openings fold the type's high byte into the key
// differently: dispatch shifts it left by one bit (type bits 24-30 land on key
// bits 25-31, key bit 24 stays 0, type bit 31 is dropped), a stream opening
// shifts it right by one (type bits 24-31 land on key bits 23-30). A mask
// matches when it contains every bit of the key.
#pragma once

#include <cstdint>

#include "plugin/qvplugin.h"

inline uint32_t DispatchKey(uint32_t type) {
  return (type & 0x00FFFFFFu) | ((type & 0xFF000000u) << 1);
}

inline uint32_t StreamKeyWord(uint32_t type) {
  return (type & 0x00FFFFFFu) | ((type & 0xFF000000u) >> 1);
}

// True when some mask selected by flags (bits 0-7 for masks 0-7,
// EVENT_SELECT_8 for mask 8) contains every bit of key.
inline bool MasksMatch(const ModuleInfo& info, uint32_t flags, uint32_t key) {
  for (int i = 0; i < 8; ++i) {
    if ((flags & (1u << i)) && (key & info.masks[i]) == key) return true;
  }
  return (flags & EVENT_SELECT_8) && (key & info.masks[8]) == key;
}
