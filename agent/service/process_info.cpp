/*
 * Reports the processor count, computed once from the affinity mask with the online count as a
 * fallback, and resident memory, read from /proc/self/statm on each call.
 */
#include "agent/service/process_info.h"

#include <sched.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

#include "toolkit/read_file.h"

namespace agent {

int LogicalCpuCount() {
  // Cached: later affinity changes are not seen.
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
  auto statm = toolkit::ReadFile("/proc/self/statm", {4096, "longer than a statm line"});
  if (!statm) return 0;
  // "size resident shared text lib data dt", in pages.
  std::string_view text = *statm;
  // The second field is resident pages: with "1000 250 ..." and 4096-byte pages, the result is
  // 1,024,000.
  size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return 0;
  text.remove_prefix(blank + 1);
  int64_t pages = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pages);
  if (ec != std::errc()) return 0;
  return pages * sysconf(_SC_PAGESIZE);
}

}  // namespace agent
