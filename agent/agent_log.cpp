/*
 * Writes timestamped log lines for the agent. Print builds each line before taking mu_, then
 * writes it under the lock to standard output and, while the file is open, to fd_. Close releases
 * the descriptor under the same lock and leaves fd_ at -1, so later Prints reach standard output
 * only and a second Close does nothing. NewLogger creates the directory chain before opening the
 * file, and StartupLog writes straight to standard error without the lock.
 */
#include "agent/agent_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "toolkit/path.h"

namespace agent {

namespace {

// Loops because write may accept fewer bytes than asked; it retries on EINTR and gives up on any
// other error or a zero-byte write.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report a failing log; drop the rest
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string Stamp(bool utc) {
  time_t now = time(nullptr);
  struct tm tm;
  if (utc) {
    gmtime_r(&now, &tm);
  } else {
    localtime_r(&now, &tm);
  }
  char buf[32];
  strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

// Adds a newline only when the text lacks one, so "x\n" stays one line and an empty prefix and
// message give "\n".
std::string Line(std::string prefix, std::string_view message) {
  prefix += message;
  if (prefix.empty() || prefix.back() != '\n') prefix += '\n';
  return prefix;
}

}  // namespace

AgentLog::~AgentLog() { Close(); }

void AgentLog::Print(std::string_view message) {
  // The time is formatted before locking, which keeps the critical section to the writes alone.
  std::string line = Line("remote-agent " + Stamp(true), message);
  std::lock_guard<std::mutex> lock(mu_);
  WriteAll(STDOUT_FILENO, line);
  if (fd_ >= 0) WriteAll(fd_, line);
}

void AgentLog::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) return;
  int rc = close(fd_);
  // Reset even when close fails, so the same descriptor is never closed twice.
  fd_ = -1;
  if (rc != 0) WriteAll(STDERR_FILENO, Line("", "close log file: " + toolkit::ErrnoText(errno)));
}

toolkit::Result<std::unique_ptr<AgentLog>> NewLogger(const std::string& path) {
  if (auto made = toolkit::MakeDirs(toolkit::DirPath(path), 0750); !made) {
    return toolkit::Fail(made.error());
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return toolkit::Fail(toolkit::SysError("open", path, errno));
  return std::make_unique<AgentLog>(fd);
}

void StartupLog(std::string_view message) { WriteAll(STDERR_FILENO, Line(Stamp(false), message)); }

}  // namespace agent
