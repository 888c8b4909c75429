#include "toolkit/snowflake/id.h"

#include <charconv>

#include "toolkit/format.h"

namespace snowflake {

std::string JSONSyntaxError::Error() const {
  return toolkit::Format("invalid snowflake ID %q", original);
}

std::string ID::String() const { return std::to_string(value_); }

std::string ID::MarshalJSON() const { return "\"" + String() + "\""; }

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
  auto syntax = [&] { return toolkit::Fail(toolkit::Format("parsing %q: invalid syntax", text)); };
  if (digits.empty()) return syntax();
  for (char c : digits) {
    if (c < '0' || c > '9') return syntax();
  }
  // Accumulate as a negative number so that the most negative value fits.
  int64_t value = 0;
  for (char c : digits) {
    int d = c - '0';
    if (value < (INT64_MIN + d) / 10) {
      return toolkit::Fail(toolkit::Format("parsing %q: value out of range", text));
    }
    value = value * 10 - d;
  }
  if (!negative) {
    if (value == INT64_MIN) {
      return toolkit::Fail(toolkit::Format("parsing %q: value out of range", text));
    }
    value = -value;
  }
  return value;
}

}  // namespace

toolkit::Status ID::UnmarshalJSON(std::string_view raw) {
  if (raw.size() < 3 || raw.front() != '"' || raw.back() != '"') {
    auto detail = std::make_shared<JSONSyntaxError>();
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
