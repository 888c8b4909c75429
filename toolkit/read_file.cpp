#include "toolkit/read_file.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "toolkit/fd.h"

namespace toolkit {

Result<std::string> ReadAll(int fd, std::string_view path, ReadLimit limit) {
  std::string data;
  char buf[65536];
  for (;;) {
    // Never more than one byte past the limit: enough to tell it was passed.
    size_t want = std::min(sizeof buf, limit.max_bytes + 1 - data.size());
    ssize_t n = ReadRetry(fd, buf, want);
    if (n < 0) return Fail(SysError("read", path, errno));
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > limit.max_bytes) {
      return Fail("read " + std::string(path) + ": " + std::string(limit.too_large));
    }
  }
}

Result<std::string> ReadFile(const std::string& path, ReadLimit limit) {
  // Opening a FIFO for reading blocks until some writer opens it, which may be
  // never; a non-blocking open returns at once. Reads then block again, so a
  // FIFO or pipe that has a writer is still read whole.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return Fail(SysError("open", path, errno));
  if (!SetNonBlocking(fd.get(), false)) return Fail(SysError("open", path, errno));
  return ReadAll(fd.get(), path, limit);
}

}  // namespace toolkit
