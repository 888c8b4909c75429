// Permission modes exchanged with the controller.
#pragma once

#include <string>
#include <string_view>

namespace model {

inline constexpr std::string_view kAutoEdit = "AUTO_EDIT";
inline constexpr std::string_view kFullAccess = "FULL_ACCESS";

// "AUTO_EDIT" for that text (trimmed of Unicode white space, upper-cased by
// Unicode simple case mapping); "FULL_ACCESS" for every other text.
std::string NormalizePermissionMode(std::string_view mode);

}  // namespace model
