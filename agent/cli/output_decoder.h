// OutputDecoder: reads what a turn's CLI prints on its standard output as it
// arrives, streams it to the turn's emitter as readable text, and makes the
// turn's outcome once the CLI has ended. The executor picks one per turn by
// the command's output: plain text (PlainOutputDecoder), the Codex CLI's JSON
// events (CodexJsonStreamWriter) or the Claude CLI's stream-json events
// (ClaudeStreamWriter), and then only writes, closes and asks.
//
// Thread-safety: none. A decoder belongs to the thread that pumps the CLI's
// output, which writes to it, closes it and takes the outcome.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "agent/cli/turn_output.h"

namespace agent {

class OutputDecoder {
 public:
  virtual ~OutputDecoder() = default;

  // Takes more standard output; returns data.size(); never fails.
  virtual size_t Write(std::string_view data) = 0;
  // The output has ended: handles what is still held (a last line without
  // a line end). Once.
  virtual void Close() = 0;
  // The turn's outcome, after Close, given how the run ended (run_failure:
  // nullopt for exit status 0, else the run's failure text such as
  // "exit status 1") and the CLI's standard error as kept.
  virtual TurnResult Outcome(const std::optional<std::string>& run_failure,
                             std::string_view stderr_text) const = 0;
};

// The outcome of a run that the output itself has no say in: success exactly
// when the run did not fail, with content as the answer; a failure's text is
// the trimmed standard error, else the run's failure text.
TurnResult ExitOutcome(std::string content, const std::optional<std::string>& run_failure,
                       std::string_view stderr_text);

}  // namespace agent
