#include "model/permission_mode.h"

#include "toolkit/text.h"

namespace model {

PermissionMode ParsePermissionMode(std::string_view text) {
  // Unicode-aware on both counts: "\u00a0AUTO_EDIT\u00a0" and "auto_ed\u0131t" ask
  // for AUTO_EDIT, and must not fall through to FULL_ACCESS.
  std::string upper = toolkit::ToUpper(toolkit::TrimSpace(text));
  return upper == PermissionModeText(PermissionMode::kAutoEdit) ? PermissionMode::kAutoEdit
                                                                : PermissionMode::kFullAccess;
}

std::string_view PermissionModeText(PermissionMode mode) {
  switch (mode) {
    case PermissionMode::kAutoEdit:
      return "AUTO_EDIT";
    case PermissionMode::kFullAccess:
      return "FULL_ACCESS";
  }
  return "FULL_ACCESS";
}

}  // namespace model
