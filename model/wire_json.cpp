/*
 * Writes the controller's wire records as JSON text with keys in field order, and reads them back
 * from parsed values through json::ObjectReader. Encoding appends straight into one string through
 * ObjectWriter: its constructor writes the opening brace, each Key call puts a comma before every
 * key but the first, and Close must come last to write the closing brace. Text values go through
 * AppendJsonString, which escapes control bytes, quotes and backslashes and turns invalid UTF-8
 * into U+FFFD. Each Decode builds one reader over the value, calls Field once per key, and returns
 * the reader's first failure or success.
 */
#include "model/wire_json.h"

#include <charconv>
#include <cmath>

#include "toolkit/hex.h"
#include "toolkit/utf8.h"

namespace model::wire {

namespace {

// Writes one object in field order: Key() adds the separator and the key,
// the caller then appends the value.
class ObjectWriter {
 public:
  // The brace is written at construction, so the writer must be built exactly where the object
  // starts in out, and nothing else may be appended to out between its members except through Key.
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ObjectWriter& Key(std::string_view key) {
    // first_ puts the comma before every key except the first, so two members come out as
    // {"a":1,"b":2} with no leading or trailing comma.
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += key;  // keys are plain ASCII literals
    out_ += "\":";
    return *this;
  }
  void Text(std::string_view key, std::string_view value) {
    // Key returns the writer itself, so the value is appended right after the colon it wrote.
    AppendJsonString(Key(key).out_, value);
  }
  void Int(std::string_view key, int64_t value) { Key(key).out_ += std::to_string(value); }
  void Bool(std::string_view key, bool value) { Key(key).out_ += value ? "true" : "false"; }
  void ID(std::string_view key, snowflake::ID value) { Key(key).out_ += value.MarshalJson(); }
  void Float(std::string_view key, double value) {
    Key(key);
    if (!std::isfinite(value)) value = 0;  // callers refuse these before encoding
    char buf[32];
    // With no format given, to_chars writes the shortest text that reads back as the same double,
    // for example 0.25 as 0.25 and 1e300 as 1e+300; such text stays well under the 32 bytes of
    // buf.
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, res.ptr);
  }
  std::string& out() { return out_; }
  void Close() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

// Shared by the lone chunk encoder and the upload's array, so a chunk has the same keys and order
// in both.
void AppendChunk(std::string& out, const request::MessageChunkEntry& r) {
  ObjectWriter w(out);
  w.Int("sequence", r.sequence);
  w.Text("content", r.content);
  w.Close();
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  // Room for the text and its two quotes; escapes and U+FFFD replacements may still grow the
  // string past it.
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    // Copy runs of plain ASCII in one go.
    size_t start = i;
    while (i < text.size()) {
      unsigned char c = text[i];
      // A run ends at a control byte, a non-ASCII byte, a quote or a backslash; every other byte,
      // '/' included, is copied as it stands.
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      i++;
    }
    out.append(text.data() + start, i - start);
    if (i == text.size()) break;
    unsigned char c = text[i];
    if (c >= 0x80) {
      char32_t rune;
      // n is the length of a valid UTF-8 sequence at i, which is copied unescaped; 0 means none
      // starts there, so "\xC3(" gives U+FFFD for the lone lead byte and then "(" in the next
      // plain run.
      size_t n = toolkit::DecodeUtf8(text.substr(i), &rune);
      if (n == 0) {
        out += "\xEF\xBF\xBD";  // U+FFFD for each byte that starts no valid sequence
        i++;
      } else {
        out.append(text.data() + i, n);
        i += n;
      }
      continue;
    }
    // i moves past the special byte before the switch, so each case only has to write its escape.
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
        toolkit::AppendHexByte(out, c);
    }
  }
  out += '"';
}

std::string Encode(const request::RegisterRequest& r) {
  std::string out;
  ObjectWriter w(out);
  w.Text("agentKey", r.agent_key);
  w.Text("hostname", r.hostname);
  w.Text("operatingSystem", r.operating_system);
  w.Text("architecture", r.architecture);
  w.Text("cpuInfo", r.cpu_info);
  w.Int("memoryTotal", r.memory_total);
  w.Text("codexVersion", r.codex_version);
  w.Text("agentVersion", r.agent_version);
  // An ID of 0 writes no key at all, so reading the record back leaves the holder's
  // currentMessageId as it was.
  if (r.current_message_id.value() != 0) w.ID("currentMessageId", r.current_message_id);
  w.Close();
  return out;
}

std::string Encode(const request::HeartbeatRequest& r) {
  std::string out;
  ObjectWriter w(out);
  // A NaN or infinite cpu_usage is written as 0, keeping the record valid JSON.
  w.Float("cpuUsage", r.cpu_usage);
  w.Int("memoryUsed", r.memory_used);
  w.Text("codexVersion", r.codex_version);
  w.Bool("busy", r.busy);
  w.Close();
  return out;
}

std::string Encode(const request::MessageChunkEntry& r) {
  std::string out;
  AppendChunk(out, r);
  return out;
}

std::string Encode(const request::MessageChunkUploadRequest& r) {
  // A size guess: 64 bytes for the envelope and 48 per chunk for its keys, sequence, quotes and
  // comma, plus its content; two 100-byte chunks reserve 64 + 2 * 148 = 360 bytes.
  size_t size = 64;
  for (const auto& c : r.chunks) size += c.content.size() + 48;
  std::string out;
  out.reserve(size);
  ObjectWriter w(out);
  w.ID("messageId", r.message_id);
  // ObjectWriter has no array method, so after the key the brackets and commas are written by hand
  // and each chunk object is appended into the same string by AppendChunk.
  w.Key("chunks");
  out += '[';
  for (size_t i = 0; i < r.chunks.size(); i++) {
    if (i > 0) out += ',';
    AppendChunk(out, r.chunks[i]);
  }
  out += ']';
  w.Close();
  return out;
}

std::string Encode(const request::MessageResultRequest& r) {
  std::string out;
  ObjectWriter w(out);
  w.ID("messageId", r.message_id);
  w.Bool("success", r.success);
  // paused and cancelled appear only when true, while content and errorMessage are written even
  // when empty.
  if (r.paused) w.Bool("paused", true);
  if (r.cancelled) w.Bool("cancelled", true);
  w.Text("content", r.content);
  w.Text("errorMessage", r.error_message);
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
  r.Field("agentId", out.agent_id);
  r.Field("agentToken", out.agent_token);
  r.Field("status", out.status);
  // heartbeat_interval_seconds is a long, so the signed template checks the value against long's
  // own range.
  r.Field("heartbeatIntervalSeconds", out.heartbeat_interval_seconds);
  return r.status();
}

toolkit::Status Decode(const json::Json& value, std::string_view raw,
                       response::CommandDispatch& out) {
  json::ObjectReader r(value, raw);
  // The IDs are read with raw, so each is judged on its bytes as received, and a null ID fails the
  // whole record.
  r.Field("commandId", out.command_id);
  r.Field("conversationId", out.conversation_id);
  r.Field("userMessageId", out.user_message_id);
  r.Field("assistantMessageId", out.assistant_message_id);
  r.Field("type", out.type);
  r.Field("cliType", out.cli_type);
  r.Field("permissionMode", out.permission_mode);
  r.Field("workingDirectory", out.working_directory);
  r.Field("prompt", out.prompt);
  r.Field("nextChunkSequence", out.next_chunk_sequence);
  return r.status();
}

toolkit::Status Decode(const json::Json& value, std::string_view raw,
                       response::CommandControlStatus& out) {
  json::ObjectReader r(value, raw);
  r.Field("status", out.status);
  return r.status();
}

toolkit::Status Decode(const json::Json& value, std::string_view raw,
                       request::RegisterRequest& out) {
  json::ObjectReader r(value, raw);
  r.Field("agentKey", out.agent_key);
  r.Field("hostname", out.hostname);
  r.Field("operatingSystem", out.operating_system);
  r.Field("architecture", out.architecture);
  r.Field("cpuInfo", out.cpu_info);
  r.Field("memoryTotal", out.memory_total);
  r.Field("codexVersion", out.codex_version);
  r.Field("agentVersion", out.agent_version);
  r.Field("currentMessageId", out.current_message_id);
  return r.status();
}

toolkit::Status Decode(const json::Json& value, std::string_view raw,
                       request::HeartbeatRequest& out) {
  json::ObjectReader r(value, raw);
  r.Field("cpuUsage", out.cpu_usage);
  r.Field("memoryUsed", out.memory_used);
  r.Field("codexVersion", out.codex_version);
  r.Field("busy", out.busy);
  return r.status();
}

toolkit::Status Decode(const json::Json& value, std::string_view raw,
                       request::MessageChunkUploadRequest& out) {
  json::ObjectReader r(value, raw);
  r.Field("messageId", out.message_id);
  // Raw gives nullptr when chunks is absent or null; either way, or when it is not an array, the
  // early return below leaves out.chunks as it was.
  const json::Json* list = r.Raw("chunks");
  // Stops before the entries when messageId already failed, returning that failure; otherwise it
  // returns success with no chunks read.
  if (!r.status() || list == nullptr || !list->is_array()) return r.status();
  for (const auto& entry : *list) {
    request::MessageChunkEntry chunk;
    // Entries are read without raw; a null entry leaves chunk at sequence 0 with empty content and
    // is still appended, while an entry of another non-object kind fails at construction.
    json::ObjectReader e(entry);
    e.Field("sequence", chunk.sequence);
    e.Field("content", chunk.content);
    // The first bad entry ends the decode; entries already appended stay in out.chunks.
    if (!e.status()) return e.status();
    out.chunks.push_back(std::move(chunk));
  }
  // r's status was already checked before the loop and r is not used after it, so success is
  // returned directly.
  return {};
}

toolkit::Status Decode(const json::Json& value, std::string_view raw,
                       request::MessageResultRequest& out) {
  json::ObjectReader r(value, raw);
  r.Field("messageId", out.message_id);
  r.Field("success", out.success);
  r.Field("paused", out.paused);
  r.Field("cancelled", out.cancelled);
  r.Field("content", out.content);
  r.Field("errorMessage", out.error_message);
  return r.status();
}

toolkit::Status DecodeAcknowledge(const json::Json& value, std::string_view raw,
                                  snowflake::ID& command_id) {
  json::ObjectReader r(value, raw);
  r.Field("commandId", command_id);
  return r.status();
}

std::string Encode(const response::RegisterResult& r) {
  std::string out;
  ObjectWriter w(out);
  w.ID("agentId", r.agent_id);
  w.Text("agentToken", r.agent_token);
  w.Text("status", r.status);
  // The long interval widens to the int64_t that Int takes.
  w.Int("heartbeatIntervalSeconds", r.heartbeat_interval_seconds);
  w.Close();
  return out;
}

std::string Encode(const response::CommandDispatch& r) {
  std::string out;
  // 256 bytes cover the fixed keys, the four IDs and the short texts; the two texts that can be
  // long are added on top.
  out.reserve(256 + r.working_directory.size() + r.prompt.size());
  ObjectWriter w(out);
  w.ID("commandId", r.command_id);
  w.ID("conversationId", r.conversation_id);
  w.ID("userMessageId", r.user_message_id);
  w.ID("assistantMessageId", r.assistant_message_id);
  w.Text("type", r.type);
  w.Text("cliType", r.cli_type);
  w.Text("permissionMode", r.permission_mode);
  w.Text("workingDirectory", r.working_directory);
  w.Text("prompt", r.prompt);
  w.Int("nextChunkSequence", r.next_chunk_sequence);
  w.Close();
  return out;
}

std::string Encode(const response::CommandControlStatus& r) {
  std::string out;
  ObjectWriter w(out);
  w.Text("status", r.status);
  w.Close();
  return out;
}

}  // namespace model::wire
