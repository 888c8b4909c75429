#include "agent/codex_stream.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "agent/codex_event.h"
#include "toolkit/text.h"

namespace agent {

codexJSONStreamWriter::codexJSONStreamWriter(ChunkEmitter emit)
    : result_(kCodexResultCap), emit_(std::move(emit)) {}

// A line longer than kMaxCodexPendingLine (for example a command output of
// tens of MiB in one event) is dropped whole: the bytes held so far are
// released, everything up to its line end is skipped, and nothing of it is
// streamed or kept. The cap only bounds memory; Codex's own events are far
// smaller in practice.
size_t codexJSONStreamWriter::Write(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  const size_t given = data.size();
  while (!data.empty()) {
    const char* nl = static_cast<const char*>(std::memchr(data.data(), '\n', data.size()));
    if (nl == nullptr) {
      if (dropping_) break;
      if (pending_.size() + data.size() > kMaxCodexPendingLine) {
        dropping_ = true;
        std::string().swap(pending_);
        break;
      }
      pending_.append(data);
      break;
    }
    size_t len = static_cast<size_t>(nl - data.data());
    if (dropping_) {
      dropping_ = false;
    } else if (pending_.empty()) {
      if (len <= kMaxCodexPendingLine) consumeLine(data.substr(0, len));
    } else if (pending_.size() + len > kMaxCodexPendingLine) {
      std::string().swap(pending_);
    } else {
      pending_.append(data.substr(0, len));
      consumeLine(pending_);
      pending_.clear();
    }
    data.remove_prefix(len + 1);
  }
  return given;
}

void codexJSONStreamWriter::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!dropping_ && !toolkit::TrimSpace(pending_).empty()) consumeLine(pending_);
  std::string().swap(pending_);
  dropping_ = false;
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
    emitLine(line);
    return;
  }
  if (event.Type == "error" || event.Type == "turn.failed") {
    std::string text(toolkit::TrimSpace(event.Message));
    if (text.empty()) text = event.ErrorMessage;
    if (!text.empty()) emitLine("Codex: " + text);
  } else if (event.Type == "item.started") {
    std::string_view command = toolkit::TrimSpace(event.Item.Command);
    if (event.Item.Type == "command_execution" && !command.empty()) {
      emitLine("$ " + std::string(command));
    }
  } else if (event.Type == "item.completed") {
    const codexJSONItem& item = event.Item;
    if (item.Type == "agent_message") {
      std::string_view text = toolkit::TrimSpace(item.Text);
      if (text.empty()) return;
      if (!result_.String().empty()) result_.Write("\n\n");
      result_.Write(text);
      emitLine(text);
    } else if (item.Type == "reasoning") {
      std::string_view text = toolkit::TrimSpace(item.Text);
      if (!text.empty()) emitLine(text);
    } else if (item.Type == "command_execution") {
      std::string_view output = toolkit::TrimSpace(item.AggregatedOutput);
      if (!output.empty()) emitLine(output);
      if (item.ExitCode && *item.ExitCode != 0) {
        emitLine("Command exited with code " + std::to_string(*item.ExitCode));
      }
    }
  }
}

void codexJSONStreamWriter::emitLine(std::string_view text) {
  if (!emit_ || emitted_ >= kCodexStreamCap) return;
  // Only what can still be streamed is copied.
  size_t room = static_cast<size_t>(kCodexStreamCap - emitted_);
  line_scratch_.assign(text.substr(0, room));
  if (line_scratch_.size() < room) line_scratch_.push_back('\n');
  emitText(line_scratch_);
}

void codexJSONStreamWriter::emitText(std::string_view text) {
  if (!emit_ || text.empty() || emitted_ >= kCodexStreamCap) return;
  size_t room = static_cast<size_t>(kCodexStreamCap - emitted_);
  if (text.size() > room) text = text.substr(0, room);
  emitted_ += static_cast<int64_t>(text.size());
  emit_(text);
}

}  // namespace agent
