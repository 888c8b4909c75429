#include "agent/cli/arg_redaction.h"

#include "toolkit/text.h"

namespace agent {

namespace {

constexpr std::string_view kRedacted = "<redacted>";

// Characters of a name that may hold a secret's value: letters, digits and
// the usual joiners, "%" for a URL's escapes, and every byte of a non-ASCII
// character (a look-alike letter folds onto a secret word).
bool NameChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '%' || u >= 0x80;
}

bool Blank(char c) { return c == ' ' || c == '\t'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A URL query may spell "api%5Fkey": the name is judged with its escapes decoded.
std::string PercentDecoded(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); i++) {
    if (name[i] == '%' && i + 2 < name.size() && HexValue(name[i + 1]) >= 0 &&
        HexValue(name[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(name[i + 1]) * 16 + HexValue(name[i + 2])));
      i += 2;
    } else {
      out.push_back(name[i]);
    }
  }
  return out;
}

bool IsSecretName(std::string_view name) { return IsSensitiveArgKey(PercentDecoded(name)); }

// Where the quoted text that starts at arg[from] ends: the next quote
// (after a backslash too when the opening quote had one), skipping
// backslash escapes inside double quotes; npos when it never closes.
size_t ClosingQuote(std::string_view arg, size_t from, char quote, bool escaped) {
  for (size_t p = from; p < arg.size(); p++) {
    if (escaped) {
      if (arg[p] == '\\' && p + 1 < arg.size() && arg[p + 1] == quote) return p;
      continue;
    }
    if (quote == '"' && arg[p] == '\\') {
      p++;
      continue;
    }
    if (arg[p] == quote) return p;
  }
  return std::string_view::npos;
}

}  // namespace

std::string RedactArgument(std::string_view arg) {
  // "NAME=value": NAME may be anything but a header's or a URL's beginning,
  // which the scan below reads ("Cookie: a=1", "https://h/?key=X").
  if (size_t eq = arg.find('='); eq != std::string_view::npos) {
    std::string_view name = arg.substr(0, eq);
    if (name.find(':') == std::string_view::npos && IsSensitiveArgKey(name)) {
      return std::string(name) + "=" + std::string(kRedacted);
    }
  }
  std::string out;
  out.reserve(arg.size());
  const size_t n = arg.size();
  // Inside a URL since its "://", and inside its query since the "?"; both
  // end at a blank, a quote or (the query) a "#".
  bool in_url = false, in_query = false;
  size_t i = 0;
  while (i < n) {
    if (arg.compare(i, 3, "://") == 0) {
      // The authority ends where a URL parser ends it; its user information
      // ends at its last "@".
      size_t start = i + 3;
      size_t end = arg.find_first_of("/?#\\", start);
      if (end == std::string_view::npos) end = n;
      std::string_view authority = arg.substr(start, end - start);
      out += "://";
      if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
        out += kRedacted;
        out += authority.substr(at);
      } else {
        out += authority;
      }
      i = end;
      in_url = true;
      in_query = false;
      continue;
    }
    const char c = arg[i];
    if (in_url) {
      if (c == '?') {
        in_query = true;
      } else if (c == '#' || Blank(c) || c == '"' || c == '\'') {
        in_url = in_query = false;
      }
    }
    if (!NameChar(c) || (i > 0 && NameChar(arg[i - 1]))) {
      out += c;
      i++;
      continue;
    }
    size_t j = i;
    while (j < n && NameChar(arg[j])) j++;
    std::string_view name = arg.substr(i, j - i);
    const bool query_param = in_query && (arg[i - 1] == '?' || arg[i - 1] == '&');
    // A name may be quoted ("Authorization": ..., \"key\"=...) and spaced
    // from its separator; a query parameter's name is followed by "=" at once.
    size_t k = j;
    if (!query_param) {
      while (k < n && (Blank(arg[k]) || arg[k] == '"' || arg[k] == '\'' || arg[k] == '\\')) k++;
    }
    const bool separated =
        k < n &&
        (arg[k] == '=' || (!query_param && arg[k] == ':' && arg.compare(k, 3, "://") != 0));
    if (!separated || !IsSecretName(name)) {
      out += name;
      i = j;
      continue;
    }
    k++;
    out += arg.substr(i, k - i);
    if (query_param) {
      size_t end = arg.find_first_of("&#", k);
      if (end == std::string_view::npos) end = n;
      out += kRedacted;
      i = end;
      continue;
    }
    while (k < n && Blank(arg[k])) out += arg[k++];
    size_t q = k;
    const bool escaped = q + 1 < n && arg[q] == '\\' && (arg[q + 1] == '"' || arg[q + 1] == '\'');
    if (escaped) q++;
    if (q < n && (arg[q] == '"' || arg[q] == '\'')) {
      out += arg.substr(k, q + 1 - k);
      out += kRedacted;
      size_t close = ClosingQuote(arg, q + 1, arg[q], escaped);
      i = close == std::string_view::npos ? n : close;
      continue;
    }
    // An unquoted value (a header's, "Bearer X") runs to the end.
    out += kRedacted;
    i = n;
  }
  return out;
}

std::vector<std::string> SanitizeCliArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  bool hide_next = false;
  for (const std::string& arg : args) {
    std::string shown = RedactArgument(arg);
    // A bare secret option: secret-looking, with no value of its own.
    const bool bare = shown == arg && IsSensitiveArgKey(arg);
    out.push_back(hide_next ? std::string(kRedacted) : std::move(shown));
    hide_next = bare;
  }
  return out;
}

bool IsSensitiveArgKey(std::string_view option) {
  option = toolkit::TrimSpace(option);
  while (!option.empty() && option.front() == '-') option.remove_prefix(1);
  const std::string folded = toolkit::FoldCase(option);
  for (std::string_view word : {"token", "key", "secret", "password", "passwd", "passphrase",
                                "credential", "authorization", "cookie", "bearer"}) {
    if (folded.find(word) != std::string::npos) return true;
  }
  // Short words only as a whole part of the name: "--db-pass" and "--auth"
  // hide their value, "--dangerously-bypass-approvals-and-sandbox" and
  // "--oauth-client" do not.
  std::string_view rest = folded;
  for (;;) {
    size_t sep = rest.find_first_of("-_.");
    std::string_view part = rest.substr(0, sep);
    if (part == "auth" || part == "pass") return true;
    if (sep == std::string_view::npos) return false;
    rest.remove_prefix(sep + 1);
  }
}

}  // namespace agent
