// An owned file descriptor, and EINTR-safe reads and writes on raw ones.
//
// UniqueFd closes its descriptor when destroyed or reset (close is never
// retried: on Linux the descriptor is gone even when close reports EINTR).
// Every descriptor the agent opens is born close-on-exec in the same call;
// this type only owns it.
//
// Thread-safety: a UniqueFd is not shared; the free functions are safe from
// any thread on descriptors the caller owns.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <utility>

namespace toolkit {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (if any) and takes fd instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// read(2) retried on EINTR: bytes read, 0 at end of input, -1 with errno.
ssize_t ReadRetry(int fd, void* buf, size_t count);
// write(2) retried on EINTR: bytes written (possibly fewer), or -1 with errno.
ssize_t WriteRetry(int fd, const void* buf, size_t count);
// Writes all of buf unless an error occurs: true on success, else errno set.
bool WriteAll(int fd, const void* buf, size_t count);
// Sets or clears O_NONBLOCK; false with errno on failure.
bool SetNonBlocking(int fd, bool on);

}  // namespace toolkit
