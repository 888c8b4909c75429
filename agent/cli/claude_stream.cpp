#include "agent/cli/claude_stream.h"

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "toolkit/text.h"

namespace agent {

namespace {

using toolkit::TrimSpace;

// Refusals are matched to their tool results by id; only the latest few
// matter, since a result follows its refusal at once. The CLI's ids are a
// few dozen bytes; longer ones are not remembered, which bounds the memory.
constexpr size_t kRememberedDenials = 64;
constexpr size_t kMaxToolID = 256;
// Paths are shown relative to the session's directory; a longer one than
// any real directory is not kept.
constexpr size_t kMaxCwd = 4096;
constexpr std::string_view kDeniedPrefix = "Denied tool call: ";

// The length of the longest prefix of text no longer than max that does not
// end inside a UTF-8 character.
size_t CutPoint(std::string_view text, size_t max) {
  if (text.size() <= max) return text.size();
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut--;
  return cut;
}

// The first line of text, trimmed and cut to max bytes; " …" marks that
// something was left out.
std::string ShortLine(std::string_view text, size_t max) {
  text = TrimSpace(text);
  bool more = false;
  if (size_t nl = text.find('\n'); nl != std::string_view::npos) {
    text = TrimSpace(text.substr(0, nl));
    more = true;
  }
  if (text.size() > max) {
    text = text.substr(0, CutPoint(text, max));
    more = true;
  }
  std::string out(text);
  if (more) out += " \xE2\x80\xA6";
  return out;
}

void AppendBlock(BoundedBuffer& buffer, std::string_view text) {
  if (!buffer.String().empty()) buffer.Write("\n\n");
  buffer.Write(text);
}

}  // namespace

ClaudeStreamWriter::HeapRelease::~HeapRelease() {
  // A large line leaves the allocator holding freed pages (and raises its
  // threshold for giving large blocks straight back): hand them back now
  // rather than leave the agent's idle memory at the turn's peak.
  if (wanted) ::malloc_trim(0);
}

ClaudeStreamWriter::ClaudeStreamWriter(ChunkEmitter emit)
    : out_(std::move(emit), kClaudeStreamCap),
      assistant_text_(kClaudeKeptCap),
      thinking_(kClaudeKeptCap) {}

size_t ClaudeStreamWriter::Write(std::string_view data) {
  bytes_read_ += static_cast<int64_t>(data.size());
  if (bytes_read_ > kClaudeTrimAfter) heap_release_.wanted = true;
  lines_.Write(data, [this](std::string_view line) { ConsumeLine(line); });
  return data.size();
}

void ClaudeStreamWriter::Close() {
  if (closed_) return;
  closed_ = true;
  lines_.Close([this](std::string_view line) { ConsumeLine(line); });
  if (!saw_text_ && !thinking_.String().empty()) out_.Line("Thinking: " + thinking_.String());
  for (const auto& denied : denial_lines_) out_.Line(std::string(kDeniedPrefix) + denied);
}

void ClaudeStreamWriter::ConsumeLine(std::string_view line) {
  line = TrimSpace(line);
  if (line.empty()) return;
  ClaudeEvent event;
  ClaudeLine decoded = DecodeClaudeEvent(line, event, this);
  event_ = nullptr;
  if (decoded == ClaudeLine::kNotObject) {
    ConsumePlainLine(line);
    return;
  }
  if (decoded != ClaudeLine::kEvent) return;
  if (event.type == "system") {
    if (event.subtype == "init") {
      std::string_view cwd = TrimSpace(event.cwd);
      cwd_ = cwd.size() <= kMaxCwd ? std::string(cwd) : std::string();
    } else if (event.subtype == "api_retry") {
      ConsumeApiRetry(event);
    } else if (event.subtype == "permission_denied" && !event.tool_use_id.empty() &&
               event.tool_use_id.size() <= kMaxToolID) {
      if (denied_ids_.size() == kRememberedDenials) denied_ids_.pop_front();
      denied_ids_.push_back(std::move(event.tool_use_id));
    }
  } else if (event.type == "result") {
    FinishResult();
  }
}

// Like the Codex stream's lines that are not events: the CLI's launcher or
// a wrapper speaks in plain text, and when it fails that text is the reason.
void ClaudeStreamWriter::ConsumePlainLine(std::string_view line) {
  out_.Line(line);
  last_plain_line_.assign(line.substr(0, CutPoint(line, kClaudeKeptCap)));
}

void ClaudeStreamWriter::Event(const ClaudeEvent& event) {
  event_ = &event;
  if (event.type == "result") BeginResult(event);
}

void ClaudeStreamWriter::Block(ClaudeBlock& block) {
  if (event_->type == "assistant") {
    ConsumeAssistantBlock(*event_, block);
  } else if (event_->type == "user" && block.kind == ClaudeBlock::Kind::kToolResult) {
    ConsumeToolResult(block);
  }
}

void ClaudeStreamWriter::Error(std::string& error) {
  // Kept joined, as the error text shows them, and only as far as it does.
  constexpr size_t kCap = kClaudeKeptCap;
  if (event_->type != "result" || result_errors_.size() >= kCap) return;
  std::string_view trimmed = TrimSpace(error);
  if (trimmed.empty()) return;
  if (!result_errors_.empty()) result_errors_ += "; ";
  if (result_errors_.size() < kCap)
    result_errors_.append(trimmed.substr(0, kCap - result_errors_.size()));
  if (result_errors_.size() > kCap) result_errors_.resize(kCap);
}

void ClaudeStreamWriter::Denial(ClaudeDenial& denial) {
  // Only what can still be streamed at the end is kept.
  if (event_->type != "result" || denial_lines_size_ >= static_cast<size_t>(kClaudeStreamCap)) {
    return;
  }
  denial_lines_.push_back(ToolLine(denial.tool_name, denial.input));
  denial_lines_size_ += kDeniedPrefix.size() + denial_lines_.back().size() + 1;
}

void ClaudeStreamWriter::ConsumeAssistantBlock(const ClaudeEvent& event, const ClaudeBlock& block) {
  switch (block.kind) {
    case ClaudeBlock::Kind::kText: {
      std::string_view text = TrimSpace(block.text);
      if (text.empty()) break;
      saw_text_ = true;
      // A subagent's messages are progress; only the session's own are
      // the answer.
      if (event.top_level) AppendBlock(assistant_text_, text);
      if (event.is_api_error_message) {
        last_api_error_.assign(text.substr(0, CutPoint(text, kClaudeKeptCap)));
        out_.Line("Claude: " + std::string(text));
      } else {
        out_.Line(text);
      }
      break;
    }
    case ClaudeBlock::Kind::kThinking: {
      std::string_view text = TrimSpace(block.text);
      if (!text.empty()) AppendBlock(thinking_, text);
      break;
    }
    case ClaudeBlock::Kind::kToolUse:
      out_.Line(ToolLine(block.tool_name, block.input));
      break;
    default:
      break;
  }
}

void ClaudeStreamWriter::ConsumeToolResult(const ClaudeBlock& block) {
  bool refused = !block.tool_id.empty() && std::find(denied_ids_.begin(), denied_ids_.end(),
                                                     block.tool_id) != denied_ids_.end();
  std::string_view mark = refused ? "Permission denied" : block.is_error ? "Tool error" : "";
  std::string_view body = TrimSpace(block.text);
  if (body.empty()) {
    if (!mark.empty()) out_.Line(mark);
    return;
  }
  std::string line;
  if (!mark.empty()) line.append(mark).append(": ");
  size_t shown = CutPoint(body, kClaudeToolResultShown);
  line.append(body.substr(0, shown));
  if (shown < body.size()) {
    line += "\n\xE2\x80\xA6 (" + std::to_string(body.size() - shown) + " more bytes)";
  }
  out_.Line(line);
}

void ClaudeStreamWriter::ConsumeApiRetry(const ClaudeEvent& event) {
  std::string why;
  if (event.error_status) why = std::to_string(*event.error_status);
  std::string_view error = TrimSpace(event.error);
  if (!error.empty()) {
    if (!why.empty()) why += " ";
    why += ShortLine(error, kClaudeToolLineShown);
  }
  std::string line = "Claude: API request failed";
  if (!why.empty()) line += " (" + why + ")";
  line += "; retry";
  if (event.attempt) {
    line += " " + std::to_string(*event.attempt);
    if (event.max_retries) line += "/" + std::to_string(*event.max_retries);
  }
  if (event.retry_delay_ms && std::isfinite(*event.retry_delay_ms) && *event.retry_delay_ms >= 0 &&
      *event.retry_delay_ms < 1e9) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, " in %.1f s", *event.retry_delay_ms / 1000);
    line += seconds;
  }
  out_.Line(line);
}

void ClaudeStreamWriter::BeginResult(const ClaudeEvent& event) {
  has_result_ = true;
  result_is_error_ = event.is_error;
  result_has_text_ = event.has_result;
  std::string_view text = TrimSpace(event.result);
  result_text_.assign(text.substr(0, kClaudeKeptCap));
  result_subtype_ = event.subtype;
  result_errors_.clear();
  denial_lines_.clear();
  denial_lines_size_ = 0;
}

void ClaudeStreamWriter::FinishResult() {
  if (!result_is_error_) return;
  std::string error = ResultErrorText();
  // The CLI's API failures come twice: as an assistant line, then as the result.
  if (!error.empty() && error != last_api_error_) out_.Line("Claude: " + error);
}

std::string ClaudeStreamWriter::ResultErrorText() const {
  return result_text_.empty() ? result_errors_ : result_text_;
}

std::string ClaudeStreamWriter::ToolLine(std::string_view name,
                                         const ClaudeToolInput& input) const {
  std::string tool = ShortLine(name, kClaudeToolLineShown);
  if (tool.empty()) tool = "tool";
  std::string_view detail = input.detail;
  if (input.detail_is_path && !cwd_.empty()) {
    std::string prefix = cwd_.ends_with('/') ? cwd_ : cwd_ + "/";
    if (detail.size() > prefix.size() && detail.starts_with(prefix)) {
      detail.remove_prefix(prefix.size());
    }
  }
  std::string shown = ShortLine(detail, kClaudeToolLineShown);
  if (tool == "Bash" && !shown.empty()) return "$ " + shown;
  if (shown.empty()) return tool;
  return tool + " " + shown;
}

TurnResult ClaudeStreamWriter::Outcome(const std::optional<std::string>& run_failure,
                                       std::string_view stderr_text) const {
  TurnResult outcome;
  const bool answered = has_result_ && !result_is_error_;
  if (answered && result_has_text_) {
    outcome.content = result_text_;
  } else {
    outcome.content = std::string(TrimSpace(assistant_text_.String()));
  }
  if (!run_failure && answered) {
    outcome.success = true;
    return outcome;
  }
  std::string_view stderr_trimmed = TrimSpace(stderr_text);
  std::string result_error = has_result_ && result_is_error_ ? ResultErrorText() : "";
  if (!stderr_trimmed.empty()) {
    outcome.error_message = std::string(stderr_trimmed);
  } else if (!result_error.empty()) {
    outcome.error_message = std::move(result_error);
  } else if (!has_result_ && !last_plain_line_.empty()) {
    outcome.error_message = last_plain_line_;
  } else if (run_failure) {
    outcome.error_message = *run_failure;
  } else if (has_result_) {
    outcome.error_message = "claude reported an error";
    if (!result_subtype_.empty()) outcome.error_message += " (" + result_subtype_ + ")";
  } else {
    outcome.error_message = kClaudeNoResult;
  }
  return outcome;
}

}  // namespace agent
