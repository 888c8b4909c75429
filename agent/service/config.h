// The agent's configuration: one YAML file read once at start-up, normalised
// and validated, then never changed. The Runner holds the one copy; its turns
// borrow it, and the Client takes the values it needs when it is made.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/error.h"

namespace agent {

struct Config {
  std::string controller_url;
  std::string registration_token;
  std::string agent_key;
  std::string name;
  std::string workspace_root;
  std::string codex_command;
  std::vector<std::string> codex_args;
  std::string claude_command;
  std::vector<std::string> claude_args;
  int64_t poll_wait_seconds = 0;
  int64_t request_timeout_seconds = 0;
  std::string log_file;
  // Longest a turn's CLI may run, in seconds; 0 for no limit. Never negative.
  int64_t turn_timeout_seconds = 0;
  // Leaves what a turn's CLI started running after the turn, instead of
  // ending it.
  bool keep_turn_processes = false;
  // Not settable from the file.
  std::string hostname;
  std::string source_path;
};

struct LoadOptions {
  // Start-up creates a missing workspace root. A configuration check only
  // looks: a missing root is then accepted as it is (everything else is
  // validated as at start-up) and left for the caller to judge.
  bool create_workspace_root = true;
};

// Reads, strictly decodes, normalises and validates the file at path.
toolkit::Result<Config> LoadConfig(const std::string& path, LoadOptions options = {});

// Trims, applies defaults and bounds, validates, creates a missing workspace
// root; works in place.
toolkit::Status Normalize(Config& config, LoadOptions options = {});

// A token travels in a request header, so it must be something a header can
// carry as it is: at most kMaxTokenBytes of visible ASCII (0x21 to 0x7e).
// A line break would add headers of its own to every request. An empty token
// passes (the callers decide what empty means). The error names the token
// as `what` and never shows it.
inline constexpr size_t kMaxTokenBytes = 8192;
toolkit::Status CheckTokenText(std::string_view what, std::string_view token);

}  // namespace agent
