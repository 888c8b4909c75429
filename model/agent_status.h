// The agent's status as a registration reply gives it. The agent reads
// nothing from it; the local controller answers with it. Constants only;
// usable from any thread.
#pragma once

#include <string_view>

namespace model {

inline constexpr std::string_view kAgentOnline = "ONLINE";

}  // namespace model
