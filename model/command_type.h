// The types of command the controller hands out in a command dispatch. The
// agent runs conversation turns and ignores every other type. Constants only;
// usable from any thread.
#pragma once

#include <string_view>

namespace model {

inline constexpr std::string_view kConversationTurnCommand = "CONVERSATION_TURN";

}  // namespace model
