#include "agent/cli/workspace.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <utility>
#include <vector>

#include "model/conversation_directory.h"
#include "toolkit/fd.h"
#include "toolkit/hex.h"
#include "toolkit/path.h"
#include "toolkit/text.h"

namespace agent {

namespace {

constexpr char kRequired[] = "working directory is required";
constexpr char kEscapes[] = "project directory escapes workspace-root";
constexpr char kDirectoriesOnly[] = "agent-managed workspace path must contain directories only";
constexpr int kProbeAttempts = 16;

toolkit::Result<std::string> RealPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return toolkit::Fail(toolkit::SysError("realpath", path, errno));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return parts;
    path.remove_prefix(slash + 1);
  }
}

bool IsPositiveInt64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;  // "-..." fails below: negative or not digits
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value > 0;
}

std::string RandomSuffix() {
  unsigned char bytes[8];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Exclusive creation still guarantees a fresh file; this only lowers
    // the odds of a clash.
    uint64_t mix = static_cast<uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull ^
                   static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&bytes));
    for (auto& b : bytes) b = static_cast<unsigned char>(mix >>= 7);
  }
  return toolkit::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// Errors of a path lookup: the name does not lead to a usable object.
// Anything else (descriptors, memory, I/O) is a failure of the check itself.
bool IsLookupError(int err) {
  return err == ENOENT || err == ENOTDIR || err == ELOOP || err == EACCES || err == ENAMETOOLONG;
}

bool IsPermissionError(int err) { return err == EACCES || err == EPERM || err == EROFS; }

// What makes a file system object itself: two names lead to the same object
// exactly when these agree. The mount tells apart a bind mount seen through
// another mount namespace, which shares device and inode. The type comes
// along for the caller.
struct ObjectId {
  uint32_t dev_major = 0, dev_minor = 0;
  uint64_t ino = 0, mnt_id = 0;
  mode_t mode = 0;  // not part of the identity
  bool operator==(const ObjectId& o) const {
    return dev_major == o.dev_major && dev_minor == o.dev_minor && ino == o.ino &&
           mnt_id == o.mnt_id;
  }
};

// statx of name below dirfd (flags as for statx); 0 or the errno.
int Identify(int dirfd, const char* name, int flags, ObjectId* id) {
  struct statx sx;
  if (::statx(dirfd, name, flags, STATX_TYPE | STATX_INO | STATX_MNT_ID, &sx) != 0) return errno;
  id->dev_major = sx.stx_dev_major;
  id->dev_minor = sx.stx_dev_minor;
  id->ino = sx.stx_ino;
  id->mnt_id = (sx.stx_mask & STATX_MNT_ID) != 0 ? sx.stx_mnt_id : 0;
  id->mode = sx.stx_mode;
  return 0;
}

// The kernel's name for the object behind fd, as /proc shows it.
toolkit::Result<std::string> KernelName(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return toolkit::Fail(toolkit::SysError("readlink", link, errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// Whether the object `id`, which the kernel names `name`, lies inside the
// root (root_fd, named root): the name is below the root's, and walking the
// rest of it down from root_fd without following any link reaches that very
// object. The name alone could mislead: through a link such as
// /proc/PID/root, a path may lead into another process's mount namespace,
// whose objects the kernel names by paths that look like ours. The walk
// crosses mounts as any lookup does. False when the object lies elsewhere or
// cannot be reached that way; an error only when the check itself failed.
toolkit::Result<bool> ReachableFromRoot(int root_fd, const std::string& root,
                                        const std::string& name, const ObjectId& id) {
  if (!WithinRoot(root, name)) return false;
  std::string_view rest = std::string_view(name).substr(root.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  auto failed = [](const char* op, const std::string& at, int err) {
    return toolkit::Fail(toolkit::Error::Wrap("inspect project working directory: ",
                                              toolkit::SysError(op, at, err)));
  };
  ObjectId found;
  if (rest.empty()) {
    if (int err = Identify(root_fd, "", AT_EMPTY_PATH, &found)) return failed("statx", root, err);
    return found == id;
  }
  std::vector<std::string_view> parts = SplitPath(rest);
  toolkit::UniqueFd level;
  int at = root_fd;
  std::string current = root;
  for (size_t i = 0; i < parts.size(); i++) {
    const std::string part(parts[i]);
    current += (current == "/" ? "" : "/") + part;
    if (i + 1 == parts.size()) {
      if (int err = Identify(at, part.c_str(), AT_SYMLINK_NOFOLLOW, &found)) {
        if (IsLookupError(err)) return false;
        return failed("statx", current, err);
      }
      return found == id;
    }
    int next = ::openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      if (IsLookupError(errno)) return false;
      return failed("open", current, errno);
    }
    level.reset(next);
    at = next;
  }
  return false;  // not reached: the last part returns above
}

// Creates path level by level below root, the resolved workspace root.
// Each level is created and inspected relative to a descriptor of the level
// above, opened with O_NOFOLLOW, so no level is ever reached through a link,
// even one swapped in while the walk runs. The descriptors are O_PATH: like
// a walk by path names, the walk needs search permission on a level, never
// read permission.
toolkit::Status CreateAgentManagedWorkspace(const std::string& root, std::string_view path) {
  auto inspect_failure = [](const std::string& at, const char* op, int err) {
    return toolkit::Fail(
        toolkit::Error::Wrap("inspect agent-managed workspace: ", toolkit::SysError(op, at, err)));
  };
  std::string current = root;
  toolkit::UniqueFd dir(::open(current.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return inspect_failure(current, "open", errno);

  std::string cleaned = toolkit::CleanPath(path);
  for (std::string_view element : SplitPath(cleaned)) {
    if (element.empty() || element == ".") continue;
    const std::string name(element);
    current += (current == "/" ? "" : "/") + name;
    struct stat st;
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return inspect_failure(current, "lstat", errno);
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
      if (errno == ELOOP || errno == ENOTDIR) return toolkit::Fail(kDirectoriesOnly);
      return inspect_failure(current, "open", errno);
    }
    dir.reset(next);
  }
  return {};
}

// Creates and removes a file in the directory dir, which messages call
// dir_name, to learn whether the agent may write there.
toolkit::Status ProbeWrite(int dir, const std::string& dir_name) {
  std::string probe_name, probe;
  int fd = -1;
  for (int attempt = 0; attempt < kProbeAttempts; attempt++) {
    probe_name = ".tovrel-write-check-" + RandomSuffix();
    fd = ::openat(dir, probe_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  probe = dir_name + (dir_name == "/" ? "" : "/") + probe_name;
  if (fd < 0) {
    int err = errno;
    // Only a refusal says the agent may not write here; running out of
    // descriptors, memory or space says so itself.
    if (IsPermissionError(err)) {
      return toolkit::Fail(
          toolkit::Error::Wrap("project working directory is not writable by the agent user: ",
                               toolkit::SysError("open", probe, err)));
    }
    return toolkit::Fail(toolkit::Error::Wrap("create project write probe: ",
                                              toolkit::SysError("open", probe, err)));
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlinkat(dir, probe_name.c_str(), 0);
    return toolkit::Fail(toolkit::Error::Wrap("verify project working directory write access: ",
                                              toolkit::SysError("close", probe, err)));
  }
  if (::unlinkat(dir, probe_name.c_str(), 0) != 0) {
    return toolkit::Fail(toolkit::Error::Wrap("clean project write probe: ",
                                              toolkit::SysError("remove", probe, errno)));
  }
  return {};
}

}  // namespace

toolkit::Result<Workspace> Workspace::Open(const std::string& workspace_root,
                                           std::string_view working_directory) {
  const std::string_view trimmed = toolkit::TrimSpace(working_directory);
  if (trimmed.empty()) return toolkit::Fail(kRequired);
  // An absolute path is never an agent-managed one, so refusing it here,
  // before the root is resolved, keeps the order of the checks for both.
  if (trimmed.front() == '/') {
    return toolkit::Fail("working directory must be relative to workspace-root");
  }
  auto root = RealPath(workspace_root);
  if (!root) return toolkit::Fail(toolkit::Error::Wrap("resolve workspace root: ", root.error()));
  if (IsAgentManagedWorkspace(trimmed)) {
    if (auto st = CreateAgentManagedWorkspace(*root, trimmed); !st)
      return toolkit::Fail(st.error());
  }
  std::string joined = toolkit::CleanPath(*root + "/" + toolkit::CleanPath(trimmed));
  if (!WithinRoot(*root, joined)) return toolkit::Fail(kEscapes);
  toolkit::UniqueFd root_fd(::open(root->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd.valid()) {
    return toolkit::Fail(
        toolkit::Error::Wrap("resolve workspace root: ", toolkit::SysError("open", *root, errno)));
  }

  // The path is resolved exactly once, here. Whatever it named at this
  // moment is what gets checked, probed and entered by the CLI, however its
  // names change afterwards. The resolution is reported as realpath, the
  // step it stands for.
  toolkit::UniqueFd dir(::open(joined.c_str(), O_PATH | O_CLOEXEC));
  if (!dir.valid()) {
    int err = errno;
    if (IsLookupError(err)) {
      return toolkit::Fail(toolkit::Error::Wrap("project directory must already exist: ",
                                                toolkit::SysError("realpath", joined, err)));
    }
    return toolkit::Fail(toolkit::Error::Wrap("open project working directory: ",
                                              toolkit::SysError("open", joined, err)));
  }
  ObjectId id;
  if (int err = Identify(dir.get(), "", AT_EMPTY_PATH, &id)) {
    return toolkit::Fail(toolkit::Error::Wrap("inspect project working directory: ",
                                              toolkit::SysError("statx", joined, err)));
  }
  auto name = KernelName(dir.get());
  if (!name) {
    return toolkit::Fail(toolkit::Error::Wrap("inspect project working directory: ", name.error()));
  }
  auto inside = ReachableFromRoot(root_fd.get(), *root, *name, id);
  if (!inside) return toolkit::Fail(inside.error());
  if (!*inside) return toolkit::Fail(kEscapes);
  if (!S_ISDIR(id.mode)) return toolkit::Fail("project working directory is not a directory");

  if (auto probed = ProbeWrite(dir.get(), *name); !probed) return toolkit::Fail(probed.error());
  return Workspace(std::move(*name), std::move(dir));
}

bool IsAgentManagedWorkspace(std::string_view path) {
  std::string cleaned = toolkit::CleanPath(path);
  auto parts = SplitPath(cleaned);
  return parts.size() == 3 && parts[0] == model::kAgentManagedDirectory &&
         parts[1] == model::kConversationsDirectory && IsPositiveInt64(parts[2]);
}

bool WithinRoot(std::string_view root_text, std::string_view target_text) {
  std::string root = toolkit::CleanPath(root_text), target = toolkit::CleanPath(target_text);
  const bool root_abs = root.front() == '/', target_abs = target.front() == '/';
  if (root_abs != target_abs) return false;  // no lexical relative path exists
  if (root == target) return true;
  if (root == "/") return true;
  if (root == ".") return target != ".." && target.rfind("../", 0) != 0;
  // The relative path begins with ".." exactly when the target is not the
  // root followed by "/" (an element such as "..cache" below it is inside).
  return target.size() > root.size() && target.compare(0, root.size(), root) == 0 &&
         target[root.size()] == '/';
}

}  // namespace agent
