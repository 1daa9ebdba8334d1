// Camera names become directory and file names of the archive, so they are
// restricted to characters that are safe in a path component.
#pragma once

#include <string_view>

namespace qvm {

// 1 to QV_CAMERA_NAME_MAX characters: letters, digits, '.', '_' and '-',
// not starting with '.' (no hidden names, no "." or "..").
bool IsValidCameraName(std::string_view name);

}  // namespace qvm
