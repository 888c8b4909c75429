// The assistant CLIs a conversation turn may ask for, by the type names of a
// command dispatch, and the parse of a received type. Constants and a pure
// function; usable from any thread.
#pragma once

#include <optional>
#include <string_view>

namespace model {

enum class CliType { kCodex, kClaude };

inline constexpr std::string_view kCodexCli = "CODEX";
inline constexpr std::string_view kClaudeCli = "CLAUDE";

// The CLI a received type names: kCodexCli or kClaudeCli after trimming
// Unicode white space and upper-casing (Unicode simple case mapping);
// nothing for every other text.
std::optional<CliType> ParseCliType(std::string_view text);

}  // namespace model
