/*
 * Reads two process facts from the kernel: how many processors the process may run on, cached
 * after the first call, and its resident memory in bytes, with 0 for any read or parse failure.
 */
#include "agent/process_info.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

namespace agent {

int LogicalCPUCount() {
  // Initialized once: the affinity mask first, then the online processor count, else 1.
  static const int count = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
      int n = CPU_COUNT(&set);
      if (n > 0) return n;
    }
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
  }();
  return count;
}

int64_t ResidentMemoryBytes() {
  int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[128];
  ssize_t n;
  do {
    n = read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0) return 0;
  // "size resident shared text lib data dt", in pages.
  std::string_view text(buf, static_cast<size_t>(n));
  size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return 0;
  text.remove_prefix(blank + 1);
  int64_t pages = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pages);
  if (ec != std::errc()) return 0;
  // For example, a statm line of "9000 2500 ..." gives 2500 resident pages, which with 4096-byte
  // pages is 10240000 bytes.
  return pages * sysconf(_SC_PAGESIZE);
}

}  // namespace agent
