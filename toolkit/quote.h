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

}  // namespace toolkit
