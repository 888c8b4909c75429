/*
 * Loads the configuration. The file is read under a size cap, decoded into a Config and normalised
 * in place, and its absolute path is recorded only after all of that has passed. Normalize trims
 * the strings and strips trailing slashes from the controller URL before checking it. It takes the
 * agent's identity defaults from the host name, resolves and checks the workspace root (creating
 * it only when the options ask), and applies defaults and bounds to commands, timings and the log
 * path. CheckTokenText limits a token's length and characters.
 */
#include "agent/service/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>

#include "agent/service/config_decode.h"
#include "toolkit/path.h"
#include "toolkit/read_file.h"
#include "toolkit/text.h"

namespace agent {

namespace {

// A configuration file is a few hundred bytes; refusing anything this large
// keeps a wrong path (a disk image, a device) from exhausting memory.
constexpr size_t kMaxConfigBytes = 4 << 20;

toolkit::Result<std::string> ReadConfigFile(const std::string& path) {
  // The message is the only place the cap is put in words, so it has to match kMaxConfigBytes.
  return toolkit::ReadFile(path, {kMaxConfigBytes, "file is larger than 4 MiB"});
}

// An absolute http or https address in request form with a non-empty host.
bool ValidControllerUrl(std::string_view url) {
  // The scheme ends at the first colon, so an empty scheme such as ":x" is refused.
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view scheme = url.substr(0, colon);
  for (size_t i = 0; i < scheme.size(); i++) {
    char c = scheme[i];
    // A scheme must start with a letter; after that, letters, digits, '+', '-' and '.' are
    // allowed.
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 &&
               (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  std::string lower = toolkit::ToLowerAscii(scheme);
  if (lower != "http" && lower != "https") return false;
  // A control character, DEL or space anywhere in the URL refuses it, not only one in the host.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7F || c == ' ') return false;
  }
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  std::string_view hostport = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view host = hostport;
  std::string_view port;
  // A bracketed IPv6 literal keeps its brackets in host. Only a ':' right after ']' may start a
  // port, and "[]" alone is too short to count as a host.
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return false;
    host = hostport.substr(0, close + 1);
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
    if (host.size() <= 2) return false;
  } else {
    // Otherwise the last colon splits off the port. "h:" gives an empty port, which the digit loop
    // accepts.
    size_t pc = hostport.rfind(':');
    if (pc != std::string_view::npos) {
      host = hostport.substr(0, pc);
      port = hostport.substr(pc + 1);
    }
  }
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return !host.empty();
}

}  // namespace

toolkit::Status CheckTokenText(std::string_view what, std::string_view token) {
  // Length is tested before the characters, so an overlong token gets the length message even if
  // it also holds bad bytes.
  if (token.size() > kMaxTokenBytes) {
    return toolkit::Fail(std::string(what) + " is longer than " + std::to_string(kMaxTokenBytes) +
                         " bytes");
  }
  for (unsigned char c : token) {
    // The range 0x21 to 0x7E leaves out space, tab, CR, LF and every byte with the high bit set.
    // Neither message shows the token.
    if (c < 0x21 || c > 0x7E) {
      return toolkit::Fail(std::string(what) +
                           " holds a character other than visible ASCII (blanks, line breaks and "
                           "control or non-ASCII characters cannot go in a request header)");
    }
  }
  return {};
}

toolkit::Result<Config> LoadConfig(const std::string& path, LoadOptions options) {
  // Each step stops at the first failure. source_path is set only at the end, so a Config is
  // returned only when it is complete.
  auto data = ReadConfigFile(path);
  if (!data) return toolkit::Fail(data.error());
  Config config;
  if (auto st = DecodeConfigYaml(*data, config); !st) return toolkit::Fail(st.error());
  if (auto st = Normalize(config, options); !st) return toolkit::Fail(st.error());
  auto source = toolkit::AbsPath(path);
  if (!source) return toolkit::Fail(source.error());
  config.source_path = *source;
  return config;
}

toolkit::Status Normalize(Config& c, LoadOptions options) {
  using toolkit::TrimSpace;
  // Trimming comes first, so a value made only of blanks counts as empty and gets its default
  // below.
  for (auto* field : {&c.controller_url, &c.registration_token, &c.agent_key, &c.name,
                      &c.workspace_root, &c.codex_command, &c.claude_command, &c.log_file}) {
    *field = std::string(TrimSpace(*field));
  }
  while (!c.controller_url.empty() && c.controller_url.back() == '/') c.controller_url.pop_back();
  if (!ValidControllerUrl(c.controller_url)) {
    return toolkit::Fail("controller-url must be an HTTP or HTTPS URL");
  }
  if (c.registration_token.empty()) return toolkit::Fail("registration-token is required");
  if (auto st = CheckTokenText("registration-token", c.registration_token); !st) return st;

  // The buffer is zeroed and one byte is kept back from gethostname, so the name stays
  // NUL-terminated even when it is cut short.
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) != 0) {
    return toolkit::Fail("gethostname: " + toolkit::ErrnoText(errno));
  }
  c.hostname = std::string(TrimSpace(host));
  if (c.hostname.empty()) return toolkit::Fail("hostname cannot be empty");
  // The agent key and the display name each fall back to the host name on their own.
  if (c.agent_key.empty()) c.agent_key = c.hostname;
  if (c.name.empty()) c.name = c.hostname;

  if (c.workspace_root.empty()) c.workspace_root = ".";
  auto root = toolkit::AbsPath(c.workspace_root);
  if (!root) return toolkit::Fail(root.error());
  c.workspace_root = *root;
  struct stat st;
  // Only ENOENT is tolerated. Any other stat failure, such as a permission error on a parent,
  // stops loading.
  bool exists = stat(c.workspace_root.c_str(), &st) == 0;
  if (!exists) {
    int err = errno;
    if (err != ENOENT) {
      return toolkit::Fail(toolkit::Error::Wrap("inspect workspace-root: ",
                                                toolkit::SysError("stat", c.workspace_root, err)));
    }
    // When creation is off, a missing root keeps exists false and skips the directory test below.
    if (options.create_workspace_root) {
      if (auto made = toolkit::MakeDirs(c.workspace_root, 0750); !made) {
        return toolkit::Fail(toolkit::Error::Wrap("create workspace-root: ", made.error()));
      }
      // Stat again so that st describes what MakeDirs made before the directory test uses it.
      if (stat(c.workspace_root.c_str(), &st) != 0) {
        return toolkit::Fail(toolkit::Error::Wrap(
            "inspect workspace-root: ", toolkit::SysError("stat", c.workspace_root, errno)));
      }
      exists = true;
    }
  }
  if (exists && !S_ISDIR(st.st_mode)) {
    return toolkit::Fail("workspace-root must reference a directory");
  }

  if (c.codex_command.empty()) c.codex_command = "codex";
  if (c.codex_args.empty()) c.codex_args = {"exec", "--json", "--skip-git-repo-check", "-"};
  if (c.claude_command.empty()) c.claude_command = "claude";
  if (c.claude_args.empty()) c.claude_args = {"-p"};
  // A wait out of range, including the default 0, becomes 25 seconds.
  if (c.poll_wait_seconds < 1 || c.poll_wait_seconds > 25) c.poll_wait_seconds = 25;
  // The request timeout must outlast the poll wait. For example, a wait of 25 with a timeout of 20
  // (or the default 0) gives a timeout of 35.
  if (c.poll_wait_seconds >= c.request_timeout_seconds)
    c.request_timeout_seconds = c.poll_wait_seconds + 10;
  // The decoder refuses a negative value with its line; this guards records
  // made in code. Huge values are bounded where they become durations.
  if (c.turn_timeout_seconds < 0) return toolkit::Fail("turn-timeout-seconds must not be negative");

  // The default name is relative too, so it is made absolute like any other relative log path.
  if (c.log_file.empty()) c.log_file = "remote-agent.log";
  if (c.log_file[0] != '/') {
    auto log = toolkit::AbsPath(c.log_file);
    if (!log) return toolkit::Fail(log.error());
    c.log_file = *log;
  }
  return {};
}

}  // namespace agent
