/*
 * Tests the UTF-8 helpers. ToValidUtf8 repairs invalid input, DecodeUtf8 returns how many bytes
 * the first code point takes and writes that code point, and AppendUtf8 encodes a code point back
 * into bytes. DecodeUtf8 returns 0 for empty input and for every malformed form.
 */
#include "toolkit/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf8Test, ToValidUtf8ReplacesEachBadByte) {
  // The invalid byte becomes the three-byte encoding of U+FFFD, and the bytes on either side are
  // kept.
  EXPECT_EQ(toolkit::ToValidUtf8("a\xff"
                                 "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(toolkit::ToValidUtf8("\xC3\xA9"), "\xC3\xA9");
}

// Decoding refuses every form that is not the one shortest encoding of a
// scalar value, and encoding gives back the bytes decoded.
TEST(Utf8Test, DecodeAcceptsOnlyShortestFormsOfScalarValues) {
  struct Case {
    std::string name, bytes;
    size_t want_size;
    char32_t want_rune;
  } cases[] = {
      {"ASCII", "a", 1, U'a'},
      {"two bytes", "\xC3\xA9", 2, U'\u00e9'},
      {"three bytes", "\xE2\x82\xAC", 3, U'\u20ac'},
      {"four bytes", "\xF0\x9F\x98\x80", 4, U'\U0001F600'},
      {"last scalar value", "\xF4\x8F\xBF\xBF", 4, U'\U0010FFFF'},
      {"overlong slash", "\xC0\xAF", 0, 0},
      {"overlong three bytes", "\xE0\x80\xAF", 0, 0},
      {"surrogate", "\xED\xA0\x80", 0, 0},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
      {"cut short", "\xE2\x82", 0, 0},
      {"lone continuation", "\x80", 0, 0},
      {"empty", "", 0, 0},
  };
  for (const auto& c : cases) {
    char32_t rune = 0;
    EXPECT_EQ(toolkit::DecodeUtf8(c.bytes, &rune), c.want_size) << c.name;
    // A size of 0 alone reports failure, so the rune is not checked in that case.
    if (c.want_size == 0) continue;
    EXPECT_EQ(rune, c.want_rune) << c.name;
    std::string encoded;
    toolkit::AppendUtf8(encoded, rune);
    // Because re-encoding gives back exactly the input bytes, each accepted input is shown to be
    // the shortest form of its code point.
    EXPECT_EQ(encoded, c.bytes) << c.name;
  }
}

}  // namespace
