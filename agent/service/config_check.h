// The operator's check of a configuration (remote-agent -check): loads it as
// start-up does, but creates nothing, registers nothing and sends no token,
// and looks at what would make the agent fail in its first hours: the
// workspace root and the log file's directory, each CLI's executable and its
// --version text, the Codex execution policy for both permission modes, and
// whether the controller answers with the agent's own transport settings
// (system authorities, no redirects, the loopback proxy rule).
//
// One line per check goes to the printer, "ok: ", "warning: " or "error: "
// and what was found; secrets appear only as the token's fingerprint and a
// URL password as "xxxxx". A closing line follows.
// Runs on the caller's thread; starts the CLIs as children and waits for them.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "agent/client/client.h"

namespace agent {

struct CheckOptions {
  // The version probe's bound, as at registration.
  std::chrono::steady_clock::duration version_timeout = std::chrono::seconds(5);
  // How long the controller may take to answer the plain GET.
  std::chrono::steady_clock::duration controller_timeout = std::chrono::seconds(15);
  // Extra trusted authorities: tests only, as for the agent's client.
  ClientOptions client;
};

using CheckPrinter = std::function<void(std::string_view line)>;

// True when nothing found would stop the agent: every line printed is "ok" or
// a "warning". A missing CLI is a warning unless both are missing.
bool CheckConfiguration(const std::string& config_path, const CheckOptions& options,
                        const CheckPrinter& print);

}  // namespace agent
