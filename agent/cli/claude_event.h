// Decoding of one line of the Claude CLI's stream-json output (with
// "--output-format stream-json --verbose") into the fields the Claude stream
// writer acts on.
//
// Each record is read with the strict rules of the controller's wire records
// (see model/json_read.h): keys match exactly or else regardless of case,
// null leaves a field empty, a value of the wrong kind fails the record. The
// line as a whole fails when the event's own fields (or the message it
// carries) fail; one content block, tool input or permission denial of the
// wrong shape is left out alone, so that one odd block does not hide the
// rest of the line.
//
// The line is walked, never built as a tree: a line of a million blocks,
// errors or keys costs the memory of the line and of one part at a time.
// It is read twice: first for the event's own fields and for whether the
// line decodes at all, then, only when it does, for its parts (content
// blocks, result errors, permission denials), which are handed on one by one
// as they are met, so that nothing is ever acted on for a line that fails.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace agent {

// What a tool call's input says in a few words: the value of the first
// member that usually names what the tool works on (for Bash the command).
struct ClaudeToolInput {
  std::string detail;
  bool detail_is_path = false;  // a file path, shown relative to the session's directory
};

struct ClaudeBlock {
  enum class Kind { kOther, kText, kThinking, kToolUse, kToolResult };
  Kind kind = Kind::kOther;
  std::string text;     // text, thinking, or a tool result's text parts joined
  std::string tool_id;  // a tool use's id, or the id a tool result answers
  std::string tool_name;
  ClaudeToolInput input;
  bool is_error = false;  // a tool result marked as an error
};

struct ClaudeDenial {
  std::string tool_name;
  ClaudeToolInput input;
};

// The event's own fields; its parts go to ClaudeEventParts.
struct ClaudeEvent {
  std::string type;     // "system", "assistant", "user", "result", "stream_event", ...
  std::string subtype;  // "init", "api_retry", "permission_denied", "success", ...

  // system/init
  std::string cwd;
  // system/api_retry
  std::optional<int64_t> attempt, max_retries, error_status;
  std::optional<double> retry_delay_ms;
  std::string error;
  // system/permission_denied
  std::string tool_use_id;

  // assistant and user (their content blocks are parts)
  bool top_level = true;              // no parent_tool_use_id: not a subagent's message
  bool is_api_error_message = false;  // the CLI's own error text in an assistant line

  // result (its errors and permission denials are parts)
  bool is_error = false;
  bool has_result = false;  // the "result" member is present and a string
  std::string result;
};

// Takes a decoded line's parts, in the order of the line. Event is called
// once, before any part; a line that fails calls nothing. The values handed
// on may be moved from.
class ClaudeEventParts {
 public:
  virtual void Event(const ClaudeEvent& event) = 0;
  // A content block of an assistant or user line ("content" given as one
  // text comes as one text block).
  virtual void Block(ClaudeBlock& block) = 0;
  // A text element of a result's "errors".
  virtual void Error(std::string& error) = 0;
  // An element of a result's "permission_denials".
  virtual void Denial(ClaudeDenial& denial) = 0;

 protected:
  ~ClaudeEventParts() = default;
};

enum class ClaudeLine {
  kNotObject,    // not JSON, or JSON but not an object: plain text
  kUndecodable,  // a JSON object whose fields fail, or nested too deep
  kEvent,        // decoded: event filled, its parts handed to parts
};

// Decodes one line; event is reset first in any case. parts may be null
// when only the event's own fields are wanted.
ClaudeLine DecodeClaudeEvent(std::string_view line, ClaudeEvent& event, ClaudeEventParts* parts);

}  // namespace agent
