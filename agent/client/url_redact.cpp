#include "agent/client/url_redact.h"

namespace agent {

namespace {

constexpr std::string_view kMask = "xxxxx";

// Characters that may form a URL scheme (letters, digits, + - .).
bool SchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// Given url where url[pos..] follows the "://", returns the start of the
// password inside the authority and sets *length, or returns npos when
// there is none. The authority ends at the first '/', '?' or '#'; its
// user information ends at its last '@'.
size_t PasswordSpan(std::string_view text, size_t pos, size_t* length) {
  size_t end = pos;
  while (end < text.size()) {
    char c = text[end];
    if (c == '/' || c == '?' || c == '#') break;
    end++;
  }
  std::string_view authority = text.substr(pos, end - pos);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string_view::npos;
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string_view::npos;
  *length = at - colon - 1;
  return pos + colon + 1;
}

}  // namespace

std::string RedactUrl(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::string(url);
  for (size_t i = 0; i < sep; i++) {
    if (!SchemeChar(url[i])) return std::string(url);
  }
  size_t length = 0;
  size_t start = PasswordSpan(url, sep + 3, &length);
  if (start == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += kMask;
  out += url.substr(start + length);
  return out;
}

}  // namespace agent
