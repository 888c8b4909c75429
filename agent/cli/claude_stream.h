// ClaudeStreamWriter: the sink for the Claude CLI's standard output when its
// configured arguments ask for "--output-format stream-json" (the CLI then
// prints one JSON event per line). Like the Codex stream it streams readable
// text for the events an operator follows while the CLI works, and it makes
// the turn's outcome from the stream's final "result" event.
//
// Streamed, each as one line or block ending in "\n":
//   an assistant text block          the text (the CLI's own API error text
//                                    after "Claude: ")
//   a tool use                       "$ command" for Bash, otherwise the tool's
//                                    name and what it works on ("Write a.txt";
//                                    paths relative to the session directory),
//                                    cut to one short line
//   a tool result                    its text, cut to kClaudeToolResultShown
//                                    bytes; after "Tool error: " when marked as
//                                    an error, after "Permission denied: " when
//                                    the permission system refused the call
//   an API retry                     "Claude: API request failed (...); retry
//                                    N/M in S s"
//   a result marked as an error      "Claude: " + its text, unless that same
//                                    text was just streamed as an API error
// At Close: the thinking, after "Thinking: ", only when no text block came
// at all, then one "Denied tool call: " + tool line per refusal the result
// lists. Partial-message events ("stream_event") are ignored: every block
// they spell out also arrives whole in an assistant line, so nothing is
// streamed twice. Events that fail to decode or whose kind is not known are
// skipped. A line that is not a JSON object (a launcher's or wrapper's own
// message, a warning) is streamed as it is, trimmed, and the last one is
// kept for the error text of a stream that ends without a result.
//
// Limits: at most kClaudeStreamCap bytes streamed and kClaudeKeptCap bytes
// kept for the answer and for each error text; an unfinished line is held up
// to kMaxEventLine bytes, a longer line is dropped whole
// (agent/cli/event_lines.h). Lines are decoded without building them as a tree
// (agent/cli/claude_event.h), so a line costs about its own size however many
// values it holds; what is kept of a line's errors and refusals stops at the
// caps. The output never depends on how the bytes were split across writes.
//
// Memory: buffers grown for a large line stay until the writer is destroyed
// at the turn's end; then, when the turn read more than kClaudeTrimAfter
// bytes, the freed memory is given back to the system at once.
//
// Thread-safety: none. The writer belongs to the thread that pumps the CLI's
// output, which also closes it and takes the outcome; the emitter is called on
// that thread, and while it blocks the writer blocks too (which, through the
// pipe, holds the CLI back). It must not call back into the writer.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/cli/bounded_buffer.h"
#include "agent/cli/claude_event.h"
#include "agent/cli/event_lines.h"
#include "agent/cli/output_decoder.h"
#include "agent/cli/turn_output.h"

namespace agent {

inline constexpr int64_t kClaudeStreamCap = 1 << 20;
inline constexpr int64_t kClaudeKeptCap = 1 << 20;
inline constexpr size_t kClaudeToolResultShown = 4096;
inline constexpr size_t kClaudeToolLineShown = 200;
inline constexpr int64_t kClaudeTrimAfter = 64 << 10;

class ClaudeStreamWriter : public OutputDecoder, private ClaudeEventParts {
 public:
  explicit ClaudeStreamWriter(ChunkEmitter emit);
  ClaudeStreamWriter(const ClaudeStreamWriter&) = delete;
  ClaudeStreamWriter& operator=(const ClaudeStreamWriter&) = delete;

  // Takes more standard output; returns data.size(); never fails.
  size_t Write(std::string_view data) override;
  // Handles a last line without a line end and streams the end-of-turn lines
  // (thinking when it is all there is, permission refusals). Once.
  void Close() override;

  // The turn's outcome, after Close, given how the run ended (run_failure:
  // nullopt for exit status 0, else the run's failure text such as
  // "exit status 1") and the CLI's standard error.
  //   success: exit status 0, a result event, and that result not an error.
  //   content: the result's text when the result is not an error; otherwise
  //            the top-level assistant text seen, blocks joined by a blank line.
  //   error_message (when not success): the trimmed standard error; else the
  //            error result's text (or its "errors"); else, without a result,
  //            the last line that was not a JSON object; else the run's
  //            failure text; else "claude reported an error (subtype)" for an
  //            error result without any text, or kClaudeNoResult without a
  //            result.
  TurnResult Outcome(const std::optional<std::string>& run_failure,
                     std::string_view stderr_text) const override;

 private:
  // Declared first, so destroyed last: once every buffer is gone.
  struct HeapRelease {
    bool wanted = false;
    ~HeapRelease();
  };

  void ConsumeLine(std::string_view line);
  void ConsumePlainLine(std::string_view line);
  // ClaudeEventParts: a decoded line's parts as the decoder meets them.
  void Event(const ClaudeEvent& event) override;
  void Block(ClaudeBlock& block) override;
  void Error(std::string& error) override;
  void Denial(ClaudeDenial& denial) override;
  void ConsumeAssistantBlock(const ClaudeEvent& event, const ClaudeBlock& block);
  void ConsumeToolResult(const ClaudeBlock& block);
  void BeginResult(const ClaudeEvent& event);
  void FinishResult();
  void ConsumeApiRetry(const ClaudeEvent& event);
  std::string ToolLine(std::string_view name, const ClaudeToolInput& input) const;
  std::string ResultErrorText() const;

  HeapRelease heap_release_;
  int64_t bytes_read_ = 0;
  const ClaudeEvent* event_ = nullptr;  // the line being decoded
  LineCutter lines_;
  CappedEmitter out_;
  bool closed_ = false;
  std::string cwd_;                     // the session's directory, from the init event
  BoundedBuffer assistant_text_;        // top-level text blocks
  BoundedBuffer thinking_;              // held back unless it is all there is
  bool saw_text_ = false;               // any text block streamed
  std::string last_api_error_;          // the last API error text streamed
  std::deque<std::string> denied_ids_;  // recent refused tool calls

  // The final result event.
  bool has_result_ = false;
  bool result_is_error_ = false;
  bool result_has_text_ = false;  // the event has a "result" member
  std::string result_text_;       // cut to kClaudeKeptCap
  std::string result_subtype_;
  std::string result_errors_;              // trimmed and joined by "; ", cut to kClaudeKeptCap
  std::vector<std::string> denial_lines_;  // tool lines of the refused calls
  size_t denial_lines_size_ = 0;           // up to what can be streamed
  std::string last_plain_line_;            // cut to kClaudeKeptCap
};

// The error text of a Claude stream that ended without a result event and
// without any other sign of failure.
inline constexpr char kClaudeNoResult[] = "claude stream ended without a result";

}  // namespace agent
