// The configuration file's text through strict decoding and normalize, as
// LoadConfig runs them. Whatever the text, nothing crashes or throws, and:
//   - a failure has a text whose every line is clean (valid UTF-8 without
//     control bytes: it is printed on standard error as it is) and of
//     bounded length;
//   - a configuration that loads meets the invariants the agent relies on
//     (an http or https controller URL without a trailing "/", the required
//     texts present, the workspace root an absolute directory, the bounds of
//     the poll wait and time-out, an absolute log file), and normalizing it
//     again changes nothing.
// normalize creates a missing workspace root, so the root the text names is
// replaced by one of a few fixed paths inside a scratch directory: the
// branches are all reached and nothing is created elsewhere. (An empty root
// means the current directory, which exists, so nothing is created there.)
#include "agent/service/config.h"

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/service/config_decode.h"
#include "fuzz/fuzz_support.h"
#include "toolkit/text.h"

namespace {

std::string scratch;

void RemoveScratch() {
  std::error_code ignored;
  if (!scratch.empty()) std::filesystem::remove_all(scratch, ignored);
}

void MakeScratch() {
  if (!scratch.empty()) return;
  std::string tmpl = (std::filesystem::temp_directory_path() / "fuzz-config-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  scratch = tmpl;
  std::atexit(RemoveScratch);
  std::filesystem::create_directory(scratch + "/ws");
  std::ofstream(scratch + "/file") << "not a directory\n";
}

// Below the scratch directory: existing, with dots and doubled slashes,
// white space around it, a regular file, below a regular file, missing
// (created, then removed again).
constexpr std::string_view kRoots[] = {"/ws",         "/./ws/../ws//", "/ws ",       "/file",
                                       "/file/below", "/missing/a/b",  "/ws/new/dir"};

bool LinesClean(std::string_view text) {
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); i++) {
    if (i == text.size() || text[i] == '\n') {
      if (!fuzz::IsCleanText(text.substr(start, i - start))) return false;
      start = i + 1;
    }
  }
  return true;
}

bool Trimmed(const std::string& s) { return toolkit::TrimSpace(s) == s; }

bool SameConfig(const agent::Config& a, const agent::Config& b) {
  return a.controller_url == b.controller_url && a.registration_token == b.registration_token &&
         a.agent_key == b.agent_key && a.name == b.name && a.workspace_root == b.workspace_root &&
         a.codex_command == b.codex_command && a.codex_args == b.codex_args &&
         a.claude_command == b.claude_command && a.claude_args == b.claude_args &&
         a.poll_wait_seconds == b.poll_wait_seconds &&
         a.request_timeout_seconds == b.request_timeout_seconds && a.log_file == b.log_file &&
         a.hostname == b.hostname;
}

void CheckError(const toolkit::Error& error, size_t input_size) {
  const std::string& text = error.message();
  FUZZ_CHECK(!text.empty(), "");
  FUZZ_CHECK(LinesClean(text), text);
  FUZZ_CHECK(text.size() <= 8 * input_size + 1024, text);
}

void CheckLoaded(const agent::Config& c) {
  std::string url = toolkit::ToLowerAscii(c.controller_url);
  FUZZ_CHECK(url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0, c.controller_url);
  FUZZ_CHECK(c.controller_url.back() != '/', c.controller_url);
  FUZZ_CHECK(!c.registration_token.empty() && Trimmed(c.registration_token), c.registration_token);
  FUZZ_CHECK(!c.agent_key.empty() && Trimmed(c.agent_key), c.agent_key);
  FUZZ_CHECK(!c.name.empty() && Trimmed(c.name), c.name);
  FUZZ_CHECK(!c.hostname.empty(), "");
  FUZZ_CHECK(!c.workspace_root.empty() && c.workspace_root[0] == '/', c.workspace_root);
  struct stat st;
  FUZZ_CHECK(stat(c.workspace_root.c_str(), &st) == 0 && S_ISDIR(st.st_mode), c.workspace_root);
  FUZZ_CHECK(!c.codex_command.empty() && !c.claude_command.empty(), "");
  FUZZ_CHECK(!c.codex_args.empty() && !c.claude_args.empty(), "");
  FUZZ_CHECK(c.poll_wait_seconds >= 1 && c.poll_wait_seconds <= 25, "");
  FUZZ_CHECK(c.request_timeout_seconds > c.poll_wait_seconds, "");
  FUZZ_CHECK(!c.log_file.empty() && c.log_file[0] == '/', c.log_file);

  agent::Config again = c;
  auto st2 = agent::Normalize(again);
  FUZZ_CHECK(st2.has_value(), st2 ? "" : st2.error().message());
  FUZZ_CHECK(SameConfig(c, again), again.workspace_root + " " + again.log_file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MakeScratch();
  std::string_view text = fuzz::AsText(data, size);

  agent::Config config;
  auto decoded = agent::DecodeConfigYaml(text, config);
  FUZZ_CHECK(config.hostname.empty() && config.source_path.empty(), text);
  if (!decoded) {
    CheckError(decoded.error(), size);
    return 0;
  }

  if (!config.workspace_root.empty()) {
    size_t pick = 0;
    for (char c : config.workspace_root) pick += static_cast<unsigned char>(c);
    config.workspace_root = " " + scratch + std::string(kRoots[pick % std::size(kRoots)]);
  }
  auto normalized = agent::Normalize(config);
  if (normalized) {
    CheckLoaded(config);
  } else {
    CheckError(normalized.error(), size);
  }
  std::error_code ignored;
  std::filesystem::remove_all(scratch + "/missing", ignored);
  std::filesystem::remove_all(scratch + "/ws/new", ignored);
  return 0;
}
