/*
 * Parses argv by hand from the first argument on. Each option loses its one or two dashes and an
 * optional "=value" is split off. Parsing stops at the first non-option or at "--". An error stops
 * parsing at once with status 2 and a message, and a help flag stops it with status 0 and no
 * message.
 */
#include "agent/service/command_line.h"

#include <string_view>

namespace agent {

std::string UsageText() {
  return "Usage of remote-agent:\n"
         "  -c string\n"
         "    \tremote agent configuration file (default \"remote-agent.yaml\")\n"
         "  -check\n"
         "    \tcheck the configuration, the CLIs and the controller, then exit\n"
         "  -version\n"
         "    \tprint the version and exit\n";
}

Options ParseOptions(int argc, char** argv) {
  Options opts;
  // Copies opts with the error set, so each failure path is one return. Status 2 marks a bad
  // command line.
  auto fail = [&](std::string message) {
    opts.exit_status = 2;
    opts.message = std::move(message);
    return opts;
  };
  for (int i = 1; i < argc; i++) {
    std::string_view arg = argv[i];
    // A lone "-" is shorter than two characters, so it ends parsing like any operand.
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ends parsing
    int dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options
    std::string_view name = arg.substr(dashes);
    // After the dashes are removed, the name must not start with '-' or '='. This refuses "---x"
    // and "-=v".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + std::string(arg));
    }
    std::string_view value;
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      opts.exit_status = 0;
      return opts;
    }
    if (name == "version" || name == "check") {
      // Switches: "-check=false" would read as a request to check.
      if (has_value) return fail("flag takes no value: -" + std::string(name));
      (name == "version" ? opts.version : opts.check) = true;
      continue;
    }
    if (name != "c") return fail("flag provided but not defined: -" + std::string(name));
    // Without "=", -c takes the next argument whatever it looks like, so "-c -check" sets the path
    // to "-check".
    if (!has_value) {
      if (i + 1 >= argc) return fail("flag needs an argument: -c");
      value = argv[++i];
    }
    // A repeated -c keeps the last path given.
    opts.config_path = std::string(value);
  }
  return opts;
}

}  // namespace agent
