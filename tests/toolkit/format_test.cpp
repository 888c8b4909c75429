/*
 * Tests the quoting and formatting helpers and the Error type they print. Quote turns a string
 * into a double-quoted literal: valid printable UTF-8 stays raw, while controls, invalid bytes and
 * some invisible code points are escaped. QuoteList brackets quoted items. Format expands
 * printf-like verbs and reports a missing argument, a wrong type or an unknown verb inline instead
 * of failing. Every table streams the expected text, so a failing case names itself.
 */
#include "toolkit/format.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>

#include "toolkit/quote.h"

TEST(QuoteTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80\""},
      {"bad\xff\xfe", R"("bad\xff\xfe")"},
      {"\xC3", R"("\xc3")"},
      {"\xC0\xAF", R"("\xc0\xaf")"},          // overlong
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xC2\x85", R"("\u0085")"},            // C1 control
      {"\xC2\xA0", R"("\u00a0")"},            // no-break space
      {"\xE2\x80\x8B", R"("\u200b")"},        // zero-width space
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
      {"\xE0\xA2\x90", R"("\u0890")"},               // Arabic format character
      {"\xF3\xA0\x84\x80", "\"\xF3\xA0\x84\x80\""},  // variation selector 17
      {"\xF3\xA0\x87\xAF", "\"\xF3\xA0\x87\xAF\""},  // variation selector 256
      {"\xF3\xA0\x87\xB0", R"("\U000e01f0")"},
  };
  for (const auto& c : cases) EXPECT_EQ(toolkit::Quote(c.in), c.want) << c.want;
}

TEST(QuoteTest, List) {
  // An empty list gives "[]" with no inner space. Items are quoted one by one and separated by a
  // single space.
  EXPECT_EQ(toolkit::QuoteList({}), "[]");
  EXPECT_EQ(toolkit::QuoteList({"-p", "a b", "x\"y"}), R"(["-p" "a b" "x\"y"])");
}

// %q of a list quotes each element, and %v of an Error prints its message. On a mismatch the verb
// stays in the output as "%!" plus the verb, with the reason in parentheses, and formatting goes
// on.
TEST(FormatTest, Verbs) {
  std::vector<std::string> list = {"a", "b c"};
  toolkit::Error err("boom");
  EXPECT_EQ(toolkit::Format("x=%s q=%q l=%q v=%v t=%t d=%d %%", "s", "a\nb", list, err, true,
                            int64_t{-42}),
            "x=s q=\"a\\nb\" l=[\"a\" \"b c\"] v=boom t=true d=-42 %");
  EXPECT_EQ(toolkit::Format("%s %s", "one"), "one %!s(MISSING)");
  EXPECT_EQ(toolkit::Format("%d", "text"), "%!d(BADTYPE)");
  // A bad verb is reported whole, even when it is a multi-byte character.
  EXPECT_EQ(toolkit::Format("%\xC3\xA9", "x"), "%!\xC3\xA9(BADVERB)");
  // With no argument left, even an unknown multi-byte verb is reported as MISSING rather than
  // BADVERB, so the missing argument is checked first.
  EXPECT_EQ(toolkit::Format("a %\xF0\x9F\x98\x80 b"), "a %!\xF0\x9F\x98\x80(MISSING) b");
}

// %s and %v print outside text unchanged except for what could forge or
// disturb a log line: C0 controls, DEL, C1 controls and invalid UTF-8.
TEST(FormatTest, PlainVerbsEscapeControlsOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text", "plain text"},
      {"refused\nremote-agent 2099/01/01 00:00:00 forged",
       "refused\\nremote-agent 2099/01/01 00:00:00 forged"},
      {"\r\t\a\b\f\v", "\\r\\t\\a\\b\\f\\v"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xC2\x85 \xC2\x9B", "c1 \\u0085 \\u009b"},
      {"bad\xff\xC3", "bad\\xff\\xc3"},
      {"quotes \"and\" back\\slash", "quotes \"and\" back\\slash"},
      {"caf\xC3\xA9 \xC2\xA0 \xE2\x80\xA8 \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xC2\xA0 \xE2\x80\xA8 \xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toolkit::Format("%s", c.in), c.want) << c.want;
    // An Error printed with %v gets exactly the escaping that %s gives its text.
    EXPECT_EQ(toolkit::Format("%v", toolkit::Error(c.in)), c.want) << c.want;
    // Escaping twice changes nothing: a text escaped once may be logged again.
    EXPECT_EQ(toolkit::Format("%s", c.want), c.want) << c.want;
  }
  std::vector<std::string> list = {"a\nb", "c"};
  // A list under %s keeps its brackets and separating spaces but leaves the items unquoted. Each
  // item is still escaped, so the newline inside "a\nb" cannot break the line.
  EXPECT_EQ(toolkit::Format("%s", list), "[a\\nb c]");
  EXPECT_EQ(toolkit::Format("line\n%s", "x"), "line\nx") << "the format itself is kept";
}

// Wrap puts the prefix in front of the inner message. Join separates messages with a newline.
// As<Detail>() finds the detail through both, and Same compares identity, not text.
TEST(ErrorTest, WrapJoinAndDetails) {
  struct Detail : toolkit::ErrorDetail {
    int code = 7;
  };
  auto base = toolkit::Error::WithDetail("inner", std::make_shared<Detail>());
  auto wrapped = toolkit::Error::Wrap("outer: ", base);
  EXPECT_EQ(wrapped.message(), "outer: inner");
  ASSERT_NE(wrapped.As<Detail>(), nullptr);
  EXPECT_EQ(wrapped.As<Detail>()->code, 7);
  auto joined = toolkit::Error::Join(toolkit::Error("first"), wrapped);
  EXPECT_EQ(joined.message(), "first\nouter: inner");
  EXPECT_NE(joined.As<Detail>(), nullptr);
  EXPECT_EQ(toolkit::Error("x").As<Detail>(), nullptr);
  EXPECT_FALSE(toolkit::Error("context canceled").Same(base));
}

// The message is the operation, the path, ": " and the system's text for the errno. A path longer
// than PATH_MAX, here 2^20 + 1 bytes, is cut to PATH_MAX bytes and followed by "...".
TEST(ErrorTest, SysErrorShowsAnExcerptOfAnImpossiblyLongPath) {
  EXPECT_EQ(toolkit::SysError("open", "/a/b", ENOENT).message(),
            "open /a/b: No such file or directory");
  std::string path = "/" + std::string(1 << 20, 'w');
  std::string text = toolkit::SysError("realpath", path, ENAMETOOLONG).message();
  EXPECT_EQ(text, "realpath " + path.substr(0, PATH_MAX) + "...: File name too long");
}
