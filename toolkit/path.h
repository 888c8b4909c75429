// Lexical path handling with the usual cleaning rules: repeated "/" collapse,
// "." elements go, each ".." removes the element before it (at the root it is
// dropped), no trailing "/", and an empty result is ".". Nothing here touches
// the file system except AbsPath, which reads the current directory.
#pragma once

#include <string>
#include <string_view>

#include "toolkit/error.h"

namespace toolkit {

std::string CleanPath(std::string_view path);
// Joins the non-empty elements with "/" and cleans the result.
std::string JoinPath(std::string_view a, std::string_view b);
// The cleaned absolute form; a relative path is joined to the current directory.
Result<std::string> AbsPath(std::string_view path);
// Everything before the last element, cleaned ("/a/b" gives "/a", "b" gives ".").
std::string DirPath(std::string_view path);
// Creates path and every missing ancestor with the given mode (before the
// umask); existing directories are accepted as they are.
Status MakeDirs(std::string_view path, unsigned mode);

}  // namespace toolkit
