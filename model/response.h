// Records the agent reads from the controller's reply data. Plain data; JSON
// codec in model/wire_json.h.
#pragma once

#include <cstdint>
#include <string>

#include "toolkit/snowflake/id.h"

namespace model::response {

struct RegisterResult {
  snowflake::ID agent_id;
  std::string agent_token;
  std::string status;
  long heartbeat_interval_seconds = 0;  // native width
};

struct CommandDispatch {
  snowflake::ID command_id;
  snowflake::ID conversation_id;
  snowflake::ID user_message_id;
  snowflake::ID assistant_message_id;
  std::string type;
  std::string cli_type;
  std::string permission_mode;
  std::string working_directory;
  std::string prompt;
  int64_t next_chunk_sequence = 0;
};

struct CommandControlStatus {
  std::string status;
};

}  // namespace model::response
