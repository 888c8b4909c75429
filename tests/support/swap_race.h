// Test support for the confinement race: a thread that keeps exchanging two
// entries of a directory (as a hostile process that can write in the
// workspace would), and a watch that records every name created in a
// directory, however briefly it existed.
#pragma once

#include <fcntl.h>
#include <stdio.h>  // renameat2, RENAME_EXCHANGE
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace testutil {

// Exchanges the entries a and b of dir over and over (renameat2 with
// RENAME_EXCHANGE: both names exist at every moment) until destroyed.
class ExchangeLoop {
 public:
  ExchangeLoop(const std::string& dir, std::string a, std::string b)
      : dir_fd_(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)),
        a_(std::move(a)),
        b_(std::move(b)) {
    // One exchange and back first, so that a file system without the
    // operation stops the test instead of letting it pass with no race.
    if (dir_fd_ < 0 || !Exchange() || !Exchange()) std::abort();
    thread_ = std::thread([this] {
      while (!stop_.load()) Exchange();
    });
  }
  ~ExchangeLoop() {
    stop_ = true;
    thread_.join();
    ::close(dir_fd_);
  }
  ExchangeLoop(const ExchangeLoop&) = delete;
  ExchangeLoop& operator=(const ExchangeLoop&) = delete;

 private:
  bool Exchange() {
    return ::renameat2(dir_fd_, a_.c_str(), dir_fd_, b_.c_str(), RENAME_EXCHANGE) == 0;
  }

  int dir_fd_;
  std::string a_, b_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The names created in (or moved into) one directory since the watch began.
// inotify queues the event before the creating call returns, so once that
// call has returned the name is certain to be seen; a file removed right
// after its creation is seen too.
class CreationWatch {
 public:
  explicit CreationWatch(const std::string& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
      std::abort();
    }
  }
  ~CreationWatch() { ::close(fd_); }
  CreationWatch(const CreationWatch&) = delete;
  CreationWatch& operator=(const CreationWatch&) = delete;

  // Everything seen so far; never waits. A lost event counts as a name.
  std::vector<std::string> Names() {
    alignas(inotify_event) char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
        if (event->mask & IN_Q_OVERFLOW) names_.push_back("<events lost>");
        if (event->len > 0) names_.push_back(event->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return names_;
  }

 private:
  int fd_;
  std::vector<std::string> names_;
};

}  // namespace testutil
