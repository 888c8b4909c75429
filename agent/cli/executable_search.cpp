/*
 * LookPath checks a command containing "/" directly; otherwise it walks PATH entry by entry, tries
 * the name in each absolute directory and returns the first executable file. ExecutableToStart
 * skips that check for commands containing "/".
 */
#include "agent/cli/executable_search.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace agent {

namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  // A directory, or a file with no execute bit at all, is rejected before faccessat asks with the
  // effective IDs.
  if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace

toolkit::Result<std::string> LookPath(std::string_view command) {
  const std::string name(command);
  if (name.find('/') != std::string::npos) {
    if (IsExecutableFile(name)) return name;
    return toolkit::Fail("exec: \"" + name + "\": not found or not executable");
  }
  const char* path_env = std::getenv("PATH");
  std::string_view path = path_env != nullptr ? path_env : "";
  // An empty name skips the walk and gets the not-found error.
  while (!name.empty()) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    // An empty or relative entry would find the file relative to the current
    // directory (for a child, the project directory): such entries are skipped.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      candidate += '/';
      candidate += name;
      if (IsExecutableFile(candidate)) return candidate;
    }
    // The last entry has no colon after it, so the walk ends there.
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return toolkit::Fail("exec: \"" + name + "\": executable file not found in $PATH");
}

toolkit::Result<std::string> ExecutableToStart(std::string_view command) {
  if (command.find('/') != std::string_view::npos) return std::string(command);
  return LookPath(command);
}

}  // namespace agent
