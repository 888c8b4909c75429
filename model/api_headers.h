// The agent API's authentication headers: the registration token on a
// registration, the agent token as a bearer token on every other call.
// Constants only; usable from any thread.
#pragma once

#include <string_view>

namespace model::api {

inline constexpr std::string_view kRegistrationTokenHeader = "X-Agent-Registration-Token";
inline constexpr std::string_view kAuthorizationHeader = "Authorization";
// Starts the Authorization header's value; the agent token follows.
inline constexpr std::string_view kBearerPrefix = "Bearer ";

}  // namespace model::api
