// Strict reading of JSON records, shared by the controller's wire records and
// the Codex CLI's event lines.
//
// The rules: a key matches a field exactly or, failing that, regardless of
// letter case (when both forms are present the exact one wins; among several
// other-case forms the last one wins); unknown keys are ignored; an absent key
// or null leaves the field as it is; a value of the wrong JSON kind fails the
// whole record: a number or boolean for text, text for a number, a fraction
// or exponent form or an out-of-range value for an integer. Every matching
// key is checked, not only the one that wins.
//
// Bytes that are not valid UTF-8 inside the input, and escaped UTF-16
// surrogates that are not half of a pair, are read as U+FFFD instead of
// failing. Nothing here throws; failures are error values.
#pragma once

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>

#include "toolkit/error.h"
#include "toolkit/snowflake/id.h"

namespace model::json {

using Json = nlohmann::ordered_json;

// Reads the four hexadecimal digits of a \u escape starting at text[at].
bool Hex4(std::string_view text, size_t at, uint32_t& value);

// The deepest nesting a value may have; deeper values are refused.
inline constexpr size_t kMaxNesting = 10000;

// The text as the parser reads it: bytes that are not valid UTF-8 and
// escaped UTF-16 surrogates that are not half of a pair become U+FFFD.
// storage holds the repaired copy when one is needed. For readers that walk
// a value with the library's SAX interface instead of building it.
std::string_view RepairedForParse(std::string_view text, std::string& storage);

// Parses exactly one JSON value (trailing white space allowed). Nesting
// deeper than kMaxNesting levels is refused.
toolkit::Result<Json> Parse(std::string_view text);
// Parses the first JSON value of text and ignores whatever follows it.
toolkit::Result<Json> ParseFirst(std::string_view text);

// Reads one record's fields from an object value. Construct over the value,
// call the Field functions in any order, then take status(): the first
// failure, or success. A value that is not an object (null aside, which
// leaves every field untouched) fails at construction.
//
// raw, when given, is the JSON text the value was parsed from (anything
// after the value is ignored; it must outlive the reader). An ID is then
// judged on its bytes as received, so "\u0034\u0032" is refused and an
// error shows 1.50 as 1.50; without raw it is judged on the value written
// out again.
class ObjectReader {
 public:
  explicit ObjectReader(const Json& value, std::string_view raw = {});

  void Field(std::string_view key, std::string& out);
  // Any signed integer width; values outside the type's range fail.
  template <class T>
  requires(std::is_integral_v<T>&& std::is_signed_v<T>) void Field(std::string_view key, T& out) {
    int64_t wide = 0;
    if (IntField(key, wide, std::numeric_limits<T>::min(), std::numeric_limits<T>::max())) {
      out = static_cast<T>(wide);
    }
  }
  void Field(std::string_view key, bool& out);
  void Field(std::string_view key, double& out);
  // null is an error for an ID, unlike every other kind.
  void Field(std::string_view key, snowflake::ID& out);
  // Present and not null: the value itself, for records nested in records or
  // raw values kept undecoded. Returns nullptr when absent or null.
  const Json* Raw(std::string_view key);
  // The bytes as received of the value that Raw gives (raw must have been
  // given); empty when absent or null.
  std::string_view RawText(std::string_view key);

  const toolkit::Status& status() const { return status_; }

 private:
  // The value that wins for key, or nullptr; checks every matching value with
  // kind_ok first and records a failure. *name, when given, is set to the
  // winning member's key.
  bool IntField(std::string_view key, int64_t& out, int64_t min, int64_t max);
  template <class Check>
  const Json* Find(std::string_view key, std::string_view kind, Check kind_ok,
                   const std::string** name = nullptr);
  void Failf(std::string_view key, std::string_view kind, const Json& value);
  // The raw bytes of the member that the parsed object holds under name: the
  // last one with that decoded key, as the parser keeps the last of repeats.
  std::string_view RawMember(const std::string& name);

  const Json* object_;  // nullptr when the value was null
  std::string_view raw_;
  toolkit::Status status_;
};

}  // namespace model::json
