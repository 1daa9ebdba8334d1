/*
 * Checks a camera name against an ASCII whitelist that does not depend on the locale.
 */
#include "modules/common/names.h"

#include <qvserver/qvframe.h>

namespace qvm {

bool IsValidCameraName(std::string_view name) {
  // Emptiness is tested before name[0] is read.
  if (name.empty() || name.size() > QV_CAMERA_NAME_MAX || name[0] == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace qvm
