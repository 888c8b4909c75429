#include "agent/cli/codex_event.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "model/json_read.h"
#include "toolkit/text.h"
#include "toolkit/utf8.h"

namespace agent {

namespace {

using model::json::Json;
using model::json::ObjectReader;

// The text of the "error" value: a string, or an object's "message" member.
std::string CodexErrorMessage(const Json* error) {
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

// The first byte at or after p that a string cannot simply copy: a quote, a
// backslash, a control byte or a byte outside ASCII. Nearly every byte of a
// line is inside a string (command output mostly), so this loop is where a
// line's time goes; SSE2 looks at 16 bytes per step.
const char* PlainRunEnd(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Compared as signed bytes, everything from 0x80 up is below 0x20 too.
    __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                     _mm_cmplt_epi8(bytes, space));
    int mask = _mm_movemask_epi8(stop);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    p++;
  }
  return p;
}

// A single-pass scanner over one line. Every method returns false to
// decline: on malformed input and on anything it does not handle itself
// (fractions, exponents, long integers, lone surrogates, keys that match a
// field only regardless of case, repeated keys, deep nesting, "error"
// values), so a true answer is always the general reader's answer too.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool Event(CodexJsonEvent& event) {
    SkipSpace();
    unsigned seen = 0;
    bool ok = Members([&](std::string_view key) {
      if (key == "type") return Once(seen, 1) && NullableString(event.type);
      if (key == "message") return Once(seen, 2) && NullableString(event.message);
      if (key == "item") return Once(seen, 4) && (Null() || ItemObject(event.item));
      // Error events are rare: any value but null goes to the general reader.
      if (key == "error") return Once(seen, 8) && Null();
      if (FoldsToAny(key, {"type", "message", "item", "error"})) return false;
      return SkipValue(0);
    });
    if (!ok) return false;
    SkipSpace();
    return p_ == end_;
  }

 private:
  static constexpr int kMaxDepth = 32;

  bool ItemObject(CodexJsonItem& item) {
    unsigned seen = 0;
    return Members([&](std::string_view key) {
      if (key == "type") return Once(seen, 1) && NullableString(item.type);
      if (key == "text") return Once(seen, 2) && NullableString(item.text);
      if (key == "command") return Once(seen, 4) && NullableString(item.command);
      if (key == "aggregated_output") {
        return Once(seen, 8) && NullableString(item.aggregated_output);
      }
      if (key == "exit_code") return Once(seen, 16) && (Null() || ExitCode(item));
      if (FoldsToAny(key, {"type", "text", "command", "aggregated_output", "exit_code"})) {
        return false;
      }
      return SkipValue(1);
    });
  }

  bool ExitCode(CodexJsonItem& item) {
    int64_t code;
    if (!Integer(code)) return false;
    item.exit_code = code;
    return true;
  }

  // Walks an object whose keys need no decoding, handing each key to member
  // with the scanner at its value.
  template <typename Member>
  bool Members(Member&& member) {
    if (!Consume('{')) return false;
    SkipSpace();
    if (Consume('}')) return true;
    for (;;) {
      SkipSpace();
      std::string_view key;
      if (!Key(key)) return false;
      SkipSpace();
      if (!member(key)) return false;
      SkipSpace();
      if (Consume(',')) continue;
      return Consume('}');
    }
  }

  // A repeated key declines: which of its values counts is the general reader's call.
  static bool Once(unsigned& seen, unsigned bit) {
    if (seen & bit) return false;
    seen |= bit;
    return true;
  }

  static bool FoldsToAny(std::string_view key, std::initializer_list<std::string_view> names) {
    for (auto name : names) {
      if (toolkit::EqualFold(key, name)) return true;
    }
    return false;
  }

  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) p_++;
  }
  bool Consume(char c) {
    if (p_ < end_ && *p_ == c) {
      p_++;
      return true;
    }
    return false;
  }
  bool Literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size())) {
      return false;
    }
    p_ += word.size();
    return true;
  }
  bool Null() { return Literal("null"); }

  // A key without escapes or non-ASCII bytes.
  bool Key(std::string_view& key) {
    if (!Consume('"')) return false;
    const char* start = p_;
    while (p_ < end_ && *p_ != '"') {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
      p_++;
    }
    if (p_ == end_) return false;
    key = std::string_view(start, static_cast<size_t>(p_ - start));
    p_++;
    SkipSpace();
    return Consume(':');
  }

  bool NullableString(std::string& out) {
    if (Null()) return true;
    out.clear();
    return String(&out);
  }

  // A string, decoded into out when given, else only checked.
  bool String(std::string* out) {
    if (!Consume('"')) return false;
    for (;;) {
      const char* run = p_;
      p_ = PlainRunEnd(p_, end_);
      if (out != nullptr) out->append(run, static_cast<size_t>(p_ - run));
      if (p_ == end_) return false;
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        p_++;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        char32_t rune;
        size_t n = toolkit::DecodeUtf8(std::string_view(p_, static_cast<size_t>(end_ - p_)), &rune);
        if (n == 0) return false;  // the general reader repairs it
        if (out != nullptr) out->append(p_, n);
        p_ += n;
        continue;
      }
      if (!Escape(out)) return false;
    }
  }

  bool Escape(std::string* out) {
    p_++;  // the backslash
    if (p_ == end_) return false;
    char c = *p_++;
    char plain;
    switch (c) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        uint32_t unit;
        if (!Hex4(unit)) return false;
        if (unit >= 0xD800 && unit <= 0xDFFF) {
          uint32_t low;
          if (unit > 0xDBFF || !Literal("\\u") || !Hex4(low) || low < 0xDC00 || low > 0xDFFF) {
            return false;
          }
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out != nullptr) toolkit::AppendUtf8(*out, unit);
        return true;
      }
      default:
        return false;
    }
    if (out != nullptr) out->push_back(plain);
    return true;
  }

  bool Hex4(uint32_t& value) {
    std::string_view rest(p_, static_cast<size_t>(end_ - p_));
    if (!model::json::Hex4(rest, 0, value)) return false;
    p_ += 4;
    return true;
  }

  // An integer of at most 18 digits (so it fits without any range question).
  bool Integer(int64_t& value) {
    bool negative = Consume('-');
    const char* start = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') p_++;
    size_t digits = static_cast<size_t>(p_ - start);
    if (digits == 0 || digits > 18 || (digits > 1 && *start == '0')) return false;
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    value = 0;
    for (const char* d = start; d < p_; d++) value = value * 10 + (*d - '0');
    if (negative) value = -value;
    return true;
  }

  bool SkipValue(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"':
        return String(nullptr);
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Null();
      case '[':
      case '{': {
        if (depth >= kMaxDepth) return false;
        const bool object = *p_++ == '{';
        const char close = object ? '}' : ']';
        SkipSpace();
        if (Consume(close)) return true;
        for (;;) {
          SkipSpace();
          if (object) {
            // Keys of skipped objects may hold anything a string may.
            if (!String(nullptr)) return false;
            SkipSpace();
            if (!Consume(':')) return false;
            SkipSpace();
          }
          if (!SkipValue(depth + 1)) return false;
          SkipSpace();
          if (Consume(',')) continue;
          return Consume(close);
        }
      }
      default: {
        int64_t ignored;
        return Integer(ignored);
      }
    }
  }

  const char* p_;
  const char* end_;
};

}  // namespace

void CodexJsonItem::Clear() {
  type.clear();
  text.clear();
  command.clear();
  aggregated_output.clear();
  exit_code.reset();
}

void CodexJsonEvent::Clear() {
  type.clear();
  message.clear();
  error_message.clear();
  item.Clear();
}

DecodeResult DecodeCodexEventFast(std::string_view line, CodexJsonEvent& event) {
  event.Clear();
  Scanner scanner(line);
  if (scanner.Event(event)) return DecodeResult::kDecoded;
  event.Clear();
  return DecodeResult::kDeclined;
}

DecodeResult DecodeCodexEventStrict(std::string_view line, CodexJsonEvent& event) {
  event.Clear();
  auto parsed = model::json::Parse(line);
  if (!parsed) return DecodeResult::kUndecodable;
  ObjectReader reader(*parsed);
  reader.Field("type", event.type);
  reader.Field("message", event.message);
  const Json* error = reader.Raw("error");
  const Json* item = reader.Raw("item");
  if (!reader.status()) return DecodeResult::kUndecodable;
  event.error_message = CodexErrorMessage(error);
  if (item == nullptr) return DecodeResult::kDecoded;
  ObjectReader item_reader(*item);
  item_reader.Field("type", event.item.type);
  item_reader.Field("text", event.item.text);
  item_reader.Field("command", event.item.command);
  item_reader.Field("aggregated_output", event.item.aggregated_output);
  int64_t code = 0;
  item_reader.Field("exit_code", code);
  if (item_reader.Raw("exit_code") != nullptr) event.item.exit_code = code;
  if (!item_reader.status()) return DecodeResult::kUndecodable;
  return DecodeResult::kDecoded;
}

DecodeResult DecodeCodexEvent(std::string_view line, CodexJsonEvent& event) {
  if (DecodeCodexEventFast(line, event) == DecodeResult::kDecoded) return DecodeResult::kDecoded;
  return DecodeCodexEventStrict(line, event);
}

}  // namespace agent
