/*
 * Maps a received CLI type text onto CliType, whatever its surrounding space or letter case.
 */
#include "model/cli_type.h"

#include <string>

#include "toolkit/text.h"

namespace model {

std::optional<CliType> ParseCliType(std::string_view text) {
  // " claude " becomes "CLAUDE" here, so it matches kClaudeCli.
  std::string upper = toolkit::ToUpper(toolkit::TrimSpace(text));
  if (upper == kCodexCli) return CliType::kCodex;
  if (upper == kClaudeCli) return CliType::kClaude;
  return std::nullopt;
}

}  // namespace model
