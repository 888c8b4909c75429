// The agent log: every line goes whole to standard output and to the log
// file, prefixed with "remote-agent " and the UTC date and time. Shared by
// every thread; lines never interleave and keep their order in both places.
//
// Standard output is written by a thread of its own from a bounded queue, so
// that a standard output nobody reads (a stalled journal, a terminal on hold)
// never blocks the threads that log. While the queue is full, lines are
// dropped for standard output only; once it takes lines again, a notice says
// how many. The file is written by the logging thread itself, under the
// log's lock: a line that cannot be written whole (disk full, file size
// limit) is cut back out of the file, and a count of such lines is logged
// once writing works again.
//
// The file is locked (flock, exclusive) for as long as it is open, so that
// two agents never share one log file; Reopen swaps in a new file at the same
// path for log rotation.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "toolkit/error.h"
#include "toolkit/logger.h"
#include "toolkit/mutex.h"
#include "toolkit/thread_annotations.h"

namespace agent {

// How much text may wait for standard output before lines are dropped there.
inline constexpr size_t kStdoutQueueBytes = 1 << 20;
// How long Close and FlushStandardOutput wait for standard output to take
// what is queued.
inline constexpr std::chrono::milliseconds kStdoutFlushWait{1000};

struct LogOptions {
  int stdout_fd = STDOUT_FILENO;  // duplicated; the caller keeps its own
  size_t stdout_queue_bytes = kStdoutQueueBytes;
  std::chrono::milliseconds flush_wait = kStdoutFlushWait;
};

class AgentLog : public toolkit::Logger {
 public:
  // Takes ownership of fd, the open and locked file at path. Use NewLogger,
  // which also starts the standard-output thread.
  AgentLog(int fd, std::string path, LogOptions options = {});
  ~AgentLog() override;
  AgentLog(const AgentLog&) = delete;
  AgentLog& operator=(const AgentLog&) = delete;

  // Never blocks on standard output; blocks only as long as the file write.
  void Print(std::string_view message) override;

  // Opens the configured path anew (directories and file created as at
  // start-up, then locked) and sends the following lines there, closing the
  // previous file; a line says so. On failure the open file stays in use and
  // a line says why. Does nothing after Close.
  void Reopen() EXCLUDES(reopen_mu_);

  // Waits up to the flush wait until standard output has taken every queued
  // line, then gives up.
  void FlushStandardOutput();

  // FlushStandardOutput, then closes the file; a failure to close is written
  // to standard error. Later lines go to standard output only.
  void Close();

 private:
  friend toolkit::Result<std::unique_ptr<AgentLog>> NewLogger(const std::string& path,
                                                              LogOptions options);
  toolkit::Status StartStdoutWriter();

  struct Core;  // shared with the standard-output thread, which may outlive this
  std::shared_ptr<Core> core_;
  toolkit::Mutex reopen_mu_;  // one Reopen at a time
};

// Creates the file's directory chain (0750), opens the file for appending
// (created 0600) and locks it. A file another process has locked is an error
// naming the file and, when it can be found, that process's id. Anything but
// a regular file or /dev/null at the path (a FIFO, a socket, a device, also
// through a link) is an error, found without waiting on it; /dev/null is
// taken unlocked, for an operator who keeps the log in the journal alone.
toolkit::Result<std::unique_ptr<AgentLog>> NewLogger(const std::string& path,
                                                     LogOptions options = {});

// What kind of file a mode describes, for a message: "a FIFO", "a socket".
std::string_view FileKind(mode_t mode);

// Whether st describes /dev/null (the device, by any name).
bool IsDevNull(const struct stat& st);

// The process that holds a flock lock on the file open at fd, or on the file
// with that device and inode number, or 0 when none can be found (read from
// /proc/locks; the lock is never taken).
pid_t FlockHolder(int fd);
pid_t FlockHolder(dev_t device, ino_t inode);

// The start-up logger, for failures before the agent log exists: standard
// error, local date and time, no prefix.
void StartupLog(std::string_view message);

}  // namespace agent
