// How a reaped child process ended, and the names of signals in the texts
// that report it ("exit status 2", "signal: killed").
//
// Thread-safety: plain values and pure functions; safe from any thread.
#pragma once

#include <string>

namespace toolkit {

struct ExitStatus {
  bool exited = false;  // true: code is the exit status; false: killed by signal
  int code = 0;
  int signal = 0;
  bool success() const { return exited && code == 0; }
  // "exit status 2", "signal: killed".
  std::string Text() const;
};

// The short lower-case name of a signal ("killed", "terminated"), or
// "signal N" for one without a name.
std::string SignalName(int sig);

}  // namespace toolkit
