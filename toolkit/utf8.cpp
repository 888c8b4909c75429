/*
 * Decodes, repairs and encodes UTF-8 one character at a time. DecodeUtf8 is the single validity
 * test: ToValidUtf8 walks the text with it, copying each valid sequence and replacing each
 * rejected byte with U+FFFD, while AppendUtf8 encodes a code point in the reverse direction.
 */
#include "toolkit/utf8.h"

#include <cstdint>

namespace toolkit {

size_t DecodeUtf8(std::string_view s, char32_t* rune) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    *rune = c;
    return 1;
  }
  size_t n;
  char32_t r;
  char32_t min;
  // Lead bytes 0xC0, 0xC1 and 0xF5..0xFF fall through to the rejection, since they can only begin
  // overlong or out-of-range forms.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; i++) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(i) & 0x3F);
  }
  // The min check rejects overlong forms: E0 80 80 decodes to 0, which is below 0x800. Example: C3
  // A9 gives (0x03 << 6) | 0x29 = 0xE9.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *rune = r;
  return n;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    char32_t r;
    size_t n = DecodeUtf8(s, &r);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a truncated E2 82 yields two U+FFFD.
      n = 1;
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

void AppendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace toolkit
