// Records the agent sends to the controller. Plain data; JSON codec in
// model/wire_json.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "toolkit/snowflake/id.h"

namespace model::request {

struct RegisterRequest {
  std::string AgentKey;
  std::string Hostname;
  std::string OperatingSystem;
  std::string Architecture;
  std::string CPUInfo;
  int64_t MemoryTotal = 0;
  std::string CodexVersion;
  std::string AgentVersion;
  snowflake::ID CurrentMessageID;  // omitted when 0
};

struct HeartbeatRequest {
  double CPUUsage = 0;
  int64_t MemoryUsed = 0;
  std::string CodexVersion;
  bool Busy = false;
};

struct MessageChunkEntry {
  int64_t Sequence = 0;
  std::string Content;
};

struct MessageChunkUploadRequest {
  snowflake::ID MessageID;
  std::vector<MessageChunkEntry> Chunks;
};

struct MessageResultRequest {
  snowflake::ID MessageID;
  bool Success = false;
  bool Paused = false;     // omitted when false
  bool Cancelled = false;  // omitted when false
  std::string Content;
  std::string ErrorMessage;  // always written
};

}  // namespace model::request
