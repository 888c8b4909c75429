// The directory of a conversation's own, below the workspace root, that the
// agent creates when a turn asks for it: ".tovrel/conversations/<id>". The
// controller names it in a turn's working directory; the agent recognises it
// and creates the levels that are missing.
#pragma once

#include <string>
#include <string_view>

#include "toolkit/snowflake/id.h"

namespace model {

inline constexpr std::string_view kAgentManagedDirectory = ".tovrel";
inline constexpr std::string_view kConversationsDirectory = "conversations";

// ".tovrel/conversations/<id>" for that conversation.
inline std::string ConversationDirectory(snowflake::ID conversation_id) {
  std::string path(kAgentManagedDirectory);
  path += '/';
  path += kConversationsDirectory;
  path += '/';
  path += conversation_id.String();
  return path;
}

}  // namespace model
