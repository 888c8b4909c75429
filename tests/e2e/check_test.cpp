// Black-box tests of "remote-agent -check", run as the unprivileged user 65534
// against a local controller on loopback: what each check reports, the exit
// status, and that the check creates nothing, registers nothing and never
// sends or shows a token.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "controller/local_controller.h"
#include "support/process.h"
#include "support/test_certificate.h"
#include "toolkit/fd.h"

using namespace std::chrono_literals;
using test_support::Process;
using test_support::Scratch;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr char kToken[] = "check-registration-secret";

struct CheckRun {
  int status = -1;
  std::string out, err;
};

class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = scratch_.InstallAgent();
    std::filesystem::create_directory(scratch_.Path("bin"));
    cli_ = scratch_.Path("bin/fake-cli");
    std::filesystem::copy_file(std::string(TEST_FIXTURES_DIR) + "/runner/fake-cli.sh", cli_);
    chmod(cli_.c_str(), 0755);
    // Owned by root: 65534 can neither write in it nor create below it.
    std::filesystem::create_directory(scratch_.Path("locked"));
    chmod(scratch_.Path("locked").c_str(), 0755);
    StartController({});
  }

  void StartController(controller::Options options) {
    options.registration_token = kToken;
    auto started = controller::LocalController::Start(std::move(options));
    ASSERT_TRUE(started) << started.error().message();
    controller_ = std::move(*started);
  }

  // A configuration that passes every check; each entry of `changes`
  // replaces (or, with an empty value, removes) one key.
  std::string Config(const std::map<std::string, std::string>& changes = {}) {
    std::map<std::string, std::string> keys = {
        {"controller-url", controller_->BaseUrl()},
        {"registration-token", kToken},
        {"workspace-root", scratch_.Path("ws/new")},
        {"log-file", scratch_.Path("logs/agent.log")},
        {"codex-command", cli_},
        {"claude-command", cli_},
    };
    for (const auto& [key, value] : changes) keys[key] = value;
    std::string text;
    for (const auto& [key, value] : keys) {
      if (!value.empty()) text += key + ": \"" + value + "\"\n";
    }
    return text;
  }

  CheckRun Check(const std::string& config, bool as_nobody = true,
                 std::vector<std::string> env = {}) {
    scratch_.Write("check.yaml", config);
    Process::Options opts;
    opts.as_nobody = as_nobody;
    opts.cwd = scratch_.dir();
    opts.env = std::move(env);
    Process p({agent_, "-check", "-c", "check.yaml"}, opts);
    auto status = p.Wait(60s);
    EXPECT_TRUE(status.has_value()) << "the check did not end";
    return {status.value_or(-1), p.Stdout(), p.Stderr()};
  }

  Scratch scratch_;
  std::string agent_;
  std::string cli_;
  std::unique_ptr<controller::LocalController> controller_;
};

// Every line of the output is a verdict or the closing line.
void ExpectWellFormed(const CheckRun& run) {
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) {
    bool verdict = line.rfind("ok: ", 0) == 0 || line.rfind("warning: ", 0) == 0 ||
                   line.rfind("error: ", 0) == 0 || line.rfind("check passed: ", 0) == 0 ||
                   line.rfind("check failed: ", 0) == 0;
    EXPECT_TRUE(verdict) << line;
  }
  EXPECT_EQ(run.err, "");
  EXPECT_THAT(run.out, Not(HasSubstr(kToken)));
}

TEST_F(CheckTest, AGoodConfigurationPassesAndNothingIsCreatedOrRegistered) {
  CheckRun run = Check(Config());
  EXPECT_EQ(run.status, 0) << run.out;
  ExpectWellFormed(run);
  for (const char* needle : {
           "registration-token-fingerprint=",
           "ok: workspace-root",
           "would be created (0750)",
           "ok: log-file",
           "codex-command",
           "--version \"fake-codex 1.2.3\"",
           "ok: permission-mode AUTO_EDIT: codex execution policy agent-version=1.0.0",
           "sandbox=workspace-write network-access=true",
           "ok: permission-mode FULL_ACCESS: codex execution policy agent-version=1.0.0",
           "sandbox=danger-full-access",
           "answered: 404",
       }) {
    EXPECT_THAT(run.out, HasSubstr(needle));
  }
  // A warning at most: whether turns can run in cgroups here.
  EXPECT_THAT(run.out, HasSubstr("\ncheck passed: nothing found would stop the agent"));
  EXPECT_FALSE(std::filesystem::exists(scratch_.Path("ws")));
  EXPECT_FALSE(std::filesystem::exists(scratch_.Path("logs")));
  EXPECT_TRUE(controller_->Registrations().empty());
  EXPECT_TRUE(controller_->Requests().empty());  // nothing under the agent API
}

TEST_F(CheckTest, EachProblemIsReportedWithTheExitStatus) {
  std::filesystem::create_directories(scratch_.Path("ws-existing"));
  std::filesystem::permissions(scratch_.Path("ws-existing"), std::filesystem::perms(0777));
  // A local port that refuses connections: bound, never listening.
  int closed = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(closed, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(closed, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string refused = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  ASSERT_EQ(mkfifo(scratch_.Path("fifo.log").c_str(), 0666), 0);

  struct Case {
    std::string name;
    std::map<std::string, std::string> changes;
    int status;
    std::vector<std::string> needles;
  } cases[] = {
      {"existing writable workspace root",
       {{"workspace-root", scratch_.Path("ws-existing")}},
       0,
       {"ok: workspace-root", "is a writable directory"}},
      {"one CLI missing",
       {{"claude-command", "no-such-claude-cli"}},
       0,
       {"warning: claude-command \"no-such-claude-cli\"", "turns for claude will fail",
        "check passed: nothing found would stop the agent ("}},
      {"both CLIs missing",
       {{"codex-command", "no-such-codex-cli"}, {"claude-command", "/nowhere/claude"}},
       1,
       {"error: codex-command \"no-such-codex-cli\"", "error: claude-command \"/nowhere/claude\"",
        "check failed: 2 problems would stop the agent"}},
      {"workspace root not writable",
       {{"workspace-root", scratch_.Path("locked")}},
       1,
       {"error: workspace-root", "is not writable by uid 65534"}},
      {"workspace root cannot be created",
       {{"workspace-root", scratch_.Path("locked/ws")}},
       1,
       {"error: workspace-root", "is missing and cannot be created"}},
      {"log directory not writable",
       {{"log-file", scratch_.Path("locked/agent.log")}},
       1,
       {"error: log-file", "cannot be created"}},
      {"log directory cannot be created",
       {{"log-file", scratch_.Path("locked/logs/agent.log")}},
       1,
       {"error: log-file", "its directory cannot be created"}},
      {"log file a FIFO",
       {{"log-file", scratch_.Path("fifo.log")}},
       1,
       {"error: log-file \"" + scratch_.Path("fifo.log") +
        "\" is a FIFO, not a regular file or /dev/null"}},
      {"log file /dev/null",
       {{"log-file", "/dev/null"}},
       0,
       {"ok: log-file \"/dev/null\": the log goes to standard output only"}},
      {"controller refusing connections",
       {{"controller-url", refused}},
       1,
       {"error: controller \"" + refused + "\" cannot be reached", "check failed: 1 problem"}},
      {"configuration invalid",
       {{"registration-token", ""}},
       1,
       {"error: configuration", "registration-token is required", "check failed"}},
  };
  for (const Case& c : cases) {
    CheckRun run = Check(Config(c.changes));
    EXPECT_EQ(run.status, c.status) << c.name << "\n" << run.out;
    ExpectWellFormed(run);
    for (const auto& needle : c.needles) EXPECT_THAT(run.out, HasSubstr(needle)) << c.name;
    EXPECT_FALSE(std::filesystem::exists(scratch_.Path("ws/new"))) << c.name;
  }
  close(closed);
  EXPECT_TRUE(controller_->Registrations().empty());
}

// Running the check beside the live agent is normal: the log file's lock is
// looked up (never taken) and reported as a warning naming its holder.
TEST_F(CheckTest, ALogFileInUseIsAWarningNamingItsHolder) {
  std::string log = scratch_.Write("agent.log", "", 0666);
  toolkit::UniqueFd held(open(log.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(flock(held.get(), LOCK_EX | LOCK_NB), 0);
  CheckRun run = Check(Config({{"log-file", log}}));
  EXPECT_EQ(run.status, 0) << run.out;
  ExpectWellFormed(run);
  EXPECT_THAT(run.out,
              HasSubstr("warning: log-file \"" + log + "\" is in use by a running agent (pid " +
                        std::to_string(getpid()) + ")"));
  // Beside it, at most the warning on whether turns can run in cgroups here.
  EXPECT_THAT(run.out, HasSubstr("\ncheck passed: nothing found would stop the agent ("));
}

// Started by a service manager (as an ExecStartPre= might), the check hands
// the manager's socket to none of its probes.
TEST_F(CheckTest, TheProbesDoNotInheritTheNotifySocket) {
  const std::string seen = scratch_.Path("probes.txt");
  std::string probe = scratch_.Write("bin/probe",
                                     "#!/bin/sh\n"
                                     "echo \"${NOTIFY_SOCKET-unset} $1\" >> " +
                                         seen +
                                         "\n"
                                         "echo 'probe 1.0'\n",
                                     0755);
  CheckRun run = Check(Config({{"codex-command", probe}, {"claude-command", probe}}), true,
                       {"HOME=" + scratch_.dir(), "PATH=/usr/bin:/bin",
                        "NOTIFY_SOCKET=" + scratch_.Path("notify.sock")});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(scratch_.Read("probes.txt"), "unset --version\nunset --version\n");
}

// The plain GET carries neither token, and the URL's password is hidden in
// the output. A controller-url that ends on an API path makes the local
// controller record the GET; its refusal (401) still shows the controller is
// there.
TEST_F(CheckTest, NoTokenIsSentAndTheURLPasswordIsHidden) {
  std::string url = controller_->BaseUrl();
  url.insert(url.find("//") + 2, "operator:url-secret@");
  CheckRun run = Check(Config({{"controller-url", url + "/v1/remote-agent/command/next"}}));
  EXPECT_EQ(run.status, 0) << run.out;
  ExpectWellFormed(run);
  EXPECT_THAT(run.out, HasSubstr("operator:xxxxx@127.0.0.1"));
  EXPECT_THAT(run.out, HasSubstr("answered: 401"));
  EXPECT_THAT(run.out, Not(HasSubstr("url-secret")));
  auto requests = controller_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_FALSE(requests[0].Header("X-Agent-Registration-Token").has_value());
  auto authorization = requests[0].Header("Authorization").value_or("");
  EXPECT_THAT(authorization, Not(HasSubstr("Bearer")));
  EXPECT_TRUE(controller_->Registrations().empty());
}

// The check uses the agent's own transport settings: a certificate that the
// system's authorities do not vouch for fails here as it would at start.
TEST_F(CheckTest, AnUntrustedCertificateFails) {
  test_support::TestCertificate certificate;
  ASSERT_TRUE(certificate.ok()) << "openssl could not make a test certificate";
  controller::Options options;
  options.tls_cert_file = certificate.cert();
  options.tls_key_file = certificate.key();
  StartController(options);
  ASSERT_EQ(controller_->BaseUrl().rfind("https://", 0), 0u);
  CheckRun run = Check(Config());
  EXPECT_EQ(run.status, 1) << run.out;
  ExpectWellFormed(run);
  EXPECT_THAT(run.out, HasSubstr("error: controller \"https://127.0.0.1:"));
  EXPECT_THAT(run.out, HasSubstr("certificate"));
  EXPECT_TRUE(controller_->Registrations().empty());
}

TEST_F(CheckTest, RootIsRefusedAsAtStartUp) {
  CheckRun run = Check(Config(), /*as_nobody=*/false);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, HasSubstr("remote agent must not run as root"));
}

}  // namespace
