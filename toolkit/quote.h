// Double-quoted, escaped text for log lines and error texts (the "%q" verb).
//
// Escapes \a \b \f \n \r \t \v \\ \" by name, other ASCII control bytes and
// every byte of invalid UTF-8 as \xHH, non-printable characters as \uHHHH
// (\UHHHHHHHH beyond the basic plane); printable non-ASCII stays as is.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace toolkit {

std::string Quote(std::string_view text);

// Text as %s and %v print it: C0 controls, DEL and C1 controls escaped as
// Quote escapes them (\n, \x1b, \u0085) and each byte of invalid UTF-8 as
// \xHH; everything else, backslashes and quotes included, unchanged. A text
// from outside can then neither start a log line of its own nor send the
// terminal escape sequences.
std::string EscapeControls(std::string_view text);
// ["a" "b"]: each item quoted, separated by single blanks, in brackets.
std::string QuoteList(const std::vector<std::string>& items);

// Decodes one UTF-8 character at the front of text. Returns its length in
// bytes and stores the code point, or returns 0 when the bytes there are not
// valid UTF-8 (overlong forms, surrogates and values past U+10FFFF included).
size_t DecodeUTF8(std::string_view text, char32_t* rune);
// Appends the UTF-8 form of one code point (at most U+10FFFF).
void AppendUTF8(std::string& out, char32_t rune);

// Replaces each invalid UTF-8 sequence with U+FFFD.
std::string ToValidUTF8(std::string_view text);

}  // namespace toolkit
