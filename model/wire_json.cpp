#include "model/wire_json.h"

#include <charconv>
#include <cmath>

#include "toolkit/quote.h"

namespace model::wire {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes one object in field order: Key() adds the separator and the key,
// the caller then appends the value.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ObjectWriter& Key(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += key;  // keys are plain ASCII literals
    out_ += "\":";
    return *this;
  }
  void Text(std::string_view key, std::string_view value) {
    AppendJSONString(Key(key).out_, value);
  }
  void Int(std::string_view key, int64_t value) { Key(key).out_ += std::to_string(value); }
  void Bool(std::string_view key, bool value) { Key(key).out_ += value ? "true" : "false"; }
  void ID(std::string_view key, snowflake::ID value) { Key(key).out_ += value.MarshalJSON(); }
  void Float(std::string_view key, double value) {
    Key(key);
    if (!std::isfinite(value)) value = 0;  // callers refuse these before encoding
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, res.ptr);
  }
  std::string& out() { return out_; }
  void Close() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

void AppendChunk(std::string& out, const request::MessageChunkEntry& r) {
  ObjectWriter w(out);
  w.Int("sequence", r.Sequence);
  w.Text("content", r.Content);
  w.Close();
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    // Copy runs of plain ASCII in one go.
    size_t start = i;
    while (i < text.size()) {
      unsigned char c = text[i];
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      i++;
    }
    out.append(text.data() + start, i - start);
    if (i == text.size()) break;
    unsigned char c = text[i];
    if (c >= 0x80) {
      char32_t rune;
      size_t n = toolkit::DecodeUTF8(text.substr(i), &rune);
      if (n == 0) {
        out += "\xEF\xBF\xBD";  // U+FFFD for each byte that starts no valid sequence
        i++;
      } else {
        out.append(text.data() + i, n);
        i += n;
      }
      continue;
    }
    i++;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out += '"';
}

std::string Encode(const request::RegisterRequest& r) {
  std::string out;
  ObjectWriter w(out);
  w.Text("agentKey", r.AgentKey);
  w.Text("hostname", r.Hostname);
  w.Text("operatingSystem", r.OperatingSystem);
  w.Text("architecture", r.Architecture);
  w.Text("cpuInfo", r.CPUInfo);
  w.Int("memoryTotal", r.MemoryTotal);
  w.Text("codexVersion", r.CodexVersion);
  w.Text("agentVersion", r.AgentVersion);
  if (r.CurrentMessageID.value() != 0) w.ID("currentMessageId", r.CurrentMessageID);
  w.Close();
  return out;
}

std::string Encode(const request::HeartbeatRequest& r) {
  std::string out;
  ObjectWriter w(out);
  w.Float("cpuUsage", r.CPUUsage);
  w.Int("memoryUsed", r.MemoryUsed);
  w.Text("codexVersion", r.CodexVersion);
  w.Bool("busy", r.Busy);
  w.Close();
  return out;
}

std::string Encode(const request::MessageChunkEntry& r) {
  std::string out;
  AppendChunk(out, r);
  return out;
}

std::string Encode(const request::MessageChunkUploadRequest& r) {
  size_t size = 64;
  for (const auto& c : r.Chunks) size += c.Content.size() + 48;
  std::string out;
  out.reserve(size);
  ObjectWriter w(out);
  w.ID("messageId", r.MessageID);
  w.Key("chunks");
  out += '[';
  for (size_t i = 0; i < r.Chunks.size(); i++) {
    if (i > 0) out += ',';
    AppendChunk(out, r.Chunks[i]);
  }
  out += ']';
  w.Close();
  return out;
}

std::string Encode(const request::MessageResultRequest& r) {
  std::string out;
  ObjectWriter w(out);
  w.ID("messageId", r.MessageID);
  w.Bool("success", r.Success);
  if (r.Paused) w.Bool("paused", true);
  if (r.Cancelled) w.Bool("cancelled", true);
  w.Text("content", r.Content);
  w.Text("errorMessage", r.ErrorMessage);
  w.Close();
  return out;
}

std::string EncodeAcknowledge(snowflake::ID command_id) {
  std::string out;
  ObjectWriter w(out);
  w.ID("commandId", command_id);
  w.Close();
  return out;
}

toolkit::Status Decode(const json::Json& value, std::string_view raw,
                       response::RegisterResult& out) {
  json::ObjectReader r(value, raw);
  r.Field("agentId", out.AgentID);
  r.Field("agentToken", out.AgentToken);
  r.Field("status", out.Status);
  r.Field("heartbeatIntervalSeconds", out.HeartbeatIntervalSeconds);
  return r.status();
}

toolkit::Status Decode(const json::Json& value, std::string_view raw,
                       response::CommandDispatch& out) {
  json::ObjectReader r(value, raw);
  r.Field("commandId", out.CommandID);
  r.Field("conversationId", out.ConversationID);
  r.Field("userMessageId", out.UserMessageID);
  r.Field("assistantMessageId", out.AssistantMessageID);
  r.Field("type", out.Type);
  r.Field("cliType", out.CLIType);
  r.Field("permissionMode", out.PermissionMode);
  r.Field("workingDirectory", out.WorkingDirectory);
  r.Field("prompt", out.Prompt);
  r.Field("nextChunkSequence", out.NextChunkSequence);
  return r.status();
}

toolkit::Status Decode(const json::Json& value, std::string_view raw,
                       response::CommandControlStatus& out) {
  json::ObjectReader r(value, raw);
  r.Field("status", out.Status);
  return r.status();
}

}  // namespace model::wire
