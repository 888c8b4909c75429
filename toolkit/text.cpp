#include "toolkit/text.h"

#include <unicase.h>

#include "toolkit/utf8.h"

namespace toolkit {

namespace {

bool IsAsciiSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of the white-space character that starts text, or 0.
size_t SpaceAtFront(std::string_view t) {
  if (t.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(t[i]); };
  if (IsAsciiSpace(b(0))) return 1;
  if (t.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (t.size() >= 3) {
    if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    if (b(0) == 0xE2 && b(1) == 0x80 &&
        (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF) && b(2) >= 0x80) {
      return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    }
    if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length of the white-space character that ends text, or 0.
size_t SpaceAtBack(std::string_view t) {
  if (t.empty()) return 0;
  if (IsAsciiSpace(static_cast<unsigned char>(t.back()))) return 1;
  for (size_t n : {size_t{2}, size_t{3}}) {
    if (t.size() >= n && SpaceAtFront(t.substr(t.size() - n)) == n) return n;
  }
  return 0;
}

unsigned char AsciiLower(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
}

char32_t Fold(char32_t r) { return uc_tolower(uc_toupper(r)); }

// Applies map to each code point; invalid bytes are copied unchanged.
template <class Map>
std::string MapCodePoints(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t r;
    size_t n = DecodeUtf8(text, &r);
    if (n == 0) {
      out += text[0];
      n = 1;
    } else {
      AppendUtf8(out, map(r));
    }
    text.remove_prefix(n);
  }
  return out;
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  while (size_t n = SpaceAtFront(text)) text.remove_prefix(n);
  while (size_t n = SpaceAtBack(text)) text.remove_suffix(n);
  return text;
}

std::vector<std::string_view> Fields(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\r\v\f";
  std::vector<std::string_view> fields;
  for (size_t at = text.find_first_not_of(kBlanks); at != std::string_view::npos;) {
    size_t end = text.find_first_of(kBlanks, at);
    fields.push_back(text.substr(at, end == std::string_view::npos ? end : end - at));
    at = end == std::string_view::npos ? end : text.find_first_not_of(kBlanks, end);
  }
  return fields;
}

std::string ToUpper(std::string_view text) {
  return MapCodePoints(text, [](char32_t r) { return static_cast<char32_t>(uc_toupper(r)); });
}

std::string FoldCase(std::string_view text) { return MapCodePoints(text, Fold); }

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    unsigned char ca = static_cast<unsigned char>(a[0]);
    unsigned char cb = static_cast<unsigned char>(b[0]);
    if (ca < 0x80 && cb < 0x80) {
      // Two ASCII characters fold alike exactly when their ASCII lower cases
      // agree: simple case mapping takes no ASCII character outside ASCII.
      // (A non-ASCII one may fold into ASCII, as the Kelvin sign does to
      // "k": that pair takes the full path below.)
      if (ca != cb && AsciiLower(ca) != AsciiLower(cb)) return false;
      a.remove_prefix(1);
      b.remove_prefix(1);
      continue;
    }
    char32_t ra, rb;
    size_t na = DecodeUtf8(a, &ra);
    size_t nb = DecodeUtf8(b, &rb);
    if (na == 0 || nb == 0) {
      // A byte that is not valid UTF-8 matches only the same byte.
      if (na != nb || a[0] != b[0]) return false;
      na = nb = 1;
    } else if (ra != rb && Fold(ra) != Fold(rb)) {
      return false;
    }
    a.remove_prefix(na);
    b.remove_prefix(nb);
  }
  return a.empty() && b.empty();
}

std::string ToLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string_view CutAtCharacter(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t cut = limit;
  // Back to the start of the character the cut falls in (at most 3 bytes).
  for (size_t back = 0; back < 3 && cut > 0; back++) {
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) != 0x80) break;
    cut--;
  }
  return text.substr(0, cut);
}

std::string Excerpt(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::string out(CutAtCharacter(text, limit));
  out += "...";
  return out;
}

}  // namespace toolkit
