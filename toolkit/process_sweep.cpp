/*
 * Reads process records from /proc and drives a sweep that stops, signals and waits on a process
 * tree through pidfds. Freeze walks down from the roots by parent links and checks each process's
 * start time before and after opening its pidfd. It keeps the pidfd in found_, and Signal, Kill
 * and WaitExited then act only on those entries, marking them exited once the kernel reports them
 * gone. The order number given when a process is found lets found() list current and replaced
 * entries together.
 */
#include "toolkit/process_sweep.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "toolkit/read_file.h"
#include "toolkit/reaper.h"
#include "toolkit/text.h"

namespace toolkit {

namespace {

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

}  // namespace

std::optional<ProcessStat> ReadProcessStat(pid_t pid) {
  auto text = ReadFile("/proc/" + std::to_string(pid) + "/stat", ReadLimit{1 << 16, "too large"});
  if (!text) return std::nullopt;
  // The name may hold blanks and parentheses: it ends at the last ')'.
  size_t open = text->find('(');
  size_t close = text->rfind(')');
  // A record without a well-formed "(name)" gives nothing rather than guessed fields.
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcessStat stat;
  stat.name = text->substr(open + 1, close - open - 1);
  // Fields from the third on: state, ppid, ..., start time is the 22nd.
  std::vector<std::string_view> fields = Fields(std::string_view(*text).substr(close + 1));
  // After the name, index 0 is the state, 1 the parent id and 19 the start time (field 22 of the
  // whole line). Fewer than 20 fields means index 19 is missing.
  if (fields.size() < 20) return std::nullopt;
  stat.state = fields[0].empty() ? '?' : fields[0][0];
  // A field that fails to parse leaves the default 0.
  std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), stat.ppid);
  std::from_chars(fields[19].data(), fields[19].data() + fields[19].size(), stat.start_time);
  return stat;
}

ProcessSweep::ProcessSweep(Roots roots, Excluded excluded)
    : roots_(std::move(roots)), excluded_(std::move(excluded)) {}

ProcessSweep::Excluded ProcessSweep::Snapshot(const Roots& roots) {
  Excluded now;
  for (pid_t pid : roots()) {
    if (auto stat = ReadProcessStat(pid)) now.insert({pid, stat->start_time});
  }
  return now;
}

size_t ProcessSweep::Freeze() {
  const pid_t self = ::getpid();
  size_t found_total = 0;
  for (;;) {
    size_t added = 0;
    std::vector<std::pair<pid_t, pid_t>> todo;  // (process, the parent it was found under)
    // Roots are searched as children of this process, so a root now under another parent fails the
    // ppid check.
    for (pid_t root : roots_()) todo.emplace_back(root, self);
    while (!todo.empty()) {
      auto [pid, parent] = todo.back();
      todo.pop_back();
      auto stat = ReadProcessStat(pid);
      if (!stat || stat->ppid != parent) continue;  // gone, or its id now names another
      // Only roots are checked against excluded_. Because an excluded root is skipped before its
      // children are pushed, its whole subtree is left alone.
      if (parent == self && excluded_.contains({pid, stat->start_time})) continue;
      // An exited process runs nothing and starts nothing; its children went
      // to the subreaper, and the reaper takes it.
      if (stat->state == 'Z' || stat->state == 'X') continue;
      auto it = found_.find(pid);
      // Same id but a different start time means the id was reused: the old entry moves to gone_
      // with its order, and its pidfd is closed as it is erased. The new process is then treated
      // as unseen.
      if (it != found_.end() && it->second.start_time != stat->start_time) {
        gone_.emplace_back(it->second.order, Found{pid, it->second.name});
        found_.erase(it);
        it = found_.end();
      }
      if (it == found_.end()) {
        UniqueFd pidfd(PidfdOpen(pid));
        if (!pidfd.valid()) continue;
        // Read again through the open pidfd's lifetime: the same start time
        // means the pidfd holds the process that was found.
        auto again = ReadProcessStat(pid);
        if (!again || again->start_time != stat->start_time || again->ppid != parent) continue;
        // When the stop fails, the process is neither recorded nor descended into.
        if (PidfdSignal(pidfd.get(), SIGSTOP) != 0) continue;
        Entry entry;
        entry.pidfd = std::move(pidfd);
        entry.start_time = stat->start_time;
        entry.name = stat->name;
        entry.order = next_order_++;
        found_.emplace(pid, std::move(entry));
        added++;
      } else if (!it->second.exited) {
        PidfdSignal(it->second.pidfd.get(), SIGSTOP);
      }
      for (pid_t child : ChildrenOf(pid)) todo.emplace_back(child, pid);
    }
    found_total += added;
    // A process may fork between being read and being stopped, so passes repeat until one adds
    // nothing; found_total counts only new entries.
    if (added == 0) return found_total;
  }
}

void ProcessSweep::SignalAlive(int sig) {
  for (auto& [pid, entry] : found_) {
    if (entry.exited) continue;
    // Only ESRCH marks an entry exited; other errors leave it to be signalled again.
    if (PidfdSignal(entry.pidfd.get(), sig) != 0 && errno == ESRCH) entry.exited = true;
  }
}

void ProcessSweep::Signal(int sig) {
  SignalAlive(sig);
  // A process stopped by Freeze would not act on sig until it is continued.
  SignalAlive(SIGCONT);
}

void ProcessSweep::Kill() { SignalAlive(SIGKILL); }

bool ProcessSweep::WaitExited(Clock::time_point deadline) {
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<Entry*> entries;
    for (auto& [pid, entry] : found_) {
      if (entry.exited) continue;
      fds.push_back({entry.pidfd.get(), POLLIN, 0});
      entries.push_back(&entry);
    }
    if (fds.empty()) return true;
    // The time left is rounded up to whole milliseconds and clamped to poll's int range. A
    // deadline already passed gives 0, a single non-blocking check.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    int timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) return false;
    for (size_t i = 0; n > 0 && i < fds.size(); i++) {
      // A pidfd becomes readable when its process exits; any event marks the entry exited.
      if (fds[i].revents != 0) entries[i]->exited = true;
    }
    // With timeout 0, a quiet poll ends at once. Otherwise an early wake-up, or EINTR with n < 0,
    // loops again.
    if (n == 0 && timeout == 0) return false;
    if (n == 0 && Clock::now() >= deadline) return false;
  }
}

std::vector<ProcessSweep::Found> ProcessSweep::found() const {
  std::vector<std::pair<uint64_t, Found>> all = gone_;
  for (const auto& [pid, entry] : found_) all.emplace_back(entry.order, Found{pid, entry.name});
  // Orders come from next_order_ and are unique, so this sort alone places gone_ entries among
  // current ones in the order they were found.
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Found> out;
  out.reserve(all.size());
  for (auto& [order, found] : all) out.push_back(std::move(found));
  return out;
}

}  // namespace toolkit
