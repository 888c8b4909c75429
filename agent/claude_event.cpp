/*
 * Decodes one stream-json line into a ClaudeEvent through ObjectReader. DecodeClaudeEvent resets
 * the event, parses it, reads type and subtype, and then fills only that type's fields. Assistant
 * and user messages go through DecodeMessage and DecodeBlock, tool inputs through DecodeToolInput,
 * and results through DecodeResult. A failure in the event's own fields resets the event and
 * returns false, while a bad block, part or denial is only left out.
 */
#include "agent/claude_event.h"

#include "model/json_read.h"

namespace agent {

namespace {

using model::json::Json;
using model::json::ObjectReader;

// Members that name what a tool works on, in the order they are preferred:
// Bash's command, the file tools' paths, the search tools' patterns, a
// fetch's address, a search's query, a subagent's description.
struct DetailKey {
  std::string_view key;
  bool is_path;
};
// Array order is preference order: the first key with a non-empty text value gives the detail.
constexpr DetailKey kDetailKeys[] = {
    {"command", false}, {"file_path", true}, {"notebook_path", true}, {"pattern", false},
    {"path", true},     {"url", false},      {"query", false},        {"description", false},
    {"prompt", false},  {"skill", false},
};

// The detail of a tool input; empty when the input is not an object or a
// preferred member is of the wrong kind.
ClaudeToolInput DecodeToolInput(const Json* input) {
  ClaudeToolInput out;
  if (input == nullptr || !input->is_object()) return out;
  ObjectReader reader(*input);
  // Every preferred key is read even after a detail is found, so a later key of the wrong kind
  // still empties the detail: {"command":"ls","path":5} gives no detail.
  for (const DetailKey& k : kDetailKeys) {
    std::string value;
    reader.Field(k.key, value);
    if (!reader.status()) return {};
    if (!value.empty() && out.detail.empty()) {
      out.detail = std::move(value);
      out.detail_is_path = k.is_path;
    }
  }
  // Only when no preferred key had text does the fallback take the first non-empty string member.
  if (!out.detail.empty()) return out;
  // Another tool: its first text member, whatever it is called.
  for (const auto& member : input->items()) {
    if (member.value().is_string() && !member.value().get_ref<const std::string&>().empty()) {
      out.detail = member.value().get_ref<const std::string&>();
      break;
    }
  }
  return out;
}

// A tool result's content: a text, or a list of parts whose text parts count.
std::string ToolResultText(const Json* content) {
  if (content == nullptr) return "";
  if (content->is_string()) return content->get_ref<const std::string&>();
  std::string text;
  if (!content->is_array()) return text;
  // Parts that are not objects, have a non-"text" type, empty text or fields of the wrong kind are
  // skipped; [{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}] gives
  // "a\nb".
  for (const Json& part : *content) {
    if (!part.is_object()) continue;
    std::string type, part_text;
    ObjectReader reader(part);
    reader.Field("type", type);
    reader.Field("text", part_text);
    if (!reader.status() || type != "text" || part_text.empty()) continue;
    if (!text.empty()) text += "\n";
    text += part_text;
  }
  return text;
}

// One content block; false leaves it out.
bool DecodeBlock(const Json& value, ClaudeBlock& block) {
  // A block of unknown type keeps Kind::kOther but is still kept when its type field read cleanly.
  if (!value.is_object()) return false;
  ObjectReader reader(value);
  std::string type;
  reader.Field("type", type);
  if (type == "text") {
    block.kind = ClaudeBlock::Kind::kText;
    reader.Field("text", block.text);
  } else if (type == "thinking") {
    block.kind = ClaudeBlock::Kind::kThinking;
    reader.Field("thinking", block.text);
  } else if (type == "tool_use") {
    block.kind = ClaudeBlock::Kind::kToolUse;
    reader.Field("id", block.tool_id);
    reader.Field("name", block.tool_name);
    // An input of the wrong shape only empties the detail; it never fails the block.
    block.input = DecodeToolInput(reader.Raw("input"));
  } else if (type == "tool_result") {
    block.kind = ClaudeBlock::Kind::kToolResult;
    reader.Field("tool_use_id", block.tool_id);
    reader.Field("is_error", block.is_error);
    block.text = ToolResultText(reader.Raw("content"));
  }
  return static_cast<bool>(reader.status());
}

// The message of an assistant or user line; false fails the line.
bool DecodeMessage(const Json* message, std::vector<ClaudeBlock>& content) {
  // A missing message, or one without content, is a success that adds no blocks.
  if (message == nullptr) return true;
  ObjectReader reader(*message);
  const Json* blocks = reader.Raw("content");
  if (!reader.status()) return false;
  if (blocks == nullptr) return true;
  // Plain-string content becomes a single text block.
  if (blocks->is_string()) {
    ClaudeBlock block;
    block.kind = ClaudeBlock::Kind::kText;
    block.text = blocks->get_ref<const std::string&>();
    content.push_back(std::move(block));
    return true;
  }
  // Content of any other kind, such as a number or an object, fails the whole line.
  if (!blocks->is_array()) return false;
  for (const Json& value : *blocks) {
    ClaudeBlock block;
    if (DecodeBlock(value, block)) content.push_back(std::move(block));
  }
  return true;
}

template <class T>
void OptionalField(ObjectReader& reader, std::string_view key, std::optional<T>& out) {
  // Leaves the optional unset when the member is absent or null, so it is distinct from a present
  // zero.
  if (reader.Raw(key) == nullptr) return;
  T value{};
  reader.Field(key, value);
  out = value;
}

void DecodeResult(ObjectReader& reader, ClaudeEvent& event) {
  reader.Field("is_error", event.is_error);
  // Set from presence alone; a non-string result then fails the reader, and the whole line with
  // it.
  event.has_result = reader.Raw("result") != nullptr;
  reader.Field("result", event.result);
  // An errors member that is not an array is ignored, and its non-string entries are dropped.
  if (const Json* errors = reader.Raw("errors"); errors != nullptr && errors->is_array()) {
    for (const Json& e : *errors) {
      if (e.is_string()) event.errors.push_back(e.get<std::string>());
    }
  }
  const Json* denials = reader.Raw("permission_denials");
  if (denials == nullptr || !denials->is_array()) return;
  for (const Json& d : *denials) {
    if (!d.is_object()) continue;
    ClaudeDenial denial;
    ObjectReader denial_reader(d);
    denial_reader.Field("tool_name", denial.tool_name);
    denial.input = DecodeToolInput(denial_reader.Raw("tool_input"));
    // A denial whose own fields fail is dropped alone, without affecting the event.
    if (denial_reader.status()) event.permission_denials.push_back(std::move(denial));
  }
}

}  // namespace

bool DecodeClaudeEvent(std::string_view line, ClaudeEvent& event) {
  // The reset comes first so that a false return always leaves a default event.
  event = ClaudeEvent{};
  auto parsed = model::json::Parse(line);
  if (!parsed || !parsed->is_object()) return false;
  ObjectReader reader(*parsed);
  reader.Field("type", event.type);
  reader.Field("subtype", event.subtype);
  if (event.type == "system") {
    if (event.subtype == "init") {
      reader.Field("cwd", event.cwd);
    } else if (event.subtype == "api_retry") {
      OptionalField(reader, "attempt", event.attempt);
      OptionalField(reader, "max_retries", event.max_retries);
      OptionalField(reader, "retry_delay_ms", event.retry_delay_ms);
      OptionalField(reader, "error_status", event.error_status);
      reader.Field("error", event.error);
    } else if (event.subtype == "permission_denied") {
      reader.Field("tool_use_id", event.tool_use_id);
    }
  } else if (event.type == "assistant" || event.type == "user") {
    event.top_level = reader.Raw("parent_tool_use_id") == nullptr;
    reader.Field("is_api_error_message", event.is_api_error_message);
    // The message is decoded only while the event's own fields have read cleanly; a failed message
    // resets the event.
    if (reader.status() && !DecodeMessage(reader.Raw("message"), event.content)) {
      event = ClaudeEvent{};
      return false;
    }
  } else if (event.type == "result") {
    DecodeResult(reader, event);
  }
  // Catches failures in subtype-specific fields and in DecodeResult, which report only through the
  // reader's status.
  if (!reader.status()) {
    event = ClaudeEvent{};
    return false;
  }
  return true;
}

}  // namespace agent
