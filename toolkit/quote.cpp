#include "toolkit/quote.h"

#include <cstdint>

#include "toolkit/hex.h"
#include "toolkit/utf8.h"

namespace toolkit {

namespace {

// Characters that are not graphic: controls, format characters, the
// separators other than the ASCII blank, private use and non-characters.
bool IsPrintable(char32_t r) {
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kNotPrintable[] = {
      {0x0000, 0x001F},
      {0x007F, 0x00A0},
      {0x00AD, 0x00AD},
      {0x0600, 0x0605},
      {0x061C, 0x061C},
      {0x06DD, 0x06DD},
      {0x070F, 0x070F},
      {0x0890, 0x0891},
      {0x08E2, 0x08E2},
      {0x1680, 0x1680},
      {0x180E, 0x180E},
      {0x2000, 0x200F},
      {0x2028, 0x202F},
      {0x205F, 0x2064},
      {0x2066, 0x206F},
      {0x3000, 0x3000},
      {0xD800, 0xF8FF},
      {0xFDD0, 0xFDEF},
      {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB},
      {0xFFFE, 0xFFFF},
      {0x110BD, 0x110BD},
      {0x110CD, 0x110CD},
      {0x13430, 0x1343F},
      {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A},
      {0xE0000, 0xE00FF},
      // U+E0100..U+E01EF are variation selectors: printable marks.
      {0xE01F0, 0xE0FFF},
      {0xF0000, 0x10FFFF},
  };
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+nFFFE and U+nFFFF in every plane
  for (const auto& range : kNotPrintable) {
    if (r < range.lo) return true;
    if (r <= range.hi) return false;
  }
  return true;
}

// prefix, then value as `digits` lower-case hex digits (an even number).
void AppendHex(std::string& out, const char* prefix, unsigned value, int digits) {
  out += prefix;
  for (int shift = (digits - 2) * 4; shift >= 0; shift -= 8) {
    AppendHexByte(out, static_cast<uint8_t>(value >> shift));
  }
}

// Appends the escape of one character that %q and %s both escape: named
// escapes for the usual controls, \xHH for other C0 controls and DEL,
// \u00HH for C1 controls.
void AppendControlEscape(std::string& out, char32_t r) {
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      if (r < 0x80) {
        AppendHex(out, "\\x", r, 2);
      } else {
        AppendHex(out, "\\u", r, 4);
      }
  }
}

bool IsControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    char32_t r;
    size_t n = DecodeUtf8(s, &r);
    if (n == 0) {
      AppendHex(out, "\\x", static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    if (r == '\\') {
      out += "\\\\";
    } else if (r == '"') {
      out += "\\\"";
    } else if (IsControl(r)) {
      AppendControlEscape(out, r);
    } else if (IsPrintable(r)) {
      out.append(s.substr(0, n));
    } else if (r <= 0xFFFF) {
      AppendHex(out, "\\u", r, 4);
    } else {
      AppendHex(out, "\\U", r, 8);
    }
    s.remove_prefix(n);
  }
  out += '"';
  return out;
}

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    // Runs of plain printable ASCII in one go.
    size_t plain = 0;
    while (plain < s.size() && static_cast<unsigned char>(s[plain]) >= 0x20 &&
           static_cast<unsigned char>(s[plain]) < 0x7F) {
      plain++;
    }
    out.append(s.substr(0, plain));
    s.remove_prefix(plain);
    if (s.empty()) break;
    char32_t r;
    size_t n = DecodeUtf8(s, &r);
    if (n == 0) {
      AppendHex(out, "\\x", static_cast<unsigned char>(s[0]), 2);
      n = 1;
    } else if (IsControl(r)) {
      AppendControlEscape(out, r);
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

std::string QuoteList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out += ' ';
    out += Quote(items[i]);
  }
  out += ']';
  return out;
}

}  // namespace toolkit
