// The UTF-8 codec every text check of the agent shares: decoding one
// character, encoding one code point, and repairing invalid sequences.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace toolkit {

// Decodes one UTF-8 character at the front of text. Returns its length in
// bytes and stores the code point, or returns 0 when the bytes there are not
// valid UTF-8 (overlong forms, surrogates and values past U+10FFFF included).
size_t DecodeUtf8(std::string_view text, char32_t* rune);
// Appends the UTF-8 form of one code point (at most U+10FFFF).
void AppendUtf8(std::string& out, char32_t rune);

// Replaces each invalid UTF-8 sequence with U+FFFD.
std::string ToValidUtf8(std::string_view text);

}  // namespace toolkit
