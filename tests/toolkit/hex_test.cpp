/*
 * Tests the hex helpers. HexEncode writes two digits per byte, high nibble first, in the letter
 * case chosen by HexCase. AppendHexByte and AppendHex add digits after what the string already
 * holds.
 */
#include "toolkit/hex.h"

#include <gtest/gtest.h>

#include <string>

using toolkit::HexCase;

TEST(HexTest, TwoDigitsPerByteHighNibbleFirst) {
  struct Case {
    std::string bytes;
    HexCase letters;
    std::string want;
  } cases[] = {
      {"", HexCase::kLower, ""},
      {std::string("\x00", 1), HexCase::kLower, "00"},
      {"\x01\xab\xff", HexCase::kLower, "01abff"},
      {"\x01\xab\xff", HexCase::kUpper, "01ABFF"},
      {"\x10\x09", HexCase::kLower, "1009"},
      {"Az", HexCase::kLower, "417a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toolkit::HexEncode(c.bytes, c.letters), c.want) << c.want;
  }
}

TEST(HexTest, AppendsAfterWhatIsThere) {
  std::string out = "%";
  toolkit::AppendHexByte(out, 0xE9, HexCase::kUpper);
  // Called without a HexCase, AppendHex gives lowercase letters, so one string can mix both cases.
  toolkit::AppendHex(out, "\x7f");
  EXPECT_EQ(out, "%E97f");
}
