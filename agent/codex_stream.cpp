#include "agent/codex_stream.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "model/json_read.h"
#include "toolkit/unicode_space.h"

namespace agent {

namespace {

using model::json::Json;
using model::json::ObjectReader;

struct codexJSONItem {
  std::string Type;
  std::string Text;
  std::string Command;
  std::string AggregatedOutput;
  std::optional<int64_t> ExitCode;
};

struct codexJSONEvent {
  std::string Type;
  std::string Message;
  const Json* Error = nullptr;  // the raw "error" value; nullptr when absent or null
  codexJSONItem Item;
};

// Decodes one line with the wire records' rules; false when the line is not
// JSON, not an object (null aside), or a field has the wrong kind.
bool decodeEvent(const Json& value, codexJSONEvent& event) {
  ObjectReader reader(value);
  reader.Field("type", event.Type);
  reader.Field("message", event.Message);
  event.Error = reader.Raw("error");
  if (!reader.status()) return false;
  const Json* item = reader.Raw("item");
  if (item == nullptr) return true;
  ObjectReader item_reader(*item);
  item_reader.Field("type", event.Item.Type);
  item_reader.Field("text", event.Item.Text);
  item_reader.Field("command", event.Item.Command);
  item_reader.Field("aggregated_output", event.Item.AggregatedOutput);
  int64_t code = 0;
  item_reader.Field("exit_code", code);
  if (item_reader.Raw("exit_code") != nullptr) event.Item.ExitCode = code;
  return static_cast<bool>(item_reader.status());
}

// The text of the "error" value: a string, or an object's "message" member.
std::string codexErrorMessage(const Json* error) {
  if (error == nullptr) return "";
  if (error->is_string()) {
    return std::string(toolkit::TrimSpace(error->get_ref<const std::string&>()));
  }
  if (error->is_object()) {
    std::string message;
    ObjectReader reader(*error);
    reader.Field("message", message);
    if (!reader.status()) return "";
    return std::string(toolkit::TrimSpace(message));
  }
  return "";
}

}  // namespace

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
  auto parsed = model::json::Parse(line);
  codexJSONEvent event;
  if (!parsed || !decodeEvent(*parsed, event)) {
    emitLine(line);
    return;
  }
  if (event.Type == "error" || event.Type == "turn.failed") {
    std::string text(toolkit::TrimSpace(event.Message));
    if (text.empty()) text = codexErrorMessage(event.Error);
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
