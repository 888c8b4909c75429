// The pump: feeds a child's standard input and drains its output streams on
// the calling thread, without ever blocking on one pipe while another needs
// service. Child (child.h) runs it; nothing else needs to.
//
// Ownership: works on the pipes of a Subprocess the caller owns, and closes
// them. Thread-safety: one call at a time per Subprocess, on the caller's
// thread; the sinks run on that thread.
#pragma once

#include <functional>
#include <string_view>

#include "toolkit/context.h"
#include "toolkit/error.h"
#include "toolkit/subprocess.h"

namespace toolkit {

// Bounds on reading a child's output once it has exited: grandchildren that
// inherited the pipes (possibly in a new session, out of reach of the group
// kill) must not hold the reader forever. Time spent inside the sinks does
// not count toward either bound. The defaults set no bound.
struct DrainLimits {
  Clock::duration idle = Clock::duration::max();   // no data for this long ends the read
  Clock::duration total = Clock::duration::max();  // this long in all after the exit ends it
};

struct PumpOptions {
  std::string_view input = {};  // written to standard input, which is then closed
  // Receive output as it arrives; may block (back-pressure).
  std::function<void(std::string_view)> on_stdout = {};
  std::function<void(std::string_view)> on_stderr = {};
  DrainLimits limits = {};
  // When readable, the pump stops at once (an eventfd set on cancellation).
  int stop_fd = -1;
};

// Feeds and drains the child's pipes until the child has exited and both
// output streams have ended (or a DrainLimits bound passed, or stop_fd
// became readable). Feeding stops when the child closes its input or exits.
// Closes the pipes it used. Does not reap the child. Fails ("poll: reason")
// only on an unexpected poll failure.
Status Pump(Subprocess& child, const PumpOptions& options);

}  // namespace toolkit
