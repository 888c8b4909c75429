/*
 * Decodes configuration YAML into a Config by walking libyaml's event stream with one Decoder.
 * Decode checks the stream and document start, then branches on the root node. DecodeMapping looks
 * each key up in the Fields table, whose member pointers tell DecodeValue which Config member to
 * write and how to read it. Wrong keys and values are gathered in problems_ while SkipNode steps
 * over the offending node, so one error can list many lines. Parse failures and excessive nesting
 * stop the walk at once and are reported by SyntaxError.
 */
#include "agent/service/config_decode.h"

#include <yaml.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "toolkit/format.h"

namespace agent {

namespace {

enum class Kind { kText, kInteger, kList, kBool };

// Only the member pointer that matches kind is set; DecodeValue dereferences just that one.
struct FieldInfo {
  const char* key;
  Kind kind;
  std::string Config::*text = nullptr;
  int64_t Config::*integer = nullptr;
  std::vector<std::string> Config::*list = nullptr;
  bool non_negative = false;  // integers only: a negative value is refused
  bool Config::*flag = nullptr;
};

// Built once, on the first call. Keys are compared exactly, so "Controller-URL" is an unknown
// field.
const std::vector<FieldInfo>& Fields() {
  static const std::vector<FieldInfo> fields = {
      {"controller-url", Kind::kText, &Config::controller_url},
      {"registration-token", Kind::kText, &Config::registration_token},
      {"agent-key", Kind::kText, &Config::agent_key},
      {"name", Kind::kText, &Config::name},
      {"workspace-root", Kind::kText, &Config::workspace_root},
      {"codex-command", Kind::kText, &Config::codex_command},
      {"codex-args", Kind::kList, nullptr, nullptr, &Config::codex_args},
      {"claude-command", Kind::kText, &Config::claude_command},
      {"claude-args", Kind::kList, nullptr, nullptr, &Config::claude_args},
      {"poll-wait-seconds", Kind::kInteger, nullptr, &Config::poll_wait_seconds},
      {"request-timeout-seconds", Kind::kInteger, nullptr, &Config::request_timeout_seconds},
      {"log-file", Kind::kText, &Config::log_file},
      {"turn-timeout-seconds", Kind::kInteger, nullptr, &Config::turn_timeout_seconds, nullptr,
       /*non_negative=*/true},
      {"keep-turn-processes", Kind::kBool, nullptr, nullptr, nullptr, false,
       &Config::keep_turn_processes},
  };
  return fields;
}

// One parser event, released on every way out.
class Event {
 public:
  Event() = default;
  ~Event() {
    if (valid_) yaml_event_delete(&event_);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  // Frees the previous event before libyaml fills the same storage again. valid_ stays false until
  // a parse succeeds, so the destructor frees only an event that a parse produced.
  yaml_event_t* reset() {
    if (valid_) yaml_event_delete(&event_);
    valid_ = false;
    return &event_;
  }
  void set_valid() { valid_ = true; }
  const yaml_event_t& get() const { return event_; }
  yaml_event_type_t type() const { return event_.type; }
  // libyaml counts lines from 0; the messages count from 1.
  int line() const { return static_cast<int>(event_.start_mark.line) + 1; }
  std::string_view scalar() const {
    return {reinterpret_cast<const char*>(event_.data.scalar.value), event_.data.scalar.length};
  }
  bool plain() const { return event_.data.scalar.style == YAML_PLAIN_SCALAR_STYLE; }
  // A plain scalar that the core schema reads as null.
  bool null_scalar() const {
    if (!plain()) return false;
    auto v = scalar();
    return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL";
  }

 private:
  yaml_event_t event_{};
  bool valid_ = false;
};

class Decoder {
 public:
  explicit Decoder(std::string_view text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~Decoder() { yaml_parser_delete(&parser_); }

  toolkit::Status Decode(Config& out) {
    // Stream start, then either the stream's end (an empty file) or a document.
    if (!Next() || !Next()) return SyntaxError();
    // An empty file succeeds and leaves out untouched.
    if (event_.type() == YAML_STREAM_END_EVENT) return {};
    if (!Next()) return SyntaxError();  // the root node
    switch (event_.type()) {
      case YAML_MAPPING_START_EVENT:
        if (!DecodeMapping(out)) return SyntaxError();
        break;
      // A root that is plain null, such as a document holding only "~", counts as an empty
      // configuration.
      case YAML_SCALAR_EVENT:
        if (!event_.null_scalar())
          Problem(event_.line(),
                  "cannot decode text into the configuration (a mapping of keys is required)");
        break;
      case YAML_SEQUENCE_START_EVENT:
        Problem(event_.line(),
                "cannot decode a list into the configuration (a mapping of keys is required)");
        break;
      // After a document start, the only other root event is an alias.
      default:
        Problem(event_.line(), "aliases are not supported");
    }
    // Only the first document counts, but it must end where its root node
    // does: "{...} junk" is not a configuration. libyaml reports such junk
    // only when asked for the event after the document's end; a following
    // document's start is accepted and that document is not read.
    if (problems_.empty()) {
      if (!Next() || event_.type() != YAML_DOCUMENT_END_EVENT || !Next()) return SyntaxError();
      return {};
    }
    // When problems were found, the events after the root are not read. The error lists each
    // problem on its own indented line.
    std::string text = "yaml: unmarshal errors:";
    for (const auto& p : problems_) text += "\n  " + p;
    return toolkit::Fail(std::move(text));
  }

 private:
  bool Next() {
    // reset() runs before the parse, releasing the previous event.
    if (!yaml_parser_parse(&parser_, event_.reset())) return false;
    event_.set_valid();
    return true;
  }

  toolkit::Status SyntaxError() {
    std::string text = "yaml: ";
    // Checked first because the depth limit is not a libyaml fault, so parser_.problem is null in
    // that case.
    if (too_deep_line_ > 0) {
      text += toolkit::Format("line %d: nested deeper than %d levels", too_deep_line_, kMaxDepth);
    } else if (parser_.problem != nullptr) {
      text += toolkit::Format("line %d: %s", static_cast<int64_t>(parser_.problem_mark.line) + 1,
                              parser_.problem);
      if (parser_.context != nullptr) {
        text += toolkit::Format(" %s (line %d)", parser_.context,
                                static_cast<int64_t>(parser_.context_mark.line) + 1);
      }
    } else {
      text += "cannot read the document";
    }
    return toolkit::Fail(std::move(text));
  }

  void Problem(int line, std::string text) {
    problems_.push_back(toolkit::Format("line %d: %s", line, text));
  }

  // Consumes the rest of a node whose first event is current. The depth is
  // bounded because libyaml's scanner slows down with the square of the
  // flow nesting: a few megabytes of "[" would otherwise take hours.
  bool SkipNode() {
    // A scalar or alias is a whole node: depth stays 0 and nothing more is read. For "[a, [b]]"
    // the depth goes 1, 2, 1, 0, and the current event ends on the last sequence end.
    int depth = 0;
    for (;;) {
      auto type = event_.type();
      if (type == YAML_SEQUENCE_START_EVENT || type == YAML_MAPPING_START_EVENT) {
        // The depth counts from the node being skipped, not from the document's root.
        if (++depth > kMaxDepth) {
          too_deep_line_ = event_.line();
          return false;
        }
      }
      if (type == YAML_SEQUENCE_END_EVENT || type == YAML_MAPPING_END_EVENT) depth--;
      if (depth == 0) return true;
      if (!Next()) return false;
    }
  }

  static const char* NodeName(yaml_event_type_t type) {
    switch (type) {
      case YAML_SEQUENCE_START_EVENT:
        return "a list";
      case YAML_MAPPING_START_EVENT:
        return "a mapping";
      case YAML_ALIAS_EVENT:
        return "an alias";
      default:
        return "text";
    }
  }

  // On entry the current event is the mapping start. Each pass leaves the current event on the
  // last event of a value. Problems do not stop the loop; only a parse failure or the depth limit
  // returns false.
  bool DecodeMapping(Config& out) {
    std::map<std::string, int> seen;
    for (;;) {
      if (!Next()) return false;
      if (event_.type() == YAML_MAPPING_END_EVENT) return true;
      int key_line = event_.line();
      if (event_.type() != YAML_SCALAR_EVENT) {
        Problem(key_line, toolkit::Format("cannot use %s as a key", NodeName(event_.type())));
        // Skips the key node, reads the value's first event, then skips the value too.
        if (!SkipNode() || !Next() || !SkipNode()) return false;
        continue;
      }
      // Copied before Next, because scalar() views memory that the next reset frees.
      std::string key(event_.scalar());
      if (!Next()) return false;  // the value
      // Recorded before the field lookup, so a repeated unknown key is reported as a duplicate. A
      // repeated key's value is skipped and the first value stays.
      auto [it, inserted] = seen.emplace(key, key_line);
      if (!inserted) {
        Problem(key_line, toolkit::Format("mapping key %q already defined at line %d", key,
                                          static_cast<int64_t>(it->second)));
        if (!SkipNode()) return false;
        continue;
      }
      const FieldInfo* field = nullptr;
      for (const auto& f : Fields()) {
        if (key == f.key) field = &f;
      }
      if (field == nullptr) {
        Problem(key_line, toolkit::Format("field %q not found in the configuration", key));
        if (!SkipNode()) return false;
        continue;
      }
      if (!DecodeValue(*field, out)) return false;
    }
  }

  // The current event is the value's first event. A wrong value becomes a problem and still
  // returns true, so decoding goes on; false comes only from a failed skip.
  bool DecodeValue(const FieldInfo& field, Config& out) {
    int line = event_.line();
    auto type = event_.type();
    // A null value leaves the member as it was in out, so "name: ~" does not clear it.
    if (type == YAML_SCALAR_EVENT && event_.null_scalar()) return true;  // left empty
    switch (field.kind) {
      case Kind::kText:
        if (type != YAML_SCALAR_EVENT) break;
        out.*field.text = std::string(event_.scalar());
        return true;
      case Kind::kInteger: {
        if (type != YAML_SCALAR_EVENT) break;
        auto value = ParseInteger(event_.scalar());
        // A quoted number such as "5" is refused even though it would parse.
        if (!event_.plain() || !value) {
          Problem(line, toolkit::Format("cannot decode %q into integer field %s", event_.scalar(),
                                        field.key));
          return true;
        }
        if (field.non_negative && *value < 0) {
          Problem(line, toolkit::Format("%s must be 0 or more, not %d", field.key, *value));
          return true;
        }
        out.*field.integer = *value;
        return true;
      }
      case Kind::kList:
        if (type != YAML_SEQUENCE_START_EVENT) break;
        return DecodeList(field, out);
      case Kind::kBool: {
        if (type != YAML_SCALAR_EVENT) break;
        // The YAML core schema's booleans, plain only: "true" in quotes is text.
        std::string_view v = event_.scalar();
        bool is_true = v == "true" || v == "True" || v == "TRUE";
        bool is_false = v == "false" || v == "False" || v == "FALSE";
        if (!event_.plain() || (!is_true && !is_false)) {
          Problem(line, toolkit::Format("cannot decode %q into boolean field %s", v, field.key));
          return true;
        }
        out.*field.flag = is_true;
        return true;
      }
    }
    // Reached by break when the node's kind does not fit the field. For example, "codex-args: x"
    // gives "cannot decode text into list field codex-args".
    Problem(line, toolkit::Format("cannot decode %s into %s field %s", NodeName(type),
                                  field.kind == Kind::kList   ? "list"
                                  : field.kind == Kind::kText ? "text"
                                  : field.kind == Kind::kBool ? "boolean"
                                                              : "integer",
                                  field.key));
    return SkipNode();
  }

  bool DecodeList(const FieldInfo& field, Config& out) {
    std::vector<std::string> items;
    for (;;) {
      if (!Next()) return false;
      auto type = event_.type();
      if (type == YAML_SEQUENCE_END_EVENT) break;
      if (type == YAML_SCALAR_EVENT) {
        // A null item becomes an empty string, so "[a, ~]" yields {"a", ""}.
        items.emplace_back(event_.null_scalar() ? std::string_view() : event_.scalar());
        continue;
      }
      // The other items are still collected, but Decode then fails because a problem was recorded.
      Problem(event_.line(), toolkit::Format("cannot decode %s into an item of list field %s",
                                             NodeName(type), field.key));
      if (!SkipNode()) return false;
    }
    out.*field.list = std::move(items);
    return true;
  }

  // Plain integers as the YAML core schema writes them: decimal with an
  // optional sign, 0x hexadecimal, 0o octal. Anything else (a fraction, an
  // exponent, a value out of range) is not an integer.
  static std::optional<int64_t> ParseInteger(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
      negative = s[0] == '-';
      s.remove_prefix(1);
    }
    int base = 10;
    // "0x" on its own is too short to take a prefix and fails later on 'x'. "0o17" is read as 15.
    // An upper-case "0X" is not recognised.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
      base = s[1] == 'x' ? 16 : 8;
      s.remove_prefix(2);
    }
    if (s.empty()) return std::nullopt;
    // With 128 bits, value*base cannot overflow before the check: at most 2^63 * 16 + 15.
    unsigned __int128 value = 0;
    for (char c : s) {
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (base == 16 && c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (base == 16 && c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return std::nullopt;
      }
      // Refuses digits that are too large for the base, e.g. the 8 in "0o18".
      if (d >= base) return std::nullopt;
      value = value * base + d;
      // Allows 2^63 so that "-9223372036854775808" decodes; a positive 2^63 is refused below.
      if (value > static_cast<unsigned __int128>(INT64_MAX) + 1) return std::nullopt;
    }
    if (!negative && value > INT64_MAX) return std::nullopt;
    // The negation is done in 128 bits: negating 2^63 in int64 would overflow.
    return negative ? static_cast<int64_t>(-static_cast<__int128>(value))
                    : static_cast<int64_t>(value);
  }

  // Far beyond the two levels a configuration needs.
  static constexpr int kMaxDepth = 100;

  // Reads from the caller's text, which must outlive the Decoder.
  yaml_parser_t parser_;
  Event event_;
  // 0 means the limit was not passed, since reported lines start at 1.
  int too_deep_line_ = 0;  // where the nesting limit was passed, if it was
  std::vector<std::string> problems_;
};

}  // namespace

// Each call has its own Decoder, so calls share no parser state.
toolkit::Status DecodeConfigYaml(std::string_view text, Config& out) {
  Decoder decoder(text);
  return decoder.Decode(out);
}

}  // namespace agent
