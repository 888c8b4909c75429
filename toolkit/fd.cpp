/*
 * Wraps read, write and fcntl so that callers need not handle EINTR; WriteAll builds on WriteRetry
 * to carry a buffer through short writes.
 */
#include "toolkit/fd.h"

#include <fcntl.h>

#include <cerrno>

namespace toolkit {

ssize_t ReadRetry(int fd, void* buf, size_t count) {
  for (;;) {
    ssize_t n = ::read(fd, buf, count);
    // Any other error, and every count including 0, returns at once.
    if (n >= 0 || errno != EINTR) return n;
  }
}

ssize_t WriteRetry(int fd, const void* buf, size_t count) {
  for (;;) {
    ssize_t n = ::write(fd, buf, count);
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool WriteAll(int fd, const void* buf, size_t count) {
  const char* p = static_cast<const char*>(buf);
  while (count > 0) {
    ssize_t n = WriteRetry(fd, p, count);
    if (n < 0) return false;
    // A short write moves p past the bytes taken, so the next call sends only the rest.
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

bool SetNonBlocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return wanted == flags || ::fcntl(fd, F_SETFL, wanted) == 0;
}

}  // namespace toolkit
