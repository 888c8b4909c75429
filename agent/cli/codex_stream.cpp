/*
 * Turns a Codex JSON event stream into readable lines plus the turn's result text. Write feeds
 * bytes to the line splitter, which calls ConsumeLine for each line, and Close lets the splitter
 * deliver what it still holds. Each line is decoded into the reused event_. Lines that fail to
 * decode are shown as they are, and decoded ones go to HandleEvent, which writes display lines to
 * out_ and agent messages to result_.
 */
#include "agent/cli/codex_stream.h"

#include "toolkit/text.h"

namespace agent {

CodexJsonStreamWriter::CodexJsonStreamWriter(ChunkEmitter emit)
    : lines_(kMaxCodexPendingLine),
      result_(kCodexResultCap),
      out_(std::move(emit), kCodexStreamCap) {}

// Always reports every byte as taken, whatever the caps later keep.
size_t CodexJsonStreamWriter::Write(std::string_view data) {
  lines_.Write(data, [this](std::string_view line) { ConsumeLine(line); });
  return data.size();
}

void CodexJsonStreamWriter::Close() {
  lines_.Close([this](std::string_view line) { ConsumeLine(line); });
}

std::string CodexJsonStreamWriter::Result() const {
  return std::string(toolkit::TrimSpace(result_.String()));
}

TurnResult CodexJsonStreamWriter::Outcome(const std::optional<std::string>& run_failure,
                                          std::string_view stderr_text) const {
  return ExitOutcome(Result(), run_failure, stderr_text);
}

void CodexJsonStreamWriter::ConsumeLine(std::string_view line) {
  line = toolkit::TrimSpace(line);
  // Blank lines produce nothing.
  if (line.empty()) return;
  if (DecodeCodexEvent(line, event_) != DecodeResult::kDecoded) {
    out_.Line(line);
  } else {
    HandleEvent();
  }
  // Runs after either path, so an oversized field is freed before the next line.
  ReleaseLargeFields();
}

void CodexJsonStreamWriter::ReleaseLargeFields() {
  for (std::string* field :
       {&event_.type, &event_.message, &event_.error_message, &event_.item.type, &event_.item.text,
        &event_.item.command, &event_.item.aggregated_output}) {
    // A field that grew past kKeptEventField is freed so one huge output does not stay allocated.
    // Smaller ones keep their storage for reuse across lines.
    if (field->capacity() > kKeptEventField) std::string().swap(*field);
  }
}

void CodexJsonStreamWriter::HandleEvent() {
  const CodexJsonEvent& event = event_;
  if (event.type == "error" || event.type == "turn.failed") {
    std::string text(toolkit::TrimSpace(event.message));
    // The event's message is preferred; the "error" value's text is the fallback.
    if (text.empty()) text = event.error_message;
    if (!text.empty()) out_.Line("Codex: " + text);
  } else if (event.type == "item.started") {
    std::string_view command = toolkit::TrimSpace(event.item.command);
    if (event.item.type == "command_execution" && !command.empty()) {
      out_.Line("$ " + std::string(command));
    }
  } else if (event.type == "item.completed") {
    const CodexJsonItem& item = event.item;
    if (item.type == "agent_message") {
      std::string_view text = toolkit::TrimSpace(item.text);
      if (text.empty()) return;
      // Agent messages are joined by a blank line: "A" then "B" gives "A\n\nB".
      if (!result_.String().empty()) result_.Write("\n\n");
      result_.Write(text);
      out_.Line(text);
    } else if (item.type == "reasoning") {
      std::string_view text = toolkit::TrimSpace(item.text);
      if (!text.empty()) out_.Line(text);
    } else if (item.type == "command_execution") {
      std::string_view output = toolkit::TrimSpace(item.aggregated_output);
      if (!output.empty()) out_.Line(output);
      // An absent or null exit code shows nothing, and so does zero.
      if (item.exit_code && *item.exit_code != 0) {
        out_.Line("Command exited with code " + std::to_string(*item.exit_code));
      }
    }
  }
}

}  // namespace agent
