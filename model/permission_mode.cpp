#include "model/permission_mode.h"

#include "toolkit/text.h"

namespace model {

std::string NormalizePermissionMode(std::string_view mode) {
  // Unicode-aware on both counts: "\u00a0AUTO_EDIT\u00a0" and "auto_ed\u0131t" ask
  // for AUTO_EDIT, and must not fall through to FULL_ACCESS.
  std::string upper = toolkit::ToUpper(toolkit::TrimSpace(mode));
  return upper == kAutoEdit ? std::string(kAutoEdit) : std::string(kFullAccess);
}

}  // namespace model
