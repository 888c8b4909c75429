#include "toolkit/text.h"

#include "toolkit/quote.h"

namespace toolkit {

namespace {

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Length of the UTF-8 character that ends at the end of text, or 0.
size_t LastRuneLength(std::string_view text, char32_t* rune) {
  for (size_t n = 1; n <= 4 && n <= text.size(); n++) {
    std::string_view tail = text.substr(text.size() - n);
    if (DecodeUTF8(tail, rune) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpaceView(std::string_view text) {
  while (!text.empty()) {
    char32_t r;
    size_t n = DecodeUTF8(text, &r);
    if (n == 0 || !IsSpaceRune(r)) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    char32_t r;
    size_t n = LastRuneLength(text, &r);
    if (n == 0 || !IsSpaceRune(r)) break;
    text.remove_suffix(n);
  }
  return text;
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string ToUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

}  // namespace toolkit
