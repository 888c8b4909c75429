// Records the agent sends to the controller. Plain data; JSON codec in
// model/wire_json.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "toolkit/snowflake/id.h"

namespace model::request {

struct RegisterRequest {
  std::string agent_key;
  std::string hostname;
  std::string operating_system;
  std::string architecture;
  std::string cpu_info;
  int64_t memory_total = 0;
  std::string codex_version;
  std::string agent_version;
  snowflake::ID current_message_id;  // omitted when 0
};

struct HeartbeatRequest {
  double cpu_usage = 0;
  int64_t memory_used = 0;
  std::string codex_version;
  bool busy = false;
};

struct MessageChunkEntry {
  int64_t sequence = 0;
  std::string content;
};

struct MessageChunkUploadRequest {
  snowflake::ID message_id;
  std::vector<MessageChunkEntry> chunks;
};

struct MessageResultRequest {
  snowflake::ID message_id;
  bool success = false;
  bool paused = false;     // omitted when false
  bool cancelled = false;  // omitted when false
  std::string content;
  std::string error_message;  // always written
};

}  // namespace model::request
