#include "toolkit/text.h"

#include <gtest/gtest.h>

namespace {

// Characters whose case mapping differs from the ASCII view.
const std::string kDotlessI = "\xC4\xB1";       // ı U+0131, upper-cases to I
const std::string kKelvin = "\xE2\x84\xAA";     // K U+212A, lower-cases to k
const std::string kLongS = "\xC5\xBF";          // ſ U+017F, upper-cases to S
const std::string kSharpS = "\xC3\x9F";         // ß U+00DF, no one-letter upper case
const std::string kNbsp = "\xC2\xA0";           // U+00A0
const std::string kIdeoSpace = "\xE3\x80\x80";  // U+3000

TEST(TextTest, TrimSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  a b \t\r\n", "a b"},
      {kNbsp + "AUTO_EDIT" + kNbsp, "AUTO_EDIT"},
      {kIdeoSpace + "auto_edit", "auto_edit"},
      {"\xC2\x85x\xE2\x80\xA8", "x"},  // NEL, LINE SEPARATOR
      {"\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x"},                       // zero-width space is no white space
      {"\xA0x\xA0", "\xA0x\xA0"},  // a lone byte is not NBSP
      {kNbsp + kIdeoSpace, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(toolkit::TrimSpace(c.in), c.want) << c.in;
}

TEST(TextTest, FieldsSplitAsStreamExtractionDoes) {
  struct Case {
    std::string in;
    std::vector<std::string_view> want;
  } cases[] = {
      {"", {}},
      {" \t\n", {}},
      {"12 34\n", {"12", "34"}},
      {"\n 1\t\v2\f\r3 ", {"1", "2", "3"}},
      {"S 1 (a b) " + kNbsp, {"S", "1", "(a", "b)", kNbsp}},  // only ASCII blanks split
  };
  for (const auto& c : cases) EXPECT_EQ(toolkit::Fields(c.in), c.want) << c.in;
}

TEST(TextTest, SimpleCaseMapping) {
  struct Case {
    std::string in, upper, folded;
  } cases[] = {
      {"auto_edit", "AUTO_EDIT", "auto_edit"},
      {"auto_ed" + kDotlessI + "t", "AUTO_EDIT", "auto_edit"},
      {kKelvin + "ey", kKelvin + "EY", "key"},
      {kLongS + "tatus", "STATUS", "status"},
      {"stra" + kSharpS + "e", "STRA" + kSharpS + "E", "stra" + kSharpS + "e"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},
      {"bad\xff"
       "byte",
       "BAD\xff"
       "BYTE",
       "bad\xff"
       "byte"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toolkit::ToUpper(c.in), c.upper) << c.in;
    EXPECT_EQ(toolkit::FoldCase(c.in), c.folded) << c.in;
  }
}

TEST(TextTest, EqualFold) {
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {"status", "STATUS", true},
      {kLongS + "tatus", "status", true},
      {"to" + kKelvin + "en", "TOKEN", true},
      {"ed" + kDotlessI + "t", "EDIT", true},
      {"\xC3\xA9", "\xC3\x89", true},
      {"ss", kSharpS, false},  // simple mapping only: no full folding
      {"status", "statu", false},
      {"a\xff", "A\xff", true},
      {"item_" + kKelvin + "ey", "ITEM_KEY", true},  // ASCII, then a sign that folds into it
      {"@type", "`TYPE", false},
      {"a\xff", "a\xfe", false},
      {"a\xC3", "a\xC3\xA9", false},
      {"", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toolkit::EqualFold(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(toolkit::EqualFold(c.b, c.a), c.want) << c.b << " vs " << c.a;
  }
}

// ASCII pairs are compared without the Unicode tables: every pair must still
// get the answer the per-code-point folding gives, punctuation included
// ("@" and "`", "[" and "{" differ only in the bit that tells case apart).
TEST(TextTest, EqualFoldOfASCIIAgreesWithFoldCase) {
  for (int a = 0; a < 0x80; a++) {
    for (int b = 0; b < 0x80; b++) {
      std::string x(1, static_cast<char>(a)), y(1, static_cast<char>(b));
      ASSERT_EQ(toolkit::EqualFold(x, y), toolkit::FoldCase(x) == toolkit::FoldCase(y))
          << a << " vs " << b;
    }
  }
}

TEST(TextTest, Excerpt) {
  const std::string e_acute = "\xC3\xA9";
  struct Case {
    std::string in;
    size_t limit;
    std::string want;
  } cases[] = {
      {"short", 8, "short"},
      {"exactly8", 8, "exactly8"},
      {"nine char", 8, "nine cha..."},
      {"1234567" + e_acute, 8, "1234567..."},  // never cut inside a character
      {"123456" + e_acute + "x", 8, "123456" + e_acute + "..."},
      {std::string(1 << 20, 'x'), toolkit::kExcerptBytes, std::string(256, 'x') + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(toolkit::Excerpt(c.in, c.limit), c.want) << c.in;
}

}  // namespace
