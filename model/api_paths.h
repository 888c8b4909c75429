// Where the agent API's calls go: the prefix below the controller's address,
// each call's path below it, and the query parameters. Spelled once here for
// the agent's client and the local controller alike, so the two cannot drift
// apart. Constants only; usable from any thread.
#pragma once

#include <string_view>

namespace model::api {

inline constexpr std::string_view kPrefix = "/v1/remote-agent";

inline constexpr std::string_view kRegisterPath = "/register";
inline constexpr std::string_view kNextCommandPath = "/command/next";
inline constexpr std::string_view kAcknowledgePath = "/command/acknowledge";
inline constexpr std::string_view kCommandStatusPath = "/command/status";
inline constexpr std::string_view kUploadChunksPath = "/message/chunks";
inline constexpr std::string_view kCompletePath = "/message/result";
inline constexpr std::string_view kHeartbeatPath = "/heartbeat";
inline constexpr std::string_view kDisconnectPath = "/disconnect";

// The longest the controller may hold a command poll, in seconds (next command).
inline constexpr std::string_view kWaitSecondsParam = "waitSeconds";
// The command whose control status is asked for (command status).
inline constexpr std::string_view kCommandIdParam = "commandId";

}  // namespace model::api
