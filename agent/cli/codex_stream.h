// CodexJsonStreamWriter: the sink for the Codex CLI's standard output in JSON
// mode. It cuts the bytes into lines, decodes each line as one event, streams
// the events worth showing as readable text to the turn's emitter as they
// arrive, and collects the assistant's messages as the turn's answer.
//
// Limits: at most kCodexStreamCap bytes are streamed per turn and at most
// kCodexResultCap bytes kept as the answer. An unfinished line is held up to
// kMaxCodexPendingLine bytes; a line that grows past that is dropped whole
// (the line cutting and the cap are shared with the Claude stream, see
// agent/cli/event_lines.h).
//
// Thread-safety: none. The writer belongs to the thread that pumps the CLI's
// output, which also closes it and takes the outcome; the emitter is called on
// that thread, and while it blocks the writer blocks too (which, through the
// pipe, holds the CLI back). It must not call back into the writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/cli/bounded_buffer.h"
#include "agent/cli/codex_event.h"
#include "agent/cli/event_lines.h"
#include "agent/cli/output_decoder.h"
#include "agent/cli/turn_output.h"

namespace agent {

inline constexpr int64_t kCodexStreamCap = 1 << 20;
inline constexpr int64_t kCodexResultCap = 1 << 20;
inline constexpr size_t kMaxCodexPendingLine = kMaxEventLine;

class CodexJsonStreamWriter : public OutputDecoder {
 public:
  explicit CodexJsonStreamWriter(ChunkEmitter emit);

  // Takes more standard output; returns data.size(); never fails.
  size_t Write(std::string_view data) override;
  // Handles a last line that has no line end.
  void Close() override;
  // The collected agent messages, trimmed.
  std::string Result() const;
  // Result() as the answer; the run's exit decides the rest (ExitOutcome).
  TurnResult Outcome(const std::optional<std::string>& run_failure,
                     std::string_view stderr_text) const override;

 private:
  void ConsumeLine(std::string_view line);
  void HandleEvent();
  // Gives back the storage of an event field that grew past kKeptEventField.
  void ReleaseLargeFields();

  // The storage of event fields kept from one line for the next: enough for
  // the common event, while a rare huge one is not held on to.
  static constexpr size_t kKeptEventField = 64 << 10;

  LineCutter lines_;
  CodexJsonEvent event_;  // reused line after line
  BoundedBuffer result_;
  CappedEmitter out_;
};

}  // namespace agent
