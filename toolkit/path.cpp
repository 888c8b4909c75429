/*
 * Keeps the lexical path rules. CleanPath does the work and JoinPath and DirPath reduce to it;
 * AbsPath adds the current directory, and MakeDirs climbs through DirPath to the first ancestor
 * that exists.
 */
#include "toolkit/path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace toolkit {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A leading ".." in a relative path has nothing to cancel and is kept, so "../../a/.." gives
      // "../..". At the root it is dropped, so "/../a" gives "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  std::string cwd(256, '\0');
  // getcwd fails with ERANGE while the buffer is too short, so the buffer doubles from 256 until
  // the path fits.
  while (getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return Fail(SysError("getwd", ".", errno));
    cwd.resize(cwd.size() * 2);
  }
  // Cuts the unused tail after the terminating NUL.
  cwd.resize(cwd.find('\0'));
  return JoinPath(cwd, path);
}

std::string DirPath(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

Status MakeDirs(std::string_view path, unsigned mode) {
  std::string clean = CleanPath(path);
  struct stat st;
  if (stat(clean.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(SysError("mkdir", clean, ENOTDIR));
  }
  std::string parent = DirPath(clean);
  // DirPath of "/" or "." is the path itself, which ends the recursion.
  if (parent != clean) {
    if (auto st_parent = MakeDirs(parent, mode); !st_parent) return st_parent;
  }
  if (mkdir(clean.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile; that is fine if it is a directory.
    if (err == EEXIST && stat(clean.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(SysError("mkdir", clean, err));
  }
  return {};
}

}  // namespace toolkit
