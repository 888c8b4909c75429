// The agent's command line: -c naming the configuration file, and the two
// operator requests -check (test the configuration without starting) and
// -version. Parsed apart from main so that every form can be tested directly.
#pragma once

#include <string>

namespace agent {

struct Options {
  std::string config_path = "remote-agent.yaml";
  // Print the version line and exit 0: no configuration, no user check.
  bool version = false;
  // Check the configuration and the machine instead of starting the agent.
  bool check = false;
  // When set, print `message` (if any) and the usage text on standard error
  // and exit with this status without starting.
  int exit_status = -1;
  std::string message;
};

// Accepts -c and --c, each as "-c path" or "-c=path"; -check and -version
// (one or two dashes, no value); -h, -help (and the two-dash forms) ask for
// the usage. Parsing stops at the first argument that is not an option, or
// after "--"; what follows is ignored.
Options ParseOptions(int argc, char** argv);

std::string UsageText();

}  // namespace agent
