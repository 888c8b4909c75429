#include "model/json_read.h"

#include <cmath>
#include <limits>

#include "toolkit/text.h"
#include "toolkit/utf8.h"

namespace model::json {

namespace {

bool IsValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      i++;
      continue;
    }
    char32_t rune;
    size_t n = toolkit::DecodeUtf8(text.substr(i), &rune);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Builds the value through the library's DOM builder, keeps the parser's own
// description of a fault, and refuses nesting deeper than kMaxDepth, so that
// no later recursive walk over a hostile value can exhaust the stack.
class DomSax {
 public:
  static constexpr size_t kMaxDepth = kMaxNesting;
  explicit DomSax(Json& root) : dom_(root, /*allow_exceptions=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const std::string& s) {
    return dom_.number_float(v, s);
  }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool start_object(size_t n) { return Deeper() && dom_.start_object(n); }
  bool key(std::string& v) { return dom_.key(v); }
  bool end_object() {
    depth_--;
    return dom_.end_object();
  }
  bool start_array(size_t n) { return Deeper() && dom_.start_array(n); }
  bool end_array() {
    depth_--;
    return dom_.end_array();
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool Deeper() {
    if (++depth_ <= kMaxDepth) return true;
    error_ = "json: exceeded max depth";
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  size_t depth_ = 0;
  std::string error_;
};

}  // namespace

bool Hex4(std::string_view text, size_t at, uint32_t& value) {
  if (at + 4 > text.size()) return false;
  value = 0;
  for (size_t i = at; i < at + 4; i++) {
    char c = text[i];
    value <<= 4;
    if (c >= '0' && c <= '9') {
      value |= static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value |= static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      value |= static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
  }
  return true;
}

namespace {

// The library refuses a whole document for one escaped UTF-16 surrogate
// that is not half of a pair, which JavaScript's JSON.stringify writes for a
// string cut inside an emoji. Such an escape is read as U+FFFD instead, like
// a byte that is not valid UTF-8, so one broken prompt cannot make every
// poll fail. Returns false when nothing needed repair.
bool RepairLoneSurrogates(std::string_view text, std::string& out) {
  if (text.find("\\u") == std::string_view::npos) return false;
  bool in_string = false;
  bool changed = false;
  size_t copied = 0;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '"') {
      in_string = !in_string;
      i++;
      continue;
    }
    if (!in_string || c != '\\' || i + 1 >= text.size()) {
      i++;
      continue;
    }
    uint32_t unit = 0;
    if (text[i + 1] != 'u' || !Hex4(text, i + 2, unit)) {
      i += 2;  // a short escape, or a malformed one the parser reports
      continue;
    }
    if (unit < 0xD800 || unit > 0xDFFF) {
      i += 6;
      continue;
    }
    uint32_t low = 0;
    if (unit <= 0xDBFF && text.substr(i + 6, 2) == "\\u" && Hex4(text, i + 8, low) &&
        low >= 0xDC00 && low <= 0xDFFF) {
      i += 12;
      continue;
    }
    if (!changed) out.reserve(text.size());
    out.append(text.substr(copied, i - copied));
    out += "\\ufffd";
    changed = true;
    i += 6;
    copied = i;
  }
  if (changed) out.append(text.substr(copied));
  return changed;
}

// The parser's description of a fault quotes the token it last read, which
// a hostile reply can make megabytes long: keep a bounded excerpt of it.
std::string BoundedParseError(std::string_view message) {
  size_t start = std::string_view::npos;
  for (std::string_view quoting : {"; last read: '", "number overflow parsing '"}) {
    start = message.find(quoting);
    if (start != std::string_view::npos) {
      start += quoting.size();
      break;
    }
  }
  if (start != std::string_view::npos) {
    // The token ends at the quote before an "; expected ..." tail, or at the
    // final quote.
    size_t end = message.rfind("'; expected ");
    if (end == std::string_view::npos || end < start) end = message.rfind('\'');
    if (end != std::string_view::npos && end >= start) {
      std::string out(message.substr(0, start));
      out += toolkit::Excerpt(message.substr(start, end - start));
      out += message.substr(end);
      return toolkit::Excerpt(out, 4 * toolkit::kExcerptBytes);
    }
  }
  return toolkit::Excerpt(message, 4 * toolkit::kExcerptBytes);
}

}  // namespace

std::string_view RepairedForParse(std::string_view text, std::string& storage) {
  if (!IsValidUtf8(text)) {
    storage = toolkit::ToValidUtf8(text);
    text = storage;
  }
  std::string unpaired;
  if (RepairLoneSurrogates(text, unpaired)) {
    storage = std::move(unpaired);
    text = storage;
  }
  return text;
}

namespace {

toolkit::Result<Json> ParseImpl(std::string_view text, bool whole) {
  std::string storage;
  text = RepairedForParse(text, storage);
  Json value;
  DomSax sax(value);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &sax, Json::input_format_t::json, whole);
  } catch (const std::exception& e) {
    return toolkit::Fail(BoundedParseError(e.what()));
  }
  if (!ok)
    return toolkit::Fail(sax.error().empty() ? "invalid JSON" : BoundedParseError(sax.error()));
  return value;
}

}  // namespace

toolkit::Result<Json> Parse(std::string_view text) { return ParseImpl(text, /*whole=*/true); }

toolkit::Result<Json> ParseFirst(std::string_view text) { return ParseImpl(text, /*whole=*/false); }

namespace {

size_t SkipSpace(std::string_view text, size_t at) {
  while (at < text.size() &&
         (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
    at++;
  }
  return at;
}

// The end of the string token that starts at text[at] (its opening quote).
size_t SkipString(std::string_view text, size_t at) {
  for (at++; at < text.size(); at++) {
    if (text[at] == '\\') {
      at++;
    } else if (text[at] == '"') {
      return at + 1;
    }
  }
  return text.size();
}

// The end of the value that starts at text[at]. The text has been accepted by
// the parser already, so only the value's extent is to be found: bytes that
// are not valid UTF-8 never look like JSON punctuation.
size_t SkipValue(std::string_view text, size_t at) {
  if (at >= text.size()) return at;
  if (text[at] == '"') return SkipString(text, at);
  if (text[at] == '{' || text[at] == '[') {
    size_t depth = 0;
    while (at < text.size()) {
      char c = text[at];
      if (c == '"') {
        at = SkipString(text, at);
        continue;
      }
      if (c == '{' || c == '[') depth++;
      if (c == '}' || c == ']') {
        if (--depth == 0) return at + 1;
      }
      at++;
    }
    return at;
  }
  while (at < text.size() && text[at] != ',' && text[at] != '}' && text[at] != ']' &&
         text[at] != ' ' && text[at] != '\t' && text[at] != '\n' && text[at] != '\r') {
    at++;
  }
  return at;
}

// The key as the parser decodes it: the bytes themselves when they hold no
// escape and are valid UTF-8, else the parser's own reading of the token.
std::string DecodeKey(std::string_view token) {
  std::string_view inner = token.substr(1, token.size() >= 2 ? token.size() - 2 : 0);
  if (inner.find('\\') == std::string_view::npos && IsValidUtf8(inner)) return std::string(inner);
  auto parsed = Parse(token);
  if (!parsed || !parsed->is_string()) return {};
  return parsed->get<std::string>();
}

}  // namespace

ObjectReader::ObjectReader(const Json& value, std::string_view raw) : object_(nullptr), raw_(raw) {
  if (value.is_object()) {
    object_ = &value;
  } else if (!value.is_null()) {
    status_ = toolkit::Fail(std::string("json: cannot unmarshal ") + value.type_name() +
                            " into a record");
  }
}

void ObjectReader::Failf(std::string_view key, std::string_view kind, const Json& value) {
  if (!status_) return;  // keep the first failure
  // Only scalars are shown: printing a nested value recurses once per
  // nesting level, and a hostile line can nest millions deep.
  std::string shown = value.is_number() ? "number " + value.dump() : value.type_name();
  status_ = toolkit::Fail("json: cannot unmarshal " + shown + " into field \"" + std::string(key) +
                          "\" of type " + std::string(kind));
}

template <class Check>
const Json* ObjectReader::Find(std::string_view key, std::string_view kind, Check kind_ok,
                               const std::string** winner) {
  if (object_ == nullptr) return nullptr;
  const Json* exact = nullptr;
  const Json* folded = nullptr;
  const std::string* exact_name = nullptr;
  const std::string* folded_name = nullptr;
  for (auto it = object_->begin(); it != object_->end(); ++it) {
    const std::string& name = it.key();
    bool is_exact = name == key;
    if (!is_exact && !toolkit::EqualFold(name, key)) continue;
    const Json& value = it.value();
    if (!value.is_null() && !kind_ok(value)) {
      Failf(key, kind, value);
      return nullptr;
    }
    if (is_exact) {
      exact = &value;
      exact_name = &name;
    } else {
      folded = &value;
      folded_name = &name;
    }
  }
  if (winner != nullptr) *winner = exact != nullptr ? exact_name : folded_name;
  return exact != nullptr ? exact : folded;
}

std::string_view ObjectReader::RawMember(const std::string& name) {
  size_t at = SkipSpace(raw_, 0);
  if (raw_.substr(at, 3) == "\xEF\xBB\xBF") at = SkipSpace(raw_, at + 3);  // the parser skips a BOM
  if (at >= raw_.size() || raw_[at] != '{') return {};
  std::string_view found;
  at = SkipSpace(raw_, at + 1);
  while (at < raw_.size() && raw_[at] == '"') {
    size_t key_end = SkipString(raw_, at);
    std::string_view key_token = raw_.substr(at, key_end - at);
    size_t value_at = SkipSpace(raw_, SkipSpace(raw_, key_end) + 1);  // past the colon
    size_t value_end = SkipValue(raw_, value_at);
    if (DecodeKey(key_token) == name) found = raw_.substr(value_at, value_end - value_at);
    at = SkipSpace(raw_, value_end);
    if (at < raw_.size() && raw_[at] == ',') at = SkipSpace(raw_, at + 1);
  }
  return found;
}

void ObjectReader::Field(std::string_view key, std::string& out) {
  auto v = Find(key, "string", [](const Json& j) { return j.is_string(); });
  if (v != nullptr && !v->is_null()) out = v->get_ref<const std::string&>();
}

bool ObjectReader::IntField(std::string_view key, int64_t& out, int64_t min, int64_t max) {
  auto fits = [min, max](const Json& j) {
    if (j.is_number_unsigned()) return j.get<uint64_t>() <= static_cast<uint64_t>(max);
    if (j.is_number_integer()) {
      int64_t v = j.get<int64_t>();
      return v >= min && v <= max;
    }
    return false;
  };
  auto v = Find(key, "integer", fits);
  if (v == nullptr || v->is_null()) return false;
  out = v->get<int64_t>();
  return true;
}

void ObjectReader::Field(std::string_view key, bool& out) {
  auto v = Find(key, "bool", [](const Json& j) { return j.is_boolean(); });
  if (v != nullptr && !v->is_null()) out = v->get<bool>();
}

void ObjectReader::Field(std::string_view key, double& out) {
  auto v = Find(key, "float64", [](const Json& j) { return j.is_number(); });
  if (v != nullptr && !v->is_null()) out = v->get<double>();
}

void ObjectReader::Field(std::string_view key, snowflake::ID& out) {
  // Every kind, null included, reaches the ID's own reader, which accepts
  // only a quoted decimal string.
  const std::string* name = nullptr;
  auto v = Find(
      key, "ID", [](const Json&) { return true; }, &name);
  if (v == nullptr || !status_) return;
  std::string dumped;
  std::string_view text = raw_.empty() ? std::string_view() : RawMember(*name);
  if (text.empty()) {
    dumped = v->dump();
    text = dumped;
  }
  if (auto st = out.UnmarshalJson(text); !st) status_ = st;
}

const Json* ObjectReader::Raw(std::string_view key) {
  auto v = Find(key, "value", [](const Json&) { return true; });
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

std::string_view ObjectReader::RawText(std::string_view key) {
  const std::string* name = nullptr;
  auto v = Find(
      key, "value", [](const Json&) { return true; }, &name);
  if (v == nullptr || v->is_null() || raw_.empty()) return {};
  return RawMember(*name);
}

}  // namespace model::json
