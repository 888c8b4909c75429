// The assistant CLIs a conversation turn may ask for, by the type names of a
// command dispatch. The agent compares a received type with these after
// trimming it and mapping it to upper case. Constants only; usable from any
// thread.
#pragma once

#include <string_view>

namespace model {

inline constexpr std::string_view kCodexCli = "CODEX";
inline constexpr std::string_view kClaudeCli = "CLAUDE";

}  // namespace model
