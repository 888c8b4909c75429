#include "toolkit/snowflake/id.h"

#include <charconv>

#include "toolkit/format.h"
#include "toolkit/text.h"

namespace snowflake {

// The texts quote what was received, as a bounded excerpt: a megabyte of
// digits must not become a megabyte of log.
std::string JsonSyntaxError::Error() const {
  return toolkit::Format("invalid snowflake ID %q", toolkit::Excerpt(original));
}

std::string ID::String() const { return std::to_string(value_); }

std::string ID::MarshalJson() const { return "\"" + String() + "\""; }

namespace {

// Base-10 signed 64-bit integer with an optional sign and digits only; the
// error texts follow the usual number-parser wording.
toolkit::Result<int64_t> ParseInt64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto syntax = [&] {
    return toolkit::Fail(toolkit::Format("parsing %q: invalid syntax", toolkit::Excerpt(text)));
  };
  auto range = [&] {
    return toolkit::Fail(toolkit::Format("parsing %q: value out of range", toolkit::Excerpt(text)));
  };
  if (digits.empty()) return syntax();
  // Unsigned magnitude first, left to right: an overflow of the magnitude is
  // reported as such even when a bad character follows it; the sign's range
  // is checked at the end.
  uint64_t magnitude = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return syntax();
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (magnitude > (UINT64_MAX - d) / 10) return range();
    magnitude = magnitude * 10 + d;
  }
  constexpr uint64_t kLimit = uint64_t{1} << 63;  // |INT64_MIN|
  if (negative) {
    if (magnitude > kLimit) return range();
    return magnitude == kLimit ? INT64_MIN : -static_cast<int64_t>(magnitude);
  }
  if (magnitude >= kLimit) return range();
  return static_cast<int64_t>(magnitude);
}

}  // namespace

toolkit::Status ID::UnmarshalJson(std::string_view raw) {
  if (raw.size() < 3 || raw.front() != '"' || raw.back() != '"') {
    auto detail = std::make_shared<JsonSyntaxError>();
    detail->original = std::string(raw);
    std::string text = detail->Error();
    return toolkit::Fail(toolkit::Error::WithDetail(std::move(text), std::move(detail)));
  }
  auto parsed = ParseInt64(raw.substr(1, raw.size() - 2));
  if (!parsed) return toolkit::Fail(parsed.error());
  value_ = *parsed;
  return {};
}

}  // namespace snowflake
