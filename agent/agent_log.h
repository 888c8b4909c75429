// The agent log: every line goes whole to standard output and then to the log
// file, prefixed with "remote-agent " and the UTC date and time. Shared by
// every thread; Print serialises writes so lines never interleave.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "toolkit/error.h"
#include "toolkit/logger.h"

namespace agent {

class AgentLog : public toolkit::Logger {
 public:
  explicit AgentLog(int fd) : fd_(fd) {}
  ~AgentLog() override;
  void Print(std::string_view message) override;
  // Closes the file; a failure is written to standard error.
  void Close();

 private:
  std::mutex mu_;
  int fd_;  // guarded by mu_; -1 once closed
};

// Creates the file's directory chain (0750) and opens the file for appending
// (created 0600). The returned log's Close is the clean-up.
toolkit::Result<std::unique_ptr<AgentLog>> NewLogger(const std::string& path);

// The start-up logger, for failures before the agent log exists: standard
// error, local date and time, no prefix.
void StartupLog(std::string_view message);

}  // namespace agent
