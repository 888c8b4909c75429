#include "toolkit/pump.h"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "toolkit/fd.h"

namespace toolkit {

namespace {

constexpr size_t kWriteChunk = 64 * 1024;

// A CLI that prints as fast as it can fills a default pipe (64 KiB) with one
// write and then waits on every read: a larger standard output pipe, read in
// pieces to match, lets it run ahead and takes a fraction of the wake-ups on
// both sides. The size is only asked for: past the user's allowance of pipe
// memory the kernel refuses, and the default pipe serves as before.
constexpr int kStdoutPipeBytes = 256 * 1024;
constexpr size_t kReadChunk = 256 * 1024;

}  // namespace

Status Pump(Subprocess& child, const PumpOptions& options) {
  UniqueFd& in = child.stdin_fd();
  UniqueFd& out = child.stdout_fd();
  UniqueFd& err = child.stderr_fd();
  auto close_all = [&] {
    in.reset();
    out.reset();
    err.reset();
  };
  if (in.valid() && options.input.empty()) in.reset();
  size_t fed = 0;
  bool exited = false;
  Clock::time_point exited_at;
  Clock::duration idle{0};             // poll time with no data since the exit or last data
  Clock::duration sink_after_exit{0};  // time spent in the sinks since the exit
  if (out.valid()) (void)::fcntl(out.get(), F_SETPIPE_SZ, kStdoutPipeBytes);
  std::vector<char> buffer(kReadChunk);

  enum Slot { kIn, kOut, kErr, kExit, kStop };
  for (;;) {
    if (exited && !out.valid() && !err.valid()) break;
    pollfd fds[5];
    Slot slots[5];
    nfds_t n = 0;
    auto add = [&](int fd, short events, Slot slot) {
      fds[n] = pollfd{fd, events, 0};
      slots[n++] = slot;
    };
    if (!exited && in.valid()) add(in.get(), POLLOUT, kIn);
    if (out.valid()) add(out.get(), POLLIN, kOut);
    if (err.valid()) add(err.get(), POLLIN, kErr);
    if (!exited) add(child.pidfd(), POLLIN, kExit);
    if (options.stop_fd >= 0) add(options.stop_fd, POLLIN, kStop);

    int timeout_ms = -1;
    if (exited) {
      Clock::duration total_used = Clock::now() - exited_at - sink_after_exit;
      Clock::duration left =
          std::min(options.limits.idle - idle, options.limits.total - total_used);
      if (left <= Clock::duration::zero()) break;
      // An unbounded drain still wakes up once a day rather than overflow.
      left = std::min<Clock::duration>(left, std::chrono::hours(24));
      timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    Clock::time_point before = Clock::now();
    int ready = ::poll(fds, n, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      int poll_err = errno;
      close_all();
      return Fail("poll: " + ErrnoText(poll_err));
    }
    if (exited) idle += Clock::now() - before;
    if (ready == 0) continue;

    for (nfds_t i = 0; i < n; i++) {
      if (fds[i].revents == 0) continue;
      switch (slots[i]) {
        case kStop:
          close_all();
          return {};
        case kExit:
          exited = true;
          exited_at = Clock::now();
          idle = Clock::duration::zero();
          in.reset();  // a process that escaped the group may hold the input open
          break;
        case kIn: {
          if (!in.valid()) break;
          size_t chunk = std::min(options.input.size() - fed, kWriteChunk);
          ssize_t w = WriteRetry(in.get(), options.input.data() + fed, chunk);
          if (w < 0) {
            // EPIPE: the child closed its input, which is its right.
            if (errno != EAGAIN) in.reset();
            break;
          }
          fed += static_cast<size_t>(w);
          if (fed == options.input.size()) in.reset();
          break;
        }
        case kOut:
        case kErr: {
          UniqueFd& fd = slots[i] == kOut ? out : err;
          if (!fd.valid()) break;
          ssize_t r = ReadRetry(fd.get(), buffer.data(), buffer.size());
          if (r < 0) {
            if (errno != EAGAIN) fd.reset();
            break;
          }
          if (r == 0) {
            fd.reset();
            break;
          }
          const auto& sink = slots[i] == kOut ? options.on_stdout : options.on_stderr;
          Clock::time_point sink_start = Clock::now();
          if (sink) sink(std::string_view(buffer.data(), static_cast<size_t>(r)));
          if (exited) {
            sink_after_exit += Clock::now() - sink_start;
            idle = Clock::duration::zero();
          }
          break;
        }
      }
    }
  }
  close_all();
  return {};
}

}  // namespace toolkit
