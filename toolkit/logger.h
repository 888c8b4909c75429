// The agent log as every layer sees it: one shared sink of whole lines.
//
// Implementations add the line prefix and time stamp and must serialise
// concurrent Print calls so that lines never interleave.
#pragma once

#include <string_view>

#include "toolkit/format.h"

namespace toolkit {

class Logger {
 public:
  virtual ~Logger() = default;
  // Writes one line; a newline is added unless the message ends with one.
  virtual void Print(std::string_view message) = 0;

  template <class... Args>
  void Printf(std::string_view format, const Args&... args) {
    Print(Format(format, args...));
  }
};

}  // namespace toolkit
