// Reading a small file whole, with a bound on its size, so that a wrong path
// (a disk image, a device, an endless pipe) cannot exhaust memory. The
// descriptor is owned by a UniqueFd and closed on every way out.
// Safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "toolkit/error.h"

namespace toolkit {

struct ReadLimit {
  size_t max_bytes = 0;
  // Why input of more than max_bytes fails, after "read PATH: ".
  std::string_view too_large;
};

// Reads fd, which the caller owns, to its end (reads retried on EINTR). A
// failed read gives SysError("read", path, errno); more than limit.max_bytes
// gives "read PATH: " + limit.too_large. path only names the file in errors.
Result<std::string> ReadAll(int fd, std::string_view path, ReadLimit limit);

// Opens path close-on-exec and reads it as ReadAll does. The open does not
// wait for a FIFO's writer (a FIFO without one reads as empty); reads then
// block as usual. A failed open gives SysError("open", path, errno).
Result<std::string> ReadFile(const std::string& path, ReadLimit limit);

}  // namespace toolkit
