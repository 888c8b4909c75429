#include "agent/codex_stream.h"

#include "agent/codex_event.h"
#include "toolkit/text.h"

namespace agent {

codexJSONStreamWriter::codexJSONStreamWriter(ChunkEmitter emit)
    : lines_(kMaxCodexPendingLine),
      result_(kCodexResultCap),
      out_(std::move(emit), kCodexStreamCap) {}

size_t codexJSONStreamWriter::Write(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.Write(data, [this](std::string_view line) { consumeLine(line); });
  return data.size();
}

void codexJSONStreamWriter::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.Close([this](std::string_view line) { consumeLine(line); });
}

std::string codexJSONStreamWriter::Result() const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::string(toolkit::TrimSpace(result_.String()));
}

void codexJSONStreamWriter::consumeLine(std::string_view line) {
  line = toolkit::TrimSpace(line);
  if (line.empty()) return;
  codexJSONEvent event;
  if (decodeCodexEvent(line, event) != DecodeResult::kDecoded) {
    out_.Line(line);
    return;
  }
  if (event.Type == "error" || event.Type == "turn.failed") {
    std::string text(toolkit::TrimSpace(event.Message));
    if (text.empty()) text = event.ErrorMessage;
    if (!text.empty()) out_.Line("Codex: " + text);
  } else if (event.Type == "item.started") {
    std::string_view command = toolkit::TrimSpace(event.Item.Command);
    if (event.Item.Type == "command_execution" && !command.empty()) {
      out_.Line("$ " + std::string(command));
    }
  } else if (event.Type == "item.completed") {
    const codexJSONItem& item = event.Item;
    if (item.Type == "agent_message") {
      std::string_view text = toolkit::TrimSpace(item.Text);
      if (text.empty()) return;
      if (!result_.String().empty()) result_.Write("\n\n");
      result_.Write(text);
      out_.Line(text);
    } else if (item.Type == "reasoning") {
      std::string_view text = toolkit::TrimSpace(item.Text);
      if (!text.empty()) out_.Line(text);
    } else if (item.Type == "command_execution") {
      std::string_view output = toolkit::TrimSpace(item.AggregatedOutput);
      if (!output.empty()) out_.Line(output);
      if (item.ExitCode && *item.ExitCode != 0) {
        out_.Line("Command exited with code " + std::to_string(*item.ExitCode));
      }
    }
  }
}

}  // namespace agent
