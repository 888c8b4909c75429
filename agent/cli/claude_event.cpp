#include "agent/cli/claude_event.h"

#include <limits>
#include <vector>

#include "model/json_read.h"
#include "toolkit/text.h"

namespace agent {

namespace {

using model::json::Json;

// Members that name what a tool works on, in the order they are preferred:
// Bash's command, the file tools' paths, the search tools' patterns, a
// fetch's address, a search's query, a subagent's description.
struct DetailKey {
  std::string_view key;
  bool is_path;
};
constexpr DetailKey kDetailKeys[] = {
    {"command", false}, {"file_path", true}, {"notebook_path", true}, {"pattern", false},
    {"path", true},     {"url", false},      {"query", false},        {"description", false},
    {"prompt", false},  {"skill", false},
};
constexpr int kDetailKeyCount = static_cast<int>(std::size(kDetailKeys));

enum class Kind : uint8_t { kNull, kBool, kInteger, kFloat, kString, kObject, kArray };

// One field of a record as the strict rules read it: every occurrence of its
// key is kind-checked; the last exact-case occurrence counts, else the last
// other-case one; null counts as an occurrence that leaves the field empty.
template <class T>
struct Slot {
  struct Occurrence {
    bool seen = false;
    bool non_null = false;
    T value{};
  };
  Occurrence exact, folded;
  bool bad = false;  // some occurrence, null aside, of the wrong kind

  Occurrence& Set(bool is_exact, bool non_null) {
    Occurrence& o = is_exact ? exact : folded;
    o.seen = true;
    o.non_null = non_null;
    o.value = T{};
    return o;
  }
  const Occurrence& winner() const { return exact.seen ? exact : folded; }
  // Present and not null (model/json_read.h's Raw).
  bool present() const { return winner().non_null; }
  T& value() { return exact.seen ? exact.value : folded.value; }
};

// Which occurrence of a field counts, for fields whose values are walked
// only in the second reading: the ordinal and kind of the latest exact-case
// and other-case occurrences.
struct Occurrences {
  int exact = 0, folded = 0;
  Kind exact_kind = Kind::kNull, folded_kind = Kind::kNull;

  int Next(bool is_exact, Kind kind) {
    (is_exact ? exact_kind : folded_kind) = kind;
    return (is_exact ? exact : folded)++;
  }
  bool winner_exact() const { return exact > 0; }
  // The kind of the occurrence that counts; null when there is none.
  Kind kind() const { return exact > 0 ? exact_kind : folded > 0 ? folded_kind : Kind::kNull; }
  bool IsWinner(bool is_exact, int ordinal) const {
    return exact > 0 ? is_exact && ordinal == exact - 1 : !is_exact && ordinal == folded - 1;
  }
};

// What a key is to the record it is in: the index of the field it names
// (-1: none) and whether it names it in the same letter case.
struct Match {
  int field = -1;
  bool exact = false;
};

template <size_t N>
Match MatchKey(std::string_view key, const std::string_view (&fields)[N]) {
  for (size_t i = 0; i < N; i++) {
    if (key == fields[i]) return {static_cast<int>(i), true};
  }
  for (size_t i = 0; i < N; i++) {
    if (toolkit::EqualFold(key, fields[i])) return {static_cast<int>(i), false};
  }
  return {};
}

// The fields each record reads, named by their index in its key list.
enum EventField {
  kType,
  kSubtype,
  kCwd,
  kAttempt,
  kMaxRetries,
  kRetryDelay,
  kErrorStatus,
  kError,
  kToolUseID,
  kParent,
  kIsApiError,
  kMessage,
  kIsError,
  kResult,
  kErrors,
  kDenials,
};
constexpr std::string_view kEventFields[] = {
    "type",
    "subtype",
    "cwd",
    "attempt",
    "max_retries",
    "retry_delay_ms",
    "error_status",
    "error",
    "tool_use_id",
    "parent_tool_use_id",
    "is_api_error_message",
    "message",
    "is_error",
    "result",
    "errors",
    "permission_denials",
};
constexpr std::string_view kMessageFields[] = {"content"};
enum BlockField {
  kBlockType,
  kText,
  kThinking,
  kID,
  kName,
  kInput,
  kBlockToolUseID,
  kBlockIsError,
  kContent
};
constexpr std::string_view kBlockFields[] = {
    "type", "text", "thinking", "id", "name", "input", "tool_use_id", "is_error", "content",
};
constexpr std::string_view kPartFields[] = {"type", "text"};
constexpr std::string_view kDenialFields[] = {"tool_name", "tool_input"};

// The values of a tool input's members that may give its detail.
struct InputState {
  Slot<std::string> preferred[kDetailKeyCount];
  std::string first_text;  // the first member that is a non-empty text
  bool has_first_text = false;

  ClaudeToolInput Detail() {
    ClaudeToolInput out;
    for (const auto& slot : preferred) {
      if (slot.bad) return out;
    }
    for (int i = 0; i < kDetailKeyCount; i++) {
      const auto& w = preferred[i].winner();
      if (w.non_null && !w.value.empty()) {
        out.detail = w.value;
        out.detail_is_path = kDetailKeys[i].is_path;
        return out;
      }
    }
    // Another tool: its first text member, whatever it is called.
    out.detail = std::move(first_text);
    return out;
  }
};

struct BlockState {
  Slot<std::string> type, text, thinking, id, name, tool_use_id;
  Slot<bool> is_error;
  Slot<ClaudeToolInput> input;
  Slot<std::string> content;  // a tool result's text, its text parts joined
};

struct PartState {
  Slot<std::string> type, text;
};

struct DenialState {
  Slot<std::string> tool_name;
  Slot<ClaudeToolInput> input;
};

// A SAX handler for the library's parser that walks one event line. The
// first reading (parts_ null) takes the event's own fields and notes which
// occurrence of each field with parts counts; the second (parts_ set) walks
// only those occurrences and hands their parts on.
class Reader {
 public:
  // The first reading.
  Reader() = default;
  // The second reading of a line the first one decoded.
  Reader(const Reader& first, ClaudeEventParts* parts)
      : parts_(parts),
        type_(first.type_),
        first_message_(first.message_),
        first_errors_(first.errors_),
        first_denials_(first.denials_),
        first_content_exact_(first.content_exact_),
        first_content_folded_(first.content_folded_) {}

  // The SAX interface.
  bool null() { return Value(Kind::kNull); }
  bool boolean(bool v) {
    bool_ = v;
    return Value(Kind::kBool);
  }
  bool number_integer(Json::number_integer_t v) {
    int_ = v;
    int_fits_ = true;
    double_ = static_cast<double>(v);
    return Value(Kind::kInteger);
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    int_fits_ = v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    int_ = static_cast<int64_t>(v);
    double_ = static_cast<double>(v);
    return Value(Kind::kInteger);
  }
  bool number_float(Json::number_float_t v, const std::string&) {
    double_ = v;
    return Value(Kind::kFloat);
  }
  bool string(std::string& v) {
    string_ = &v;
    return Value(Kind::kString);
  }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(size_t) { return Deeper() && Value(Kind::kObject); }
  bool start_array(size_t) { return Deeper() && Value(Kind::kArray); }
  bool key(std::string& k) {
    if (skip_ == 0) Key(k);
    return true;
  }
  bool end_object() { return End(); }
  bool end_array() { return End(); }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool not_object() const { return not_object_; }
  bool too_deep() const { return too_deep_; }

  // After the first reading: the event's own fields, or false when the
  // line does not decode.
  bool Decide(ClaudeEvent& event);

 private:
  enum class Role : uint8_t {
    kEvent,
    kMessage,
    kContent,
    kBlock,
    kInput,
    kParts,
    kPart,
    kErrors,
    kDenials,
    kDenial,
  };
  struct Frame {
    Role role;
    bool exact = false;  // of the occurrence this value is
    Match key;           // of the member whose value comes next
  };

  bool second() const { return parts_ != nullptr; }

  bool Deeper() {
    if (++depth_ <= model::json::kMaxNesting) return true;
    too_deep_ = true;
    return false;
  }

  bool End() {
    depth_--;
    if (skip_ > 0) {
      skip_--;
      return true;
    }
    Frame frame = stack_.back();
    stack_.pop_back();
    Finish(frame);
    return true;
  }

  void Key(std::string_view k) {
    Frame& f = stack_.back();
    switch (f.role) {
      case Role::kEvent:
        f.key = MatchKey(k, kEventFields);
        break;
      case Role::kMessage:
        f.key = MatchKey(k, kMessageFields);
        break;
      case Role::kBlock:
        f.key = MatchKey(k, kBlockFields);
        break;
      case Role::kPart:
        f.key = MatchKey(k, kPartFields);
        break;
      case Role::kDenial:
        f.key = MatchKey(k, kDenialFields);
        break;
      case Role::kInput:
        InputKey(f, k);
        break;
      default:
        break;
    }
  }

  // A value the reader does not walk: a container is skipped to its end.
  bool Ignore(Kind kind) {
    if (kind == Kind::kObject || kind == Kind::kArray) skip_ = 1;
    return true;
  }

  bool Push(Role role, bool exact) {
    stack_.push_back(Frame{role, exact, {}});
    return true;
  }

  bool Value(Kind kind) {
    if (skip_ > 0) {
      if (kind == Kind::kObject || kind == Kind::kArray) skip_++;
      return true;
    }
    if (stack_.empty()) {
      if (kind != Kind::kObject) {
        not_object_ = true;
        return false;
      }
      return Push(Role::kEvent, true);
    }
    Frame& f = stack_.back();
    switch (f.role) {
      case Role::kEvent:
        return EventValue(f.key, kind);
      case Role::kMessage:
        return MessageValue(f.key, kind);
      case Role::kContent:
        return kind == Kind::kObject ? StartBlock() : Ignore(kind);
      case Role::kBlock:
        return BlockValue(f.key, kind);
      case Role::kInput:
        return InputValue(f.key, kind);
      case Role::kParts:
        if (kind != Kind::kObject) return Ignore(kind);
        part_ = PartState{};
        return Push(Role::kPart, true);
      case Role::kPart:
        if (f.key.field == 0) return Text(part_.type, f.key.exact, kind);
        if (f.key.field == 1) return Text(part_.text, f.key.exact, kind);
        return Ignore(kind);
      case Role::kErrors:
        if (kind == Kind::kString) parts_->Error(*string_);
        return Ignore(kind);
      case Role::kDenials:
        if (kind != Kind::kObject) return Ignore(kind);
        denial_ = DenialState{};
        return Push(Role::kDenial, true);
      case Role::kDenial:
        if (f.key.field == 0) return Text(denial_.tool_name, f.key.exact, kind);
        if (f.key.field == 1) return ToolInput(denial_.input, f.key.exact, kind);
        return Ignore(kind);
    }
    return Ignore(kind);
  }

  // Scalar fields; a container where a scalar belongs is of the wrong kind.
  bool Text(Slot<std::string>& slot, bool exact, Kind kind) {
    auto& o = slot.Set(exact, kind != Kind::kNull);
    if (kind == Kind::kString) {
      o.value = std::move(*string_);
    } else if (kind != Kind::kNull) {
      slot.bad = true;
    }
    return Ignore(kind);
  }
  bool Bool(Slot<bool>& slot, bool exact, Kind kind) {
    auto& o = slot.Set(exact, kind != Kind::kNull);
    if (kind == Kind::kBool) {
      o.value = bool_;
    } else if (kind != Kind::kNull) {
      slot.bad = true;
    }
    return Ignore(kind);
  }
  bool Integer(Slot<int64_t>& slot, bool exact, Kind kind) {
    auto& o = slot.Set(exact, kind != Kind::kNull);
    if (kind == Kind::kInteger && int_fits_) {
      o.value = int_;
    } else if (kind != Kind::kNull) {
      slot.bad = true;
    }
    return Ignore(kind);
  }
  bool Number(Slot<double>& slot, bool exact, Kind kind) {
    auto& o = slot.Set(exact, kind != Kind::kNull);
    if (kind == Kind::kInteger || kind == Kind::kFloat) {
      o.value = double_;
    } else if (kind != Kind::kNull) {
      slot.bad = true;
    }
    return Ignore(kind);
  }
  // A value of any kind of which only its presence counts.
  bool Presence(Slot<bool>& slot, bool exact, Kind kind) {
    slot.Set(exact, kind != Kind::kNull);
    return Ignore(kind);
  }

  bool EventValue(Match key, Kind kind) {
    const bool ex = key.exact;
    if (second()) {
      // Only the parts are walked again; each field's occurrences are
      // counted as in the first reading, to find the one that counts.
      switch (key.field) {
        case kMessage: {
          int n = message_.Next(ex, kind);
          if (kind == Kind::kObject && first_message_.IsWinner(ex, n) &&
              (type_ == "assistant" || type_ == "user")) {
            const bool winner_exact = first_message_.winner_exact();
            content_winner_ = winner_exact ? first_content_exact_ : first_content_folded_;
            return Push(Role::kMessage, ex);
          }
          return Ignore(kind);
        }
        case kErrors: {
          int n = errors_.Next(ex, kind);
          if (kind == Kind::kArray && first_errors_.IsWinner(ex, n) && type_ == "result") {
            return Push(Role::kErrors, ex);
          }
          return Ignore(kind);
        }
        case kDenials: {
          int n = denials_.Next(ex, kind);
          if (kind == Kind::kArray && first_denials_.IsWinner(ex, n) && type_ == "result") {
            return Push(Role::kDenials, ex);
          }
          return Ignore(kind);
        }
        default:
          return Ignore(kind);
      }
    }
    switch (key.field) {
      case kType:
        return Text(type_slot_, ex, kind);
      case kSubtype:
        return Text(subtype_, ex, kind);
      case kCwd:
        return Text(cwd_, ex, kind);
      case kAttempt:
        return Integer(attempt_, ex, kind);
      case kMaxRetries:
        return Integer(max_retries_, ex, kind);
      case kRetryDelay:
        return Number(retry_delay_, ex, kind);
      case kErrorStatus:
        return Integer(error_status_, ex, kind);
      case kError:
        return Text(error_, ex, kind);
      case kToolUseID:
        return Text(tool_use_id_, ex, kind);
      case kParent:
        return Presence(parent_, ex, kind);
      case kIsApiError:
        return Bool(is_api_error_, ex, kind);
      case kMessage:
        message_.Next(ex, kind);
        if (kind != Kind::kObject) return Ignore(kind);
        content_ = Occurrences{};
        return Push(Role::kMessage, ex);
      case kIsError:
        return Bool(is_error_, ex, kind);
      case kResult:
        return Text(result_, ex, kind);
      case kErrors:
        errors_.Next(ex, kind);
        return Ignore(kind);
      case kDenials:
        denials_.Next(ex, kind);
        return Ignore(kind);
      default:
        return Ignore(kind);
    }
  }

  bool MessageValue(Match key, Kind kind) {
    if (key.field != 0) return Ignore(kind);
    int n = content_.Next(key.exact, kind);
    if (!second() || !content_winner_.IsWinner(key.exact, n)) return Ignore(kind);
    if (kind == Kind::kString) {
      ClaudeBlock block;
      block.kind = ClaudeBlock::Kind::kText;
      block.text = std::move(*string_);
      parts_->Block(block);
      return true;
    }
    if (kind == Kind::kArray) return Push(Role::kContent, key.exact);
    return Ignore(kind);
  }

  bool StartBlock() {
    block_ = BlockState{};
    return Push(Role::kBlock, true);
  }

  bool BlockValue(Match key, Kind kind) {
    const bool ex = key.exact;
    switch (key.field) {
      case kBlockType:
        return Text(block_.type, ex, kind);
      case kText:
        return Text(block_.text, ex, kind);
      case kThinking:
        return Text(block_.thinking, ex, kind);
      case kID:
        return Text(block_.id, ex, kind);
      case kName:
        return Text(block_.name, ex, kind);
      case kInput:
        return ToolInput(block_.input, ex, kind);
      case kBlockToolUseID:
        return Text(block_.tool_use_id, ex, kind);
      case kBlockIsError:
        return Bool(block_.is_error, ex, kind);
      case kContent: {
        // A text, or a list of parts whose text parts count; any other
        // kind gives no text.
        auto& o = block_.content.Set(ex, kind != Kind::kNull);
        if (kind == Kind::kString) {
          o.value = std::move(*string_);
          return true;
        }
        if (kind != Kind::kArray) return Ignore(kind);
        parts_text_ = &o.value;
        return Push(Role::kParts, ex);
      }
      default:
        return Ignore(kind);
    }
  }

  // A tool input: an object gives its detail; any other kind none.
  bool ToolInput(Slot<ClaudeToolInput>& slot, bool exact, Kind kind) {
    slot.Set(exact, kind != Kind::kNull);
    if (kind != Kind::kObject) return Ignore(kind);
    input_ = InputState{};
    input_target_ = &slot;
    return Push(Role::kInput, exact);
  }

  void InputKey(Frame& f, std::string_view k) {
    f.key = {};
    for (int i = 0; i < kDetailKeyCount; i++) {
      if (k == kDetailKeys[i].key) {
        f.key = {i, true};
        return;
      }
    }
    for (int i = 0; i < kDetailKeyCount; i++) {
      if (toolkit::EqualFold(k, kDetailKeys[i].key)) {
        f.key = {i, false};
        return;
      }
    }
  }

  bool InputValue(Match key, Kind kind) {
    if (kind == Kind::kString && !input_.has_first_text && !string_->empty()) {
      input_.has_first_text = true;
      input_.first_text = *string_;
    }
    if (key.field < 0) return Ignore(kind);
    return Text(input_.preferred[key.field], key.exact, kind);
  }

  void Finish(const Frame& frame) {
    switch (frame.role) {
      case Role::kMessage:
        if (!second()) (frame.exact ? content_exact_ : content_folded_) = content_;
        break;
      case Role::kBlock:
        FinishBlock();
        break;
      case Role::kInput: {
        ClaudeToolInput detail = input_.Detail();
        auto& o = frame.exact ? input_target_->exact : input_target_->folded;
        o.value = std::move(detail);
        input_ = InputState{};
        break;
      }
      case Role::kPart: {
        const auto& type = part_.type.winner();
        const auto& text = part_.text.winner();
        if (!part_.type.bad && !part_.text.bad && type.non_null && type.value == "text" &&
            text.non_null && !text.value.empty()) {
          if (!parts_text_->empty()) *parts_text_ += "\n";
          *parts_text_ += text.value;
        }
        part_ = PartState{};
        break;
      }
      case Role::kDenial:
        if (!denial_.tool_name.bad) {
          ClaudeDenial denial;
          denial.tool_name = std::move(denial_.tool_name.value());
          if (denial_.input.present()) denial.input = std::move(denial_.input.value());
          parts_->Denial(denial);
        }
        denial_ = DenialState{};
        break;
      default:
        break;
    }
  }

  // One content block; one of the wrong shape is left out alone.
  void FinishBlock() {
    BlockState& b = block_;
    ClaudeBlock block;
    if (b.type.bad) return;
    const std::string& type = b.type.value();
    bool ok = true;
    if (type == "text") {
      block.kind = ClaudeBlock::Kind::kText;
      ok = !b.text.bad;
      block.text = std::move(b.text.value());
    } else if (type == "thinking") {
      block.kind = ClaudeBlock::Kind::kThinking;
      ok = !b.thinking.bad;
      block.text = std::move(b.thinking.value());
    } else if (type == "tool_use") {
      block.kind = ClaudeBlock::Kind::kToolUse;
      ok = !b.id.bad && !b.name.bad;
      block.tool_id = std::move(b.id.value());
      block.tool_name = std::move(b.name.value());
      if (b.input.present()) block.input = std::move(b.input.value());
    } else if (type == "tool_result") {
      block.kind = ClaudeBlock::Kind::kToolResult;
      ok = !b.tool_use_id.bad && !b.is_error.bad;
      block.tool_id = std::move(b.tool_use_id.value());
      block.is_error = b.is_error.value();
      if (b.content.present()) block.text = std::move(b.content.value());
    }
    block_ = BlockState{};
    if (ok) parts_->Block(block);
  }

  ClaudeEventParts* const parts_ = nullptr;
  std::vector<Frame> stack_;
  size_t depth_ = 0;
  size_t skip_ = 0;  // depth inside a value that is not walked
  bool not_object_ = false;
  bool too_deep_ = false;

  // The scalar just read.
  bool bool_ = false;
  int64_t int_ = 0;
  bool int_fits_ = false;
  double double_ = 0;
  std::string* string_ = nullptr;

  // The event's own fields (first reading).
  Slot<std::string> type_slot_, subtype_, cwd_, error_, tool_use_id_, result_;
  Slot<int64_t> attempt_, max_retries_, error_status_;
  Slot<double> retry_delay_;
  Slot<bool> parent_, is_api_error_, is_error_;
  // The occurrences of the fields with parts (counted in both readings),
  // and of "content" in the message occurrence being read; the first
  // reading keeps the content of the latest exact-case and other-case
  // message occurrences.
  Occurrences message_, errors_, denials_, content_;
  Occurrences content_exact_, content_folded_;

  // What the first reading found (second reading).
  std::string type_;
  Occurrences first_message_, first_errors_, first_denials_;
  Occurrences first_content_exact_, first_content_folded_;
  Occurrences content_winner_;

  // The part being read (second reading).
  BlockState block_;
  InputState input_;
  Slot<ClaudeToolInput>* input_target_ = nullptr;
  PartState part_;
  std::string* parts_text_ = nullptr;
  DenialState denial_;
};

template <class T>
std::optional<T> Optional(const Slot<T>& slot) {
  if (!slot.present()) return std::nullopt;
  return slot.winner().value;
}

bool Reader::Decide(ClaudeEvent& event) {
  if (type_slot_.bad || subtype_.bad) return false;
  type_ = type_slot_.winner().value;
  event.type = type_;
  event.subtype = subtype_.winner().value;
  if (event.type == "system") {
    if (event.subtype == "init") {
      if (cwd_.bad) return false;
      event.cwd = cwd_.winner().value;
    } else if (event.subtype == "api_retry") {
      // Each is checked only when the one that counts is not null.
      for (bool bad :
           {attempt_.present() && attempt_.bad, max_retries_.present() && max_retries_.bad,
            retry_delay_.present() && retry_delay_.bad,
            error_status_.present() && error_status_.bad, error_.bad}) {
        if (bad) return false;
      }
      event.attempt = Optional(attempt_);
      event.max_retries = Optional(max_retries_);
      event.retry_delay_ms = Optional(retry_delay_);
      event.error_status = Optional(error_status_);
      event.error = error_.winner().value;
    } else if (event.subtype == "permission_denied") {
      if (tool_use_id_.bad) return false;
      event.tool_use_id = tool_use_id_.winner().value;
    }
  } else if (event.type == "assistant" || event.type == "user") {
    if (is_api_error_.bad) return false;
    event.top_level = !parent_.present();
    event.is_api_error_message = is_api_error_.winner().value;
    // The message must be an object, and its content a text or a list.
    Kind message = message_.kind();
    if (message != Kind::kNull) {
      if (message != Kind::kObject) return false;
      Kind content = (message_.winner_exact() ? content_exact_ : content_folded_).kind();
      if (content != Kind::kNull && content != Kind::kString && content != Kind::kArray) {
        return false;
      }
    }
  } else if (event.type == "result") {
    if (is_error_.bad || result_.bad) return false;
    event.is_error = is_error_.winner().value;
    event.has_result = result_.present();
    event.result = result_.winner().value;
  }
  return true;
}

bool Walk(std::string_view text, Reader& reader) {
  try {
    return Json::sax_parse(text.begin(), text.end(), &reader, Json::input_format_t::json,
                           /*strict=*/true);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

ClaudeLine DecodeClaudeEvent(std::string_view line, ClaudeEvent& event, ClaudeEventParts* parts) {
  event = ClaudeEvent{};
  std::string storage;
  std::string_view text = model::json::RepairedForParse(line, storage);
  Reader first;
  if (!Walk(text, first)) {
    return first.too_deep() ? ClaudeLine::kUndecodable : ClaudeLine::kNotObject;
  }
  if (first.not_object()) return ClaudeLine::kNotObject;
  if (!first.Decide(event)) {
    event = ClaudeEvent{};
    return ClaudeLine::kUndecodable;
  }
  if (parts != nullptr) {
    parts->Event(event);
    Reader second(first, parts);
    Walk(text, second);
  }
  return ClaudeLine::kEvent;
}

}  // namespace agent
