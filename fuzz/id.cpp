// The ID's JSON reader against a plain reference: the raw JSON text of a
// value is accepted exactly when it is a double-quoted string of an optional
// sign ("+" or "-") and decimal digits, with nothing else between the quotes
// (no blanks, no escapes), whose value fits a signed 64-bit integer; then the
// ID holds that value, otherwise it keeps its old one.
//
// Checked twice: the reader on the input as raw text, and a controller record
// {"commandId": INPUT} decoded as the client decodes one, where INPUT
// (without the JSON white space around it) is the raw text of the value.
// Also: an ID written as JSON reads back as the same ID.
#include "toolkit/snowflake/id.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "fuzz/fuzz_support.h"
#include "model/json_read.h"
#include "model/response.h"
#include "model/wire_json.h"

namespace {

constexpr int64_t kOld = 31337;

std::optional<int64_t> Reference(std::string_view raw) {
  if (raw.size() < 3 || raw.front() != '"' || raw.back() != '"') return std::nullopt;
  std::string_view text = raw.substr(1, raw.size() - 2);
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // The magnitude in 128 bits, so that the range test is plain arithmetic.
  unsigned __int128 magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
    if (magnitude > (static_cast<unsigned __int128>(1) << 64)) return std::nullopt;
  }
  __int128 value = negative ? -static_cast<__int128>(magnitude) : static_cast<__int128>(magnitude);
  if (value < INT64_MIN || value > INT64_MAX) return std::nullopt;
  return static_cast<int64_t>(value);
}

std::string_view TrimJsonSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string Describe(std::string_view raw, std::optional<int64_t> want, bool got,
                     int64_t got_value) {
  std::string out(raw);
  out += want ? "\n reference: " + std::to_string(*want) : "\n reference: refused";
  out += got ? "\n reader: " + std::to_string(got_value) : "\n reader: refused";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw = fuzz::AsText(data, size);

  // The reader on raw text.
  std::optional<int64_t> want = Reference(raw);
  snowflake::ID id(kOld);
  auto st = id.UnmarshalJson(raw);
  FUZZ_CHECK(st.has_value() == want.has_value(), Describe(raw, want, st.has_value(), id.value()));
  if (st) {
    FUZZ_CHECK(id.value() == *want, Describe(raw, want, true, id.value()));
  } else {
    FUZZ_CHECK(id.value() == kOld, raw);
    FUZZ_CHECK(!st.error().message().empty(), raw);
  }

  // Written and read back.
  if (size >= 8) {
    int64_t v;
    std::memcpy(&v, data, sizeof v);
    snowflake::ID back;
    FUZZ_CHECK(back.UnmarshalJson(snowflake::ID(v).MarshalJson()).has_value(), "");
    FUZZ_CHECK(back.value() == v, snowflake::ID(v).MarshalJson());
  }

  // The same text as the value of an ID field in a controller record.
  // The JSON library ends its input at a NUL byte, so text after one would
  // not be part of the field's value: such inputs say nothing about it.
  std::string document = "{\"commandId\":" + std::string(raw) + "}";
  auto parsed = model::json::Parse(document);
  if (raw.find('\0') == std::string_view::npos && parsed && parsed->is_object() &&
      parsed->size() == 1 && parsed->contains("commandId")) {
    std::string_view token = TrimJsonSpace(raw);
    std::optional<int64_t> want_field = Reference(token);
    model::response::CommandDispatch dispatch;
    dispatch.command_id = snowflake::ID(kOld);
    auto decoded = model::wire::Decode(*parsed, document, dispatch);
    FUZZ_CHECK(decoded.has_value() == want_field.has_value(),
               Describe(token, want_field, decoded.has_value(), dispatch.command_id.value()));
    if (decoded) FUZZ_CHECK(dispatch.command_id.value() == *want_field, token);
  }
  return 0;
}
