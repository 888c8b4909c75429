// The search for the program a configured command starts. A command
// containing "/" is a path as it stands; a bare name must be found in an
// absolute PATH entry, never through an empty or relative one, which would
// find it in the current directory (for a CLI, the project directory, where a
// project could have planted it).
//
// Pure functions that read PATH and the file system; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "toolkit/error.h"

namespace agent {

// Searches PATH for an executable, or checks a command containing "/"; the
// error names the command.
toolkit::Result<std::string> LookPath(std::string_view command);

// The executable to start for a command, or the search's error: a command
// containing "/" is taken as it is (a relative one then names a file below
// the child's working directory); a bare name must be found by LookPath.
toolkit::Result<std::string> ExecutableToStart(std::string_view command);

}  // namespace agent
