// Trimming of white space as the agent's conventions define it: ASCII
// blanks and line ends plus the Unicode space characters (U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000), and
// ASCII-only letter-case helpers for option names and type texts.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace toolkit {

// The view without leading and trailing white space (bytes that are not
// valid UTF-8 are never white space).
std::string_view TrimSpace(std::string_view text);

// ASCII letters folded; other bytes compared exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b);
std::string ToUpperASCII(std::string_view text);
std::string ToLowerASCII(std::string_view text);

}  // namespace toolkit
