// A module's optional exported QvDescription (name, version, summary,
// author), read in the probe's child right after the library is opened and
// before Load is called, so a Load that crashes or hangs still has it shown.
//
// The record and its four pointers are whatever the file made of them: every
// byte is copied through a pipe, which fails with EFAULT instead of crashing
// on memory the module does not map, and each text is cut at
// MAX_DESCRIPTION_TEXT bytes. What reaches the parent is a fixed-size record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qvinspect {

constexpr size_t MAX_DESCRIPTION_TEXT = 512;
constexpr int DESCRIPTION_FIELDS = 4;
// The fields in the order of QvModuleDescription.
extern const char* const DESCRIPTION_FIELD_NAMES[DESCRIPTION_FIELDS];

enum class DescriptionText : uint8_t {
  NULL_POINTER,  // the pointer is NULL
  READ,          // read up to its terminating zero
  CUT,           // longer than MAX_DESCRIPTION_TEXT: its first bytes
  UNREADABLE,    // points to memory the module does not map
};

// Plain data: crosses the probe's pipe as it is.
struct DescriptionRecord {
  uint8_t exported = 0;    // dlsym found QvDescription
  uint8_t headerRead = 0;  // its header could be read
  uint32_t size = 0;       // the header's size and version, as the module set them
  uint32_t version = 0;
  DescriptionText states[DESCRIPTION_FIELDS] = {};
  char texts[DESCRIPTION_FIELDS][MAX_DESCRIPTION_TEXT + 1] = {};
};

// In the probe's child: reads the description at `symbol` (what dlsym
// returned for "QvDescription", or NULL).
DescriptionRecord ReadDescription(const void* symbol);

// The header is one this tool can read: version 1 or later and at least
// as large as this SDK's record (a later version only adds fields).
bool DescriptionUsable(const DescriptionRecord& record);

// What is wrong with an exported description, one sentence each.
std::vector<std::string> DescriptionProblems(const DescriptionRecord& record);

}  // namespace qvinspect
