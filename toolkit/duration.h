// Bounds on numbers of seconds that come from outside (the configuration, the
// controller) before they become durations. Such numbers have no upper bound;
// a century is as good as never, and a century stays far from overflowing the
// clocks' nanosecond counts, also when multiplied by a unit of up to a second
// or turned into milliseconds. Pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace toolkit {

inline constexpr int64_t kCenturySeconds = int64_t{100} * 365 * 24 * 3600;

// seconds, or a century when it is more. Values below zero stay as they are.
constexpr int64_t CapAtCentury(int64_t seconds) {
  return seconds < kCenturySeconds ? seconds : kCenturySeconds;
}

// CapAtCentury(seconds) as a duration.
constexpr std::chrono::seconds CappedSeconds(int64_t seconds) {
  return std::chrono::seconds(CapAtCentury(seconds));
}

}  // namespace toolkit
