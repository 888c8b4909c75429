// Records the agent reads from the controller's reply data. Plain data; JSON
// codec in model/wire_json.h.
#pragma once

#include <cstdint>
#include <string>

#include "toolkit/snowflake/id.h"

namespace model::response {

struct RegisterResult {
  snowflake::ID AgentID;
  std::string AgentToken;
  std::string Status;
  long HeartbeatIntervalSeconds = 0;  // native width
};

struct CommandDispatch {
  snowflake::ID CommandID;
  snowflake::ID ConversationID;
  snowflake::ID UserMessageID;
  snowflake::ID AssistantMessageID;
  std::string Type;
  std::string CLIType;
  std::string PermissionMode;
  std::string WorkingDirectory;
  std::string Prompt;
  int64_t NextChunkSequence = 0;
};

struct CommandControlStatus {
  std::string Status;
};

}  // namespace model::response
