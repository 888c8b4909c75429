/*
 * Locates this process's cgroup v2 directory by matching the "0::" entry of /proc/self/cgroup
 * against the cgroup2 mounts listed in /proc/self/mountinfo. It also checks whether a directory is
 * delegated, by its owner and its delegation extended attribute. Make creates or reuses the
 * directory and keeps it open. Every later file access goes through Read or Write, which open the
 * named core file with openat relative to that descriptor. Remove closes the descriptor before
 * rmdir. Every whole-file read here is capped by kSmallFile.
 */
#include "toolkit/cgroup.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>
#include <vector>

#include "toolkit/format.h"
#include "toolkit/read_file.h"
#include "toolkit/text.h"

namespace toolkit {

namespace {

// The lines of text without their line ends, as std::getline gives them.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    // A last line without '\n' is kept, but a trailing '\n' adds no empty line: "a\n\nb\n" gives
    // {"a", "", "b"}.
    size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

constexpr ReadLimit kSmallFile{1 << 20, "too large"};

// mountinfo escapes blanks and a few other bytes as \NNN (octal).
std::string Unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    // Needs three bytes after the backslash. "\040" reads as octal 40, which is 32, a blank, and
    // the loop then skips past the digits.
    if (text[i] == '\\' && i + 3 < text.size()) {
      int value = 0;
      auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 4, value, 8);
      // The parse must consume all three bytes; otherwise the backslash is copied as it is and the
      // bytes after it are handled one by one.
      if (ec == std::errc() && end == text.data() + i + 4) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The value after "key " on its own line of a flat keyed file.
std::optional<int64_t> KeyedValue(std::string_view text, std::string_view key) {
  for (std::string_view line : Lines(text)) {
    // The space must follow the key directly, so "populated" does not match a longer key that
    // starts with it. The size check keeps line[key.size()] in range.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ' ') {
      int64_t value = 0;
      std::string_view number = line.substr(key.size() + 1);
      auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
      // from_chars stops at the first non-digit, so "usage_usec 12 x" gives 12; a line whose value
      // does not parse is skipped and the search goes on.
      if (ec == std::errc()) return value;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> OwnCgroupDirectory() {
  auto cgroups = ReadFile("/proc/self/cgroup", kSmallFile);
  if (!cgroups) return Fail(cgroups.error());
  std::optional<std::string> own;
  for (std::string_view line : Lines(*cgroups)) {
    // Only the "0::" line is kept, and if several appear the last one wins.
    if (line.starts_with("0::")) own = std::string(line.substr(3));
  }
  auto mounts = ReadFile("/proc/self/mountinfo", kSmallFile);
  if (!mounts) return Fail(mounts.error());
  bool mounted = false;
  for (std::string_view line : Lines(*mounts)) {
    size_t dash = line.find(" - ");
    // The compared text includes the trailing blank, so "cgroup " mounts and longer type names
    // beginning with "cgroup2" are not taken.
    if (dash == std::string_view::npos || line.substr(dash + 3, 8) != "cgroup2 ") continue;
    mounted = true;
    // id, parent, device, root, mount point, ...
    std::vector<std::string_view> fields = Fields(line.substr(0, dash));
    // Padding to five fields turns a short line into empty root and mount point instead of an
    // out-of-range index.
    fields.resize(std::max<size_t>(fields.size(), 5));
    std::string root = Unescape(fields[3]);
    std::string point = Unescape(fields[4]);
    // Mounts are still counted without an own entry, so the errors below can tell a missing mount
    // from a missing entry.
    if (!own) continue;
    // The mount shows the hierarchy from its root on; the process must lie
    // below it to be reachable through it.
    if (root == "/") return *own == "/" ? point : point + *own;
    if (*own == root) return point;
    if (own->starts_with(root + "/")) return point + own->substr(root.size());
  }
  if (!mounted) return Fail("no cgroup v2 hierarchy is mounted");
  if (!own) return Fail("/proc/self/cgroup names no cgroup v2 directory");
  return Fail(Format("the cgroup %q lies outside every cgroup2 mount", *own));
}

std::optional<std::string> NotDelegated(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return SysError("stat", dir, errno).message();
  const char* kNotDelegated = "the agent's cgroup %q is not delegated (systemd Delegate=yes)";
  if (st.st_uid != ::geteuid()) {
    return Format(kNotDelegated, dir) + Format(": it belongs to uid %d, not %d",
                                               static_cast<int64_t>(st.st_uid),
                                               static_cast<int64_t>(::geteuid()));
  }
  for (const char* mark : {"user.delegate", "trusted.delegate"}) {
    // With size 0, getxattr only reports the value's size, so any result of zero or more means the
    // attribute exists, even if empty.
    if (::getxattr(dir.c_str(), mark, nullptr, 0) >= 0) return std::nullopt;
  }
  return Format(kNotDelegated, dir);
}

Result<Cgroup> Cgroup::Make(const std::string& path, bool reuse) {
  // An existing directory is accepted only when reuse is set; every other mkdir failure is
  // returned.
  if (::mkdir(path.c_str(), 0755) != 0 && !(reuse && errno == EEXIST)) {
    return Fail(SysError("mkdir", path, errno));
  }
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return Fail(SysError("open", path, errno));
  return Cgroup(path, std::move(dir));
}

Result<std::string> Cgroup::Read(const char* name) const {
  UniqueFd fd(::openat(dir_.get(), name, O_RDONLY | O_CLOEXEC));
  std::string path = path_ + "/" + name;
  if (!fd.valid()) return Fail(SysError("open", path, errno));
  return ReadAll(fd.get(), path, kSmallFile);
}

Status Cgroup::Write(const char* name, std::string_view text) const {
  UniqueFd fd(::openat(dir_.get(), name, O_WRONLY | O_CLOEXEC));
  std::string path = path_ + "/" + name;
  if (!fd.valid()) return Fail(SysError("open", path, errno));
  if (!WriteAll(fd.get(), text.data(), text.size())) return Fail(SysError("write", path, errno));
  return {};
}

Status Cgroup::MoveProcess(pid_t pid) const { return Write("cgroup.procs", std::to_string(pid)); }

Result<std::vector<pid_t>> Cgroup::Processes() const {
  auto text = Read("cgroup.procs");
  if (!text) return Fail(text.error());
  std::vector<pid_t> pids;
  for (std::string_view field : Fields(*text)) {
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), pid);
    // Parsing stops at the first field that is not a whole number, and the pids read so far are
    // returned.
    if (ec != std::errc() || end != field.data() + field.size()) break;
    pids.push_back(pid);
  }
  return pids;
}

Result<bool> Cgroup::Populated() const {
  auto text = Read("cgroup.events");
  if (!text) return Fail(text.error());
  // A file without a "populated" line counts as not populated.
  return KeyedValue(*text, "populated").value_or(0) != 0;
}

Result<bool> Cgroup::WaitEmpty(Clock::time_point deadline) const {
  std::string path = path_ + "/cgroup.events";
  UniqueFd fd(::openat(dir_.get(), "cgroup.events", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(SysError("open", path, errno));
  for (;;) {
    // Each read re-arms the notice: a change after it wakes the poll.
    char buf[512];
    // Reading at offset 0 rereads the whole file on each pass without seeking. A read interrupted
    // by a signal is retried.
    ssize_t n = ::pread(fd.get(), buf, sizeof buf - 1, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", path, errno));
    }
    if (KeyedValue(std::string_view(buf, static_cast<size_t>(n)), "populated").value_or(0) == 0) {
      return true;
    }
    // Rounding up keeps a deadline 0.4 ms away at 1 ms, so the loop still polls once instead of
    // giving up early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd.get(), POLLPRI, 0};
    // Waits longer than 2^30 ms are clamped so they fit in an int; the loop recomputes the time
    // left on each pass. A timeout or an interrupted poll goes back to the read.
    int timeout = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
    if (::poll(&pfd, 1, timeout) < 0 && errno != EINTR) {
      return Fail(SysError("poll", path, errno));
    }
  }
}

Status Cgroup::Kill() const { return Write("cgroup.kill", "1"); }

Result<int64_t> Cgroup::CpuMicros() const {
  auto text = Read("cpu.stat");
  if (!text) return Fail(text.error());
  auto usage = KeyedValue(*text, "usage_usec");
  // Unlike Populated, a missing key here is an error.
  if (!usage) return Fail("read " + path_ + "/cpu.stat: no usage_usec");
  return *usage;
}

Status Cgroup::Remove() {
  // The descriptor is closed before rmdir. When rmdir fails, for instance because processes
  // remain, the error is returned and the descriptor stays closed.
  dir_.reset();
  if (::rmdir(path_.c_str()) != 0) return Fail(SysError("rmdir", path_, errno));
  return {};
}

}  // namespace toolkit
