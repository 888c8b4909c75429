/*
 * Tests snowflake::ID's text forms and its JSON reading. An ID prints as its signed decimal
 * number, bare from String and Bytes and quoted from MarshalJson. UnmarshalJson accepts only a
 * quoted decimal integer within int64 range, and it leaves the stored value untouched on any
 * failure.
 */
#include "toolkit/snowflake/id.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

using snowflake::ID;
using snowflake::JsonSyntaxError;

TEST(IDTest, TextAndJSONForms) {
  struct Case {
    int64_t value;
    std::string text;
  } cases[] = {
      {0, "0"},
      {42, "42"},
      {-7, "-7"},
      {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    ID id(c.value);
    EXPECT_EQ(id.String(), c.text);
    EXPECT_EQ(id.Bytes(), c.text);
    EXPECT_EQ(id.MarshalJson(), "\"" + c.text + "\"");
  }
}

// Each case starts from 99 so that a success is seen to overwrite the value; a leading plus sign
// and leading zeros are both accepted.
TEST(IDTest, UnmarshalAccepts) {
  struct Case {
    std::string raw;
    int64_t want;
  } cases[] = {
      {R"("42")", 42},
      {R"("+42")", 42},
      {R"("-7")", -7},
      {R"("0042")", 42},
      {R"("0")", 0},
      {R"("9223372036854775807")", std::numeric_limits<int64_t>::max()},
      {R"("-9223372036854775808")", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    ID id(99);
    auto st = id.UnmarshalJson(c.raw);
    ASSERT_TRUE(st) << c.raw << ": " << st.error().message();
    EXPECT_EQ(id.value(), c.want) << c.raw;
  }
}

// Failures come in two layers: input that is not a quoted string yields a JsonSyntaxError quoting
// the raw text, while a quoted string the number parser refuses (blanks, fractions, exponents,
// escapes, overflow) yields that parser's own message without the detail.
TEST(IDTest, UnmarshalRejects) {
  struct Case {
    std::string raw;
    bool syntax_error;  // a JsonSyntaxError rather than the number parser's error
    std::string text;
  } cases[] = {
      {"42", true, R"(invalid snowflake ID "42")"},
      {"null", true, R"(invalid snowflake ID "null")"},
      {R"("")", true, R"(invalid snowflake ID "\"\"")"},
      {R"("4)", true, R"(invalid snowflake ID "\"4")"},
      {"", true, R"(invalid snowflake ID "")"},
      {"true", true, R"(invalid snowflake ID "true")"},
      {"\"\n\"", false, R"(parsing "\n": invalid syntax)"},
      {R"(" 42")", false, R"(parsing " 42": invalid syntax)"},
      {R"("42 ")", false, R"(parsing "42 ": invalid syntax)"},
      {R"("4.2")", false, R"(parsing "4.2": invalid syntax)"},
      {R"("1e3")", false, R"(parsing "1e3": invalid syntax)"},
      {R"("+")", false, R"(parsing "+": invalid syntax)"},
      {R"("--1")", false, R"(parsing "--1": invalid syntax)"},
      {R"("\u0034")", false, R"(parsing "\\u0034": invalid syntax)"},
      {R"("9223372036854775808")", false, R"(parsing "9223372036854775808": value out of range)"},
      {R"("-9223372036854775809")", false, R"(parsing "-9223372036854775809": value out of range)"},
      {R"("99999999999999999999x")", false,
       R"(parsing "99999999999999999999x": value out of range)"},
  };
  for (const auto& c : cases) {
    // Starting at 5 gives the last check in the loop a value that every rejected input must leave
    // in place.
    ID id(5);
    auto st = id.UnmarshalJson(c.raw);
    ASSERT_FALSE(st) << c.raw;
    EXPECT_EQ(st.error().message(), c.text);
    // The null check tells the two error kinds apart, and it must agree with the syntax_error
    // column of each row.
    const auto* detail = st.error().As<JsonSyntaxError>();
    EXPECT_EQ(detail != nullptr, c.syntax_error) << c.raw;
    if (detail != nullptr) {
      EXPECT_EQ(detail->original, c.raw);
      EXPECT_EQ(detail->Error(), c.text);
    }
    EXPECT_EQ(id.value(), 5) << "value changed by " << c.raw;
  }
}

}  // namespace
