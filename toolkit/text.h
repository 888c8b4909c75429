// Trimming of white space and letter case as the agent's conventions define
// them for texts from outside.
//
// White space: ASCII blanks and line ends plus the Unicode space characters
// (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000). Letter case: Unicode simple case mapping, one code point to one
// code point (libunistring's uc_toupper / uc_tolower), so "ı" upper-cases to
// "I" and the Kelvin sign lower-cases to "k", while "ß" stays one letter
// (full case folding would turn it into "ss"). Bytes that are not valid UTF-8
// are kept as they are and compared exactly.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace toolkit {

// The view without leading and trailing white space (bytes that are not
// valid UTF-8 are never white space).
std::string_view TrimSpace(std::string_view text);

// The words of text between runs of ASCII blanks (space, tab, line ends,
// vertical tab, form feed), as reading with >> gives them; for the small
// files of /proc and cgroupfs, read without a stream (whose locale the agent
// would otherwise set up and keep mapped for that alone).
std::vector<std::string_view> Fields(std::string_view text);

// Each code point mapped to its simple upper case.
std::string ToUpper(std::string_view text);
// Each code point mapped to lower(upper(c)): the form in which two texts that
// differ only in letter case are equal ("ſ", "S" and "s" all give "s").
std::string FoldCase(std::string_view text);
// Equal regardless of letter case: code point by code point on FoldCase's
// mapping.
bool EqualFold(std::string_view a, std::string_view b);

// ASCII letters only, for texts that are ASCII by definition (URL schemes).
std::string ToLowerAscii(std::string_view text);

// The longest front of text of at most limit bytes that does not end inside
// a UTF-8 character: a cut that keeps valid UTF-8 valid.
std::string_view CutAtCharacter(std::string_view text, size_t limit);

// A bounded excerpt of a text from outside for an error or log text: the
// text itself when it has at most limit bytes, else its first limit bytes
// (cut back to a character boundary) followed by "...". No reply or
// command can then make one message longer than a few hundred bytes.
inline constexpr size_t kExcerptBytes = 256;
std::string Excerpt(std::string_view text, size_t limit = kExcerptBytes);

}  // namespace toolkit
