// What this binary is, for -version, registration and bug reports: the
// product version, the platform and compiler it was built for, and the source
// revision when the build came from a git checkout. Pure; safe from any
// thread.
#pragma once

#include <string>
#include <string_view>

namespace agent {

// Sent at registration and logged at start-up and with every turn.
inline constexpr std::string_view kAgentVersion = "1.0.0";

// The processor architecture this binary was built for, in the controller's
// vocabulary: "amd64", "arm64", "arm", "386", ...
std::string_view BuildArchitecture();

// One line without a newline: "remote-agent 1.0.0 (linux/amd64, gcc 12.2.0,
// revision 0123abcd4567)"; the revision is left out when unknown.
std::string VersionLine();

}  // namespace agent
