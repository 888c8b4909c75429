/*
 * Builds a turn result from how the run ended alone.
 */
#include "agent/cli/output_decoder.h"

#include <utility>

#include "toolkit/text.h"

namespace agent {

TurnResult ExitOutcome(std::string content, const std::optional<std::string>& run_failure,
                       std::string_view stderr_text) {
  TurnResult result;
  result.content = std::move(content);
  if (!run_failure) {
    result.success = true;
    return result;
  }
  std::string_view trimmed = toolkit::TrimSpace(stderr_text);
  // Standard error made only of blanks falls back to the run's text, such as "exit status 1".
  result.error_message = trimmed.empty() ? *run_failure : std::string(trimmed);
  return result;
}

}  // namespace agent
