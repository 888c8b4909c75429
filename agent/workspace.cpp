/*
 * Keeps a turn's working directory inside the workspace root. prepareWorkingDirectory trims the
 * text and rejects it when empty; for a path of the form .tovrel/conversations/<positive id> it
 * first creates each missing level under the root through createAgentManagedWorkspace, and it
 * returns any other path trimmed, unchecked. resolveProjectWorkspace accepts only a relative path
 * and checks it lexically before and after resolving links. It then requires an existing directory
 * and proves that directory writable with a probe file. The root is resolved afresh with realpath
 * on every call, and nothing is kept between calls.
 */
#include "agent/workspace.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <vector>

#include "agent/executor.h"
#include "toolkit/fd.h"
#include "toolkit/path.h"
#include "toolkit/text.h"

namespace agent {

namespace {

constexpr char kRequired[] = "working directory is required";
constexpr char kEscapes[] = "project directory escapes workspace-root";
constexpr char kDirectoriesOnly[] = "agent-managed workspace path must contain directories only";
// Only a name clash (EEXIST) earns another attempt; any other open error ends the loop at once.
constexpr int kProbeAttempts = 16;

// With a null buffer, realpath allocates the result with malloc, hence the free. It fails when any
// component is missing.
toolkit::Result<std::string> RealPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return toolkit::Fail(toolkit::SysError("realpath", path, errno));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Every slash yields a part: "a//b" gives "a", "", "b", a trailing slash gives an empty last part,
// and "" gives one empty part.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return parts;
    path.remove_prefix(slash + 1);
  }
}

// "+7" passes, while "0", "-3" and "12a" fail. "9223372036854775808" also fails, because
// from_chars reports it out of range.
bool IsPositiveInt64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;  // "-..." fails below: negative or not digits
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value > 0;
}

// Eight bytes are encoded as sixteen lowercase hex characters, high nibble first, so byte 0x3c
// becomes "3c".
std::string RandomSuffix() {
  unsigned char bytes[8];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Exclusive creation still guarantees a fresh file; this only lowers
    // the odds of a clash.
    uint64_t mix = static_cast<uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull ^
                   static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&bytes));
    // Each byte takes the low eight bits of mix after a further right shift of 7.
    for (auto& b : bytes) b = static_cast<unsigned char>(mix >>= 7);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace

// Requiring exactly three parts rejects deeper paths. It also rejects "/.tovrel/conversations/1",
// whose leading empty part makes four.
bool isAgentManagedWorkspace(std::string_view path) {
  std::string cleaned = toolkit::CleanPath(path);
  auto parts = SplitPath(cleaned);
  return parts.size() == 3 && parts[0] == ".tovrel" && parts[1] == "conversations" &&
         IsPositiveInt64(parts[2]);
}

bool withinRoot(std::string_view root_text, std::string_view target_text) {
  std::string root = toolkit::CleanPath(root_text), target = toolkit::CleanPath(target_text);
  const bool root_abs = root.front() == '/', target_abs = target.front() == '/';
  if (root_abs != target_abs) return false;  // no lexical relative path exists
  if (root == target) return true;
  // Every absolute target lies under "/". A relative target never reaches this line, because the
  // absolute-flag check returns first.
  if (root == "/") return true;
  // For root ".", the target is inside unless it climbs out. "..cache" counts as inside, since
  // only ".." itself or a "../" prefix climbs.
  if (root == ".") return target != ".." && target.rfind("../", 0) != 0;
  // The relative path begins with ".." exactly when the target is not the
  // root followed by "/" (an element such as "..cache" below it is inside).
  return target.size() > root.size() && target.compare(0, root.size(), root) == 0 &&
         target[root.size()] == '/';
}

toolkit::Result<std::string> Executor::prepareWorkingDirectory(
    std::string_view working_directory) const {
  std::string_view trimmed = toolkit::TrimSpace(working_directory);
  if (trimmed.empty()) return toolkit::Fail(kRequired);
  // Only agent-managed paths are created here. A project path goes back as text and is checked by
  // resolveProjectWorkspace.
  if (isAgentManagedWorkspace(trimmed)) {
    if (auto st = createAgentManagedWorkspace(trimmed); !st) return toolkit::Fail(st.error());
  }
  return std::string(trimmed);
}

// Each level is created and inspected relative to a descriptor of the level
// above, opened with O_NOFOLLOW, so no level is ever reached through a link,
// even one swapped in while the walk runs. The descriptors are O_PATH: like
// a walk by path names, the walk needs search permission on a level, never
// read permission.
toolkit::Status Executor::createAgentManagedWorkspace(std::string_view path) const {
  // The walk starts from the link-resolved root, so links in the configured root itself are
  // allowed.
  auto root = RealPath(config_.WorkspaceRoot);
  if (!root) return toolkit::Fail(toolkit::Error::Wrap("resolve workspace root: ", root.error()));
  auto inspect_failure = [](const std::string& at, const char* op, int err) {
    return toolkit::Fail(
        toolkit::Error::Wrap("inspect agent-managed workspace: ", toolkit::SysError(op, at, err)));
  };
  std::string current = *root;
  toolkit::UniqueFd dir(::open(current.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return inspect_failure(current, "open", errno);

  std::string cleaned = toolkit::CleanPath(path);
  for (std::string_view element : SplitPath(cleaned)) {
    if (element.empty() || element == ".") continue;
    const std::string name(element);
    // current serves only the error messages; every system call works on dir and the bare name.
    current += (current == "/" ? "" : "/") + name;
    struct stat st;
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return inspect_failure(current, "lstat", errno);
      // EEXIST is tolerated because the level may appear between fstatat and mkdirat. The second
      // fstatat then inspects whatever exists now.
      if (::mkdirat(dir.get(), name.c_str(), 0750) != 0 && errno != EEXIST) {
        return toolkit::Fail(toolkit::Error::Wrap("create agent-managed workspace: ",
                                                  toolkit::SysError("mkdir", current, errno)));
      }
      if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return inspect_failure(current, "lstat", errno);
      }
    }
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return toolkit::Fail(kDirectoriesOnly);
    int next = ::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      // ELOOP comes from O_NOFOLLOW when the level became a link after fstatat; ENOTDIR comes when
      // it became a non-directory.
      if (errno == ELOOP || errno == ENOTDIR) return toolkit::Fail(kDirectoriesOnly);
      return inspect_failure(current, "open", errno);
    }
    // The walk moves one level down, and this descriptor is the parent for the next element.
    dir.reset(next);
  }
  return {};
}

toolkit::Result<std::string> Executor::resolveProjectWorkspace(
    std::string_view working_directory) const {
  std::string_view trimmed = toolkit::TrimSpace(working_directory);
  if (trimmed.empty()) return toolkit::Fail(kRequired);
  if (trimmed.front() == '/') {
    return toolkit::Fail("working directory must be relative to workspace-root");
  }
  auto root = RealPath(config_.WorkspaceRoot);
  if (!root) return toolkit::Fail(toolkit::Error::Wrap("resolve workspace root: ", root.error()));
  std::string joined = toolkit::CleanPath(*root + "/" + toolkit::CleanPath(trimmed));
  // This lexical check rejects ".." climbs before the filesystem is touched.
  if (!withinRoot(*root, joined)) return toolkit::Fail(kEscapes);
  auto resolved = RealPath(joined);
  if (!resolved) {
    return toolkit::Fail(
        toolkit::Error::Wrap("project directory must already exist: ", resolved.error()));
  }
  // The second check, on the realpath result, catches links inside the root that point outside it.
  // For root /srv/ws, a result of /srv/ws2 fails, because the character after the root is '2', not
  // '/'.
  if (!withinRoot(*root, *resolved)) return toolkit::Fail(kEscapes);
  struct stat st;
  if (::stat(resolved->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return toolkit::Fail("project working directory is not a directory");
  }

  std::string probe;
  int fd = -1;
  // After sixteen clashes, fd stays -1 and errno still holds EEXIST for the message.
  for (int attempt = 0; attempt < kProbeAttempts; attempt++) {
    probe = *resolved + (*resolved == "/" ? "" : "/") + ".tovrel-write-check-" + RandomSuffix();
    fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) {
    return toolkit::Fail(
        toolkit::Error::Wrap("project working directory is not writable by the agent user: ",
                             toolkit::SysError("open", probe, errno)));
  }
  if (::close(fd) != 0) {
    // errno is saved first because unlink may overwrite it. The probe is still removed when close
    // fails.
    int err = errno;
    ::unlink(probe.c_str());
    return toolkit::Fail(toolkit::Error::Wrap("verify project working directory write access: ",
                                              toolkit::SysError("close", probe, err)));
  }
  if (::unlink(probe.c_str()) != 0) {
    return toolkit::Fail(toolkit::Error::Wrap("clean project write probe: ",
                                              toolkit::SysError("remove", probe, errno)));
  }
  // The caller gets the link-resolved path, not the text it passed in.
  return *resolved;
}

}  // namespace agent
