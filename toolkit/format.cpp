/*
 * Expands a format in one left-to-right pass. Each verb other than %% takes the next argument in
 * order, and the verb and the argument's kind choose the rendering. Mismatches never stop the
 * pass: they are written inline as "%!verb(BADTYPE)", "(BADVERB)" or "(MISSING)", so the rest of
 * the line still appears.
 */
#include "toolkit/format.h"

#include <algorithm>

#include "toolkit/quote.h"
#include "toolkit/utf8.h"

namespace toolkit {

std::string FormatArgs(std::string_view format, const FormatArg* args, size_t count) {
  std::string out;
  out.reserve(format.size() + 32);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); i++) {
    char c = format[i];
    // A '%' as the last byte has no verb and is copied as is, so "50%" stays "50%".
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    // The verb is one character, not one byte: a report of a bad verb must
    // not cut a multi-byte character in two.
    char32_t rune;
    // A decoded size of 0 is raised to 1, so i always moves past at least one byte.
    size_t verb_size = std::max<size_t>(1, DecodeUtf8(format.substr(i + 1), &rune));
    std::string_view verb_text = format.substr(i + 1, verb_size);
    i += verb_size;
    // Only a one-byte verb can match a case. A multi-byte one becomes '\0' and falls to BADVERB,
    // which shows its whole text.
    char verb = verb_size == 1 ? verb_text[0] : '\0';
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= count) {
      out += "%!";
      out += verb_text;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& arg = args[next++];
    using K = FormatArg::Kind;
    switch (verb) {
      case 's':
      case 'v':
        if (arg.kind() == K::kText) {
          out += EscapeControls(arg.text());
        } else if (arg.kind() == K::kBool) {
          out += arg.integer() ? "true" : "false";
        } else if (arg.kind() == K::kInt) {
          out += std::to_string(arg.integer());
        } else {
          // A list under %s or %v prints as "[a b c]": each element is escaped, none is quoted.
          out += '[';
          for (size_t j = 0; j < arg.list().size(); j++) {
            if (j > 0) out += ' ';
            out += EscapeControls(arg.list()[j]);
          }
          out += ']';
        }
        break;
      case 'q':
        if (arg.kind() == K::kText) {
          out += Quote(arg.text());
        } else if (arg.kind() == K::kList) {
          out += QuoteList(arg.list());
        } else {
          out += "%!q(BADTYPE)";
        }
        break;
      case 't':
        out += arg.kind() == K::kBool ? (arg.integer() ? "true" : "false") : "%!t(BADTYPE)";
        break;
      case 'd':
        out += arg.kind() == K::kInt ? std::to_string(arg.integer()) : "%!d(BADTYPE)";
        break;
      default:
        out += "%!";
        out += verb_text;
        out += "(BADVERB)";
    }
  }
  return out;
}

}  // namespace toolkit
