// The agent's command line: one option, -c, naming the configuration file.
// Parsed apart from main so that every form of it can be tested directly.
#pragma once

#include <string>

namespace agent {

struct Options {
  std::string config_path = "remote-agent.yaml";
  // When set, print `message` (if any) and the usage text on standard error
  // and exit with this status without starting.
  int exit_status = -1;
  std::string message;
};

// Accepts -c and --c, each as "-c path" or "-c=path"; -h, -help (and the
// two-dash forms) ask for the usage. Parsing stops at the first argument that
// is not an option, or after "--"; what follows is ignored.
Options ParseOptions(int argc, char** argv);

std::string UsageText();

}  // namespace agent
