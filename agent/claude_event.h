// Decoding of one line of the Claude CLI's stream-json output (with
// "--output-format stream-json --verbose") into the fields the Claude stream
// writer acts on.
//
// Each record is read with the strict rules of the controller's wire records
// (see model/json_read.h): keys match exactly or else regardless of case,
// null leaves a field empty, a value of the wrong kind fails the record. The
// line as a whole fails when it is not a JSON object or when the event's own
// fields (or the message it carries) fail; one content block, tool input or
// permission denial of the wrong shape is left out alone, so that one odd
// block does not hide the rest of the line.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

  // assistant and user
  bool top_level = true;              // no parent_tool_use_id: not a subagent's message
  bool is_api_error_message = false;  // the CLI's own error text in an assistant line
  std::vector<ClaudeBlock> content;

  // result
  bool is_error = false;
  bool has_result = false;  // the "result" member is present and a string
  std::string result;
  std::vector<std::string> errors;
  std::vector<ClaudeDenial> permission_denials;
};

// True when the line is a JSON object whose fields decode; event is then
// filled (it is reset first in any case).
bool DecodeClaudeEvent(std::string_view line, ClaudeEvent& event);

}  // namespace agent
