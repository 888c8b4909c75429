// %q quoting and the log formatting: whatever bytes they are given, the text
// they make is valid UTF-8 without raw control bytes (C0, DEL, C1), and %q
// loses nothing: unquoting its output gives back the input bytes exactly.
//
// The whole input is quoted; then, read as CutInput pieces (fuzz_support.h),
// the first piece becomes a format (bytes mapped onto verbs and a few
// characters, since the agent's formats are its own constants) and the rest
// become its arguments. %s and %v escape control characters and invalid UTF-8
// in what they print, so the rule holds for every formatted line.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "toolkit/error.h"
#include "toolkit/format.h"
#include "toolkit/quote.h"
#include "toolkit/utf8.h"

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A plain reading of the quoted form: named escapes, \xHH for one byte,
// \uHHHH and \UHHHHHHHH for a code point; a bare double quote or backslash
// inside is an error.
std::optional<std::string> Unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < q.size();) {
    char c = q[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      i++;
      continue;
    }
    if (i + 1 >= q.size()) return std::nullopt;
    char e = q[i + 1];
    static constexpr std::string_view kNamed = "a\ab\bf\fn\nr\rt\tv\v\\\\\"\"";
    size_t named = kNamed.find(e);
    if (named != std::string_view::npos && named % 2 == 0) {
      out += kNamed[named + 1];
      i += 2;
      continue;
    }
    size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0 || i + 2 + digits > q.size()) return std::nullopt;
    uint32_t value = 0;
    for (size_t k = 0; k < digits; k++) {
      int d = HexDigit(q[i + 2 + k]);
      if (d < 0) return std::nullopt;
      value = value * 16 + static_cast<uint32_t>(d);
    }
    if (e == 'x') {
      out += static_cast<char>(value);
    } else {
      if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
      toolkit::AppendUtf8(out, value);
    }
    i += 2 + digits;
  }
  return out;
}

void CheckQuote(std::string_view text) {
  std::string q = toolkit::Quote(text);
  FUZZ_CHECK(fuzz::IsCleanText(q), q);
  auto back = Unquote(q);
  FUZZ_CHECK(back.has_value(), q);
  FUZZ_CHECK(*back == text, q);
}

std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> items;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); i++) {
    if (i == text.size() || text[i] == ',') {
      items.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return items;
}

std::string MakeFormat(std::string_view bytes) {
  static constexpr std::string_view kPieces[] = {"%", "%", "%", "s", "q",  "v",  "t", "d",
                                                 "!", " ", "=", "a", "\"", "\\", "é", "😀"};
  std::string format;
  for (char c : bytes) format += kPieces[static_cast<unsigned char>(c) % 16];
  return format;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::AsText(data, size);
  CheckQuote(input);

  fuzz::CutInput in = fuzz::CutInput::Read(input);
  if (in.pieces.empty()) return 0;
  const std::string format = MakeFormat(in.pieces[0]);

  // Arguments: the first byte of each later piece picks the kind.
  std::vector<std::string> texts;
  std::vector<std::vector<std::string>> lists;
  std::vector<toolkit::Error> errors;
  texts.reserve(in.pieces.size());
  lists.reserve(in.pieces.size());
  errors.reserve(in.pieces.size());
  std::vector<toolkit::FormatArg> args;
  for (size_t i = 1; i < in.pieces.size(); i++) {
    std::string_view piece = in.pieces[i];
    unsigned kind = piece.empty() ? 0 : static_cast<unsigned char>(piece[0]) % 5;
    std::string_view rest = piece.empty() ? piece : piece.substr(1);
    switch (kind) {
      case 0:
        texts.emplace_back(rest);
        args.emplace_back(texts.back());
        break;
      case 1:
        lists.push_back(SplitList(rest));
        args.emplace_back(lists.back());
        break;
      case 2:
        args.emplace_back(!rest.empty() && (rest[0] & 1));
        break;
      case 3: {
        uint64_t v = 0;
        for (size_t k = 0; k < rest.size() && k < 8; k++)
          v = v << 8 | static_cast<uint8_t>(rest[k]);
        args.emplace_back(static_cast<int64_t>(v));
        break;
      }
      default:
        errors.emplace_back(std::string(rest));
        args.emplace_back(errors.back());
    }
  }
  for (const auto& list : lists) {
    std::string quoted = toolkit::QuoteList(list);
    FUZZ_CHECK(fuzz::IsCleanText(quoted), quoted);
  }

  std::string out = toolkit::FormatArgs(format, args.data(), args.size());
  if (format.find('%') == std::string::npos) FUZZ_CHECK(out == format, out);
  FUZZ_CHECK(fuzz::IsCleanText(out), format + "\n" + out);
  return 0;
}
