// Ticker: a periodic wait that a context cuts short. Ticks fall on a fixed
// grid from the ticker's creation. A tick that fell due while the owner was
// busy is delivered at once, but only one: the others are dropped, not made up.
// Owned and used by one thread.
#pragma once

#include <chrono>

#include "toolkit/context.h"

namespace agent {

class Ticker {
 public:
  explicit Ticker(toolkit::Clock::duration period)
      : period_(period), next_(toolkit::Clock::now() + period) {}

  // Waits for the next tick; false when ctx ended first.
  bool Wait(const toolkit::ContextPtr& ctx) {
    toolkit::Clock::time_point now = toolkit::Clock::now();
    if (next_ <= now) {
      // Skip to the first grid point after now; the overdue tick fires at once.
      auto behind = (now - next_) / period_ + 1;
      next_ += behind * period_;
      return !ctx->Done();
    }
    if (ctx->WaitUntil(next_)) return false;
    next_ += period_;
    return true;
  }

 private:
  const toolkit::Clock::duration period_;
  toolkit::Clock::time_point next_;
};

}  // namespace agent
