/*
 * Produces the -check report. The configuration is loaded without creating the workspace root,
 * then each check prints ok, warning or error lines through the caller's printer, and a Report
 * counts them. The checks run in a fixed order: workspace root, log file, HOME, the two CLIs, the
 * Codex policy for each permission mode, containment, then the controller. Only a failed load
 * stops early. The workspace root and the log file are only probed with stat and faccessat, never
 * created or locked, and Close's summary passes exactly when no error was reported, so warnings
 * never fail the check.
 */
#include "agent/service/config_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <optional>

#include "agent/cli/cli_command.h"
#include "agent/cli/containment.h"
#include "agent/cli/executable_search.h"
#include "agent/cli/executor.h"
#include "agent/client/url_redact.h"
#include "agent/service/agent_log.h"
#include "agent/service/token_fingerprint.h"
#include "model/permission_mode.h"
#include "toolkit/format.h"
#include "toolkit/path.h"

namespace agent {

namespace {

using toolkit::Format;

// Counts what the lines say and prints them.
class Report {
 public:
  // print_ is a reference, so the printer must outlive the Report. It does within
  // CheckConfiguration.
  explicit Report(const CheckPrinter& print) : print_(print) {}

  void Ok(std::string_view text) { print_("ok: " + std::string(text)); }
  void Warning(std::string_view text) {
    warnings_++;
    print_("warning: " + std::string(text));
  }
  void Error(std::string_view text) {
    errors_++;
    print_("error: " + std::string(text));
  }

  // Builds lines such as "check failed: 2 problems would stop the agent (1 warning)", and returns
  // whether no error was counted.
  bool Close() {
    std::string warnings =
        warnings_ == 0 ? "" : Format(" (%d warning%s)", warnings_, warnings_ == 1 ? "" : "s");
    if (errors_ == 0) {
      print_("check passed: nothing found would stop the agent" + warnings);
      return true;
    }
    print_(Format("check failed: %d problem%s would stop the agent", errors_,
                  errors_ == 1 ? "" : "s") +
           warnings);
    return false;
  }

 private:
  const CheckPrinter& print_;
  int warnings_ = 0;
  int errors_ = 0;
};

// Why this user cannot create entries in an existing directory, or nothing.
// The effective ids decide, as they will for the agent.
std::optional<std::string> NotWritable(const std::string& dir) {
  // AT_EACCESS makes faccessat test with the effective ids rather than the real ones. X_OK is
  // needed as well, because creating an entry takes search permission on the directory.
  if (faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return std::nullopt;
  return Format("%q is not writable by uid %d: %s", dir, geteuid(), toolkit::ErrnoText(errno));
}

// Why a missing directory could not be created with its missing ancestors, as
// start-up would create it, or nothing: the nearest existing ancestor must be
// a directory this user may write in.
std::optional<std::string> NotCreatable(const std::string& dir) {
  std::string ancestor = dir;
  for (;;) {
    // Climbs one parent at a time. For "/a/b/c" with only "/a" present, it tests "/a/b" and then
    // "/a", and reports on "/a".
    ancestor = toolkit::DirPath(ancestor);
    struct stat st;
    if (stat(ancestor.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Format("%q is not a directory", ancestor);
      return NotWritable(ancestor);
    }
    // Any stat failure other than a missing entry is reported as it is instead of climbing
    // further.
    if (errno != ENOENT) return toolkit::SysError("stat", ancestor, errno).message();
    // A missing "/" is the one way out of the loop when no ancestor exists.
    if (ancestor == "/") return Format("%q is missing", ancestor);
  }
}

void CheckWorkspaceRoot(const Config& config, Report& report) {
  const std::string& root = config.workspace_root;
  struct stat st;
  if (stat(root.c_str(), &st) != 0) {  // loading accepted only a missing root
    // A missing root is fine only if start-up could create it. Otherwise start-up would fail, so
    // it is an error.
    if (auto why = NotCreatable(root)) {
      report.Error(Format("workspace-root %q is missing and cannot be created: %s", root, *why));
    } else {
      report.Ok(Format("workspace-root %q would be created (0750)", root));
    }
    return;
  }
  // Loading already required an existing root to be a directory, so only writability is left to
  // test.
  if (auto why = NotWritable(root)) {
    report.Error(Format("workspace-root %q: %s", root, *why));
    return;
  }
  report.Ok(Format("workspace-root %q is a writable directory", root));
}

void CheckLogFile(const Config& config, Report& report) {
  const std::string& file = config.log_file;
  const std::string dir = toolkit::DirPath(file);
  struct stat st;
  if (stat(file.c_str(), &st) == 0) {
    // /dev/null is accepted before the regular-file test because NewLogger takes it unlocked.
    if (IsDevNull(st)) {
      report.Ok(Format("log-file %q: the log goes to standard output only", file));
    } else if (!S_ISREG(st.st_mode)) {
      report.Error(
          Format("log-file %q is %s, not a regular file or /dev/null", file, FileKind(st.st_mode)));
    } else if (faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) != 0) {
      report.Error(Format("log-file %q is not writable by uid %d: %s", file, geteuid(),
                          toolkit::ErrnoText(errno)));
    } else if (pid_t holder = FlockHolder(st.st_dev, st.st_ino); holder != 0) {
      // Looked up, never taken: the agent using the file must not be disturbed.
      report.Warning(
          Format("log-file %q is in use by a running agent (pid %d): another agent "
                 "cannot start with it while that one runs",
                 file, holder));
    } else {
      report.Ok(Format("log-file %q exists and will be appended to", file));
    }
    return;
  }
  // Only a missing file goes on to the directory tests. Any other stat error is reported as it is.
  if (errno != ENOENT) {
    report.Error(Format("log-file %q: %s", file, toolkit::SysError("stat", file, errno)));
    return;
  }
  // st is reused for the directory; the file's failed stat left nothing in it that is still
  // needed.
  if (stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      report.Error(Format("log-file %q: %q is not a directory", file, dir));
    } else if (auto why = NotWritable(dir)) {
      report.Error(Format("log-file %q cannot be created: %s", file, *why));
    } else {
      report.Ok(Format("log-file %q would be created (0600) in a writable directory", file));
    }
    return;
  }
  if (errno != ENOENT) {
    report.Error(Format("log-file %q: %s", file, toolkit::SysError("stat", dir, errno)));
  } else if (auto why = NotCreatable(dir)) {
    report.Error(Format("log-file %q: its directory cannot be created: %s", file, *why));
  } else {
    report.Ok(Format("log-file %q would be created (0600), its directory %q (0750)", file, dir));
  }
}

// The CLIs keep their logins and state in their user's home.
void CheckHome(Report& report) {
  const char* home = std::getenv("HOME");
  // A missing or unwritable HOME gives only warnings, because the agent still starts without it.
  if (home == nullptr || *home == '\0') {
    report.Warning(
        Format("HOME is not set for uid %d: the CLIs keep their logins there", geteuid()));
    return;
  }
  if (auto why = NotWritable(home)) {
    report.Warning(Format("HOME: %s; the CLIs keep their logins and state there", *why));
    return;
  }
  report.Ok(Format("running as uid %d with HOME=%q", geteuid(), std::string(home)));
}

struct CLI {
  std::string name;  // as the configuration names it: "codex", "claude"
  std::string command;
  // Stays failed for a relative command, which is never looked up. missing counts only
  // non-relative commands whose lookup failed.
  toolkit::Result<std::string> executable = toolkit::Fail("not looked up");
  bool relative = false;  // contains "/" but is not absolute
};

void CheckClis(const Config& config, const Executor& executor, const CheckOptions& options,
               Report& report) {
  CLI clis[] = {{"codex", config.codex_command}, {"claude", config.claude_command}};
  int missing = 0;
  for (CLI& cli : clis) {
    // A command holding a slash but not starting with one, such as "bin/codex", depends on the
    // turn's directory. Bare names and absolute paths go to LookPath.
    cli.relative = cli.command.find('/') != std::string::npos && cli.command[0] != '/';
    if (!cli.relative) {
      cli.executable = LookPath(cli.command);
      if (!cli.executable) missing++;
    }
  }
  // One missing CLI leaves the agent useful for the other's turns.
  const bool none = missing == static_cast<int>(std::size(clis));
  // A missing CLI is an error only when both lookups failed. With codex missing and claude found,
  // there is one warning. A relative command never counts as missing, so one relative and one
  // missing still only warn.
  for (const CLI& cli : clis) {
    if (cli.relative) {
      report.Warning(
          Format("%s-command %q is relative: it is looked up in each turn's working "
                 "directory, so it is not checked here",
                 cli.name, cli.command));
      continue;
    }
    if (!cli.executable) {
      std::string text = Format("%s-command %q: %v", cli.name, cli.command, cli.executable.error());
      if (none) {
        report.Error(text + " (and no other CLI can be started)");
      } else {
        report.Warning(text + Format(" (turns for %s will fail)", cli.name));
      }
      continue;
    }
    // Each --version query gets its own deadline, and the context is cancelled as soon as the
    // answer is in.
    auto ctx =
        toolkit::Context::WithTimeout(toolkit::Context::Background(), options.version_timeout);
    auto version = executor.CliVersion(ctx, *cli.executable);
    ctx->Cancel();
    // A failing --version is only a warning, because the executable was found and may still run
    // turns.
    if (version) {
      report.Ok(Format("%s-command %q is %q, --version %q", cli.name, cli.command, *cli.executable,
                       *version));
    } else {
      report.Warning(Format("%s-command %q is %q, but --version failed: %v", cli.name, cli.command,
                            *cli.executable, version.error()));
    }
  }
}

void CheckCodexPolicy(const Config& config, Report& report) {
  // Prints one ok line for each mode in kPermissionModes, showing the Codex policy this
  // configuration gives it. Nothing here can fail the check.
  for (model::PermissionMode permission_mode : model::kPermissionModes) {
    report.Ok(Format("permission-mode %s: %s", model::PermissionModeText(permission_mode),
                     CodexExecutionPolicy(config, permission_mode)));
  }
}

// Whether what turns leave can be contained exactly; the subreaper alone is
// no fault, only less exact.
void CheckContainment(const Config& config, Report& report) {
  // Available returns whether cgroups can be used, together with a line describing the result
  // either way.
  auto [in_cgroups, text] = Containment::Available();
  if (in_cgroups) {
    report.Ok(text);
  } else {
    report.Warning(text);
  }
  if (config.keep_turn_processes) {
    report.Ok("keep-turn-processes is true: processes a turn leaves keep running");
  }
}

void CheckController(const Config& config, const CheckOptions& options, Report& report) {
  // The Client is made from the configuration as the agent makes it, with the check's own client
  // settings.
  Client client(config, options.client);
  auto ctx =
      toolkit::Context::WithTimeout(toolkit::Context::Background(), options.controller_timeout);
  auto answer = client.Reach(ctx);
  ctx->Cancel();
  // The URL is redacted before it goes into either line, as in the report's first line.
  std::string url = RedactUrl(config.controller_url);
  if (answer) {
    report.Ok(Format("controller %q answered: %s", url, *answer));
  } else {
    report.Error(Format("controller %q cannot be reached: %v", url, answer.error()));
  }
}

}  // namespace

bool CheckConfiguration(const std::string& config_path, const CheckOptions& options,
                        const CheckPrinter& print) {
  Report report(print);
  // The absolute path is worked out apart from loading, so a failed load can still name the file.
  // If that fails too, the path is shown as given.
  auto shown_path = toolkit::AbsPath(config_path);
  // With creation off, the check changes nothing on disk; a missing root is left for
  // CheckWorkspaceRoot to judge.
  auto config = LoadConfig(config_path, LoadOptions{.create_workspace_root = false});
  if (!config) {
    report.Error(Format("configuration %q: %v", shown_path.value_or(config_path), config.error()));
    return report.Close();
  }
  // Only a fingerprint of the registration token is printed, never the token itself.
  report.Ok(Format(
      "configuration %q: controller=%q agent-key=%q name=%q registration-token-fingerprint=%s",
      config->source_path, RedactUrl(config->controller_url), config->agent_key, config->name,
      TokenFingerprint(config->registration_token)));
  CheckWorkspaceRoot(*config, report);
  CheckLogFile(*config, report);
  CheckHome(report);
  // The temporary Executor lives until the end of this statement, long enough for CheckClis to use
  // it.
  CheckClis(*config, Executor(), options, report);
  CheckCodexPolicy(*config, report);
  CheckContainment(*config, report);
  CheckController(*config, options, report);
  return report.Close();
}

}  // namespace agent
