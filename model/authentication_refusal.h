// How the controller tells the agent that it no longer accepts the agent's
// credentials: a refusal whose message names the agent token or a missing
// registration, whatever its HTTP status. The agent's client marks such a
// refusal as an authentication failure (toolkit::Error::kAuthentication), and
// the agent registers again when its command poll meets one. The local
// controller's token refusals ("missing agent token", "invalid agent token")
// name the agent token for that reason. Pure function; usable from any thread.
#pragma once

#include <string_view>

namespace model {

// True when message, its letter case folded (Unicode simple case mapping),
// contains "agent token" or "not registered".
bool IsAuthenticationRefusal(std::string_view message);

}  // namespace model
