// Small text helpers shared by every layer. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace toolkit {

// Removes leading and trailing white space: ASCII blanks, tabs, line breaks,
// vertical tab, form feed, and the Unicode white-space characters (U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view TrimSpaceView(std::string_view text);
inline std::string TrimSpace(std::string_view text) { return std::string(TrimSpaceView(text)); }

// ASCII letters to lower/upper case; other bytes unchanged.
std::string ToLower(std::string_view text);
std::string ToUpper(std::string_view text);

}  // namespace toolkit
