// A command's control status, as the controller answers a command status
// call. The agent acts on three of them: a pause requested or done stops the
// running turn as paused, a cancel as cancelled. The rest trace a command's
// way through the controller (queued, handed to a poll, acknowledged,
// reported). Constants only; usable from any thread.
#pragma once

#include <string_view>

namespace model {

inline constexpr std::string_view kStatusQueued = "QUEUED";
inline constexpr std::string_view kStatusDispatched = "DISPATCHED";
inline constexpr std::string_view kStatusRunning = "RUNNING";
inline constexpr std::string_view kStatusCompleted = "COMPLETED";
inline constexpr std::string_view kStatusFailed = "FAILED";
inline constexpr std::string_view kStatusPauseRequested = "PAUSE_REQUESTED";
inline constexpr std::string_view kStatusPaused = "PAUSED";
inline constexpr std::string_view kStatusCancelled = "CANCELLED";

}  // namespace model
