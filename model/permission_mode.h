// Permission modes exchanged with the controller: how far a turn's CLI may
// act without asking. A dispatch carries the mode as text; the agent reads
// any text it does not recognise as full access. Pure functions; usable from
// any thread.
#pragma once

#include <string_view>

namespace model {

enum class PermissionMode { kAutoEdit, kFullAccess };

// Every mode, in the order the configuration check reports them.
inline constexpr PermissionMode kPermissionModes[] = {PermissionMode::kAutoEdit,
                                                      PermissionMode::kFullAccess};

// kAutoEdit for "AUTO_EDIT" (trimmed of Unicode white space, upper-cased by
// Unicode simple case mapping); kFullAccess for every other text.
PermissionMode ParsePermissionMode(std::string_view text);

// The wire text: "AUTO_EDIT" or "FULL_ACCESS".
std::string_view PermissionModeText(PermissionMode mode);

}  // namespace model
