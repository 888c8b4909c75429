// The controller's identifiers: a signed 64-bit value, 0 meaning none, always
// written on the wire as a JSON string of its decimal digits.
// A plain value type; safe to copy between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "toolkit/error.h"

namespace snowflake {

// The detail of the error UnmarshalJson gives for raw JSON that is not a
// quoted string: its text is "invalid snowflake ID %q" with the raw bytes
// (a bounded excerpt of them when they are long; original keeps them all).
struct JsonSyntaxError : toolkit::ErrorDetail {
  std::string original;
  std::string Error() const;
};

class ID {
 public:
  constexpr ID() = default;
  constexpr explicit ID(int64_t value) : value_(value) {}

  int64_t value() const { return value_; }
  std::string String() const;
  std::string Bytes() const { return String(); }
  // The JSON form: "\"42\"".
  std::string MarshalJson() const;
  // Reads the raw JSON text of one value. On failure the value is unchanged.
  toolkit::Status UnmarshalJson(std::string_view raw);

  friend bool operator==(ID, ID) = default;

 private:
  int64_t value_ = 0;
};

}  // namespace snowflake
