// What a failed call says about itself: authentication, retryable and
// refused, as flags that callers decide by (a re-registration, another
// attempt with the same batch, the service status) instead of reading texts.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "support/client_fixture.h"
#include "toolkit/fd.h"

namespace clienttest {
namespace {

using controller::Endpoint;
using controller::Fault;
using toolkit::Error;

// The three flag bits the cases combine with |; each case expects an exact set.
constexpr unsigned kAuthentication = Error::kAuthentication;
constexpr unsigned kRetryable = Error::kRetryable;
constexpr unsigned kRefused = Error::kRefused;

// The controller's verdict alone decides: the message for authentication
// (any letter case, by Unicode simple case mapping: a Kelvin sign is a k, a
// dotless i an i), the status for a retry.
TEST(MakeApiErrorTest, FlagsFollowTheMessageAndTheStatus) {
  // For example, 401 with "401 Unauthorized" gets only kRefused because its message names neither
  // the agent token nor registration, while status 0 with "agent is not registered" still gets all
  // three; 429, 500 and 503 are retryable, 400 and 404 are not.
  struct Case {
    int status;
    std::string message;
    std::string code;
    unsigned flags;
  } cases[] = {
      {401, "invalid Agent TOKEN", "401", kRefused | kAuthentication | kRetryable},
      {401, "invalid agent to\u212Aen", "401", kRefused | kAuthentication | kRetryable},
      {401, "agent not reg\u0131stered", "401", kRefused | kAuthentication | kRetryable},
      {0, "agent is not registered", "", kRefused | kAuthentication | kRetryable},
      {200, "Agent Not Registered yet", "0", kRefused | kAuthentication | kRetryable},
      {401, "401 Unauthorized", "401", kRefused},
      {429, "slow down", "429", kRefused | kRetryable},
      {500, "oops", "500", kRefused | kRetryable},
      {503, "unavailable", "503", kRefused | kRetryable},
      {400, "bad batch", "400", kRefused},
      {404, "no such message", "404", kRefused},
      {200, "refused", "0", kRefused},
  };
  for (const auto& c : cases) {
    Error err = agent::MakeApiError(c.message, c.code, c.status);
    EXPECT_EQ(err.flags(), c.flags) << c.status << " " << c.message;
    // Wrapping with a prefix keeps the flags, so callers can still decide by them after an error
    // has passed up through other layers.
    EXPECT_EQ(Error::Wrap("poll: ", err).flags(), c.flags) << c.status << " " << c.message;
  }
}

// A loopback port that refuses connections: bound, never listening.
class RefusingPort {
 public:
  // Binding to loopback port 0 lets the kernel pick a free port, which getsockname reads back; as
  // listen is never called, connections to it are refused.
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  // Zero when the socket, bind or getsockname failed; the test asserts a nonzero port.
  int port() const { return port_; }

 private:
  // Holding the socket keeps the port bound, so no other listener can take it while the test runs.
  toolkit::UniqueFd fd_;
  int port_ = 0;
};

TEST_F(ClientTest, FailuresCarryWhatTheClientKnows) {
  RegisterClient();
  RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(refusing.port());
  agent::Client unreachable(MakeConfig(nowhere, "registration"));
  // A transport error whose text names the agent token is still no refusal.
  agent::Client named(MakeConfig(nowhere + "/agent token", "registration"));
  // Pointed at the live server but never registered, so the controller answers that the agent is
  // not registered.
  agent::Client unregistered(MakeConfig(server->BaseUrl(), server->registration_token()));

  // Register and NextCommand return a value as well as a status; this drops the value so every
  // case yields a plain Status.
  auto status_of = [](const auto& result) -> toolkit::Status {
    if (result) return {};
    return toolkit::Fail(result.error());
  };
  struct Case {
    const char* name;
    std::function<toolkit::Status()> call;
    unsigned flags;
  } cases[] = {
      {"connection refused",
       [&] { return status_of(unreachable.Register(ctx, SampleRegistration())); }, kRetryable},
      {"transport error naming the agent token",
       [&] { return status_of(named.Register(ctx, SampleRegistration())); }, kRetryable},
      {"ended context",
       [&] {
         // The context is cancelled before the call, so it fails with no reply at all, which
         // counts only as retryable.
         auto ended = toolkit::Context::WithCancel(ctx);
         ended->Cancel();
         return client->Heartbeat(ended, {});
       },
       kRetryable},
      {"reply that is no envelope",
       [&] {
         server->InjectFault(Endpoint::kHeartbeat,
                             BodyFault(502, "<html><body>Bad Gateway</body></html>"));
         return client->Heartbeat(ctx, {});
       },
       kRetryable},
      {"data that cannot be decoded",
       [&] {
         // The envelope itself is fine here; only its data cannot be decoded, which is still
         // retryable and not a refusal.
         server->InjectFault(Endpoint::kNextCommand, DataFault(R"({"commandId":5})"));
         return status_of(client->NextCommand(ctx, 1));
       },
       kRetryable},
      {"not registered yet", [&] { return unregistered.Heartbeat(ctx, {}); },
       kRefused | kAuthentication | kRetryable},
      {"refusal naming the agent token",
       [&] {
         server->InjectFault(Endpoint::kUploadChunks,
                             ReplyFault(401, R"("401")", "agent token expired"));
         return client->UploadChunks(ctx, {snowflake::ID(1), {{1, "x"}}});
       },
       kRefused | kAuthentication | kRetryable},
      {"401 without a message",
       [&] {
         // With an empty msg the message falls back to the status line, which names no agent
         // token, so only kRefused is set.
         server->InjectFault(Endpoint::kHeartbeat, ReplyFault(401, R"("401")", ""));
         return client->Heartbeat(ctx, {});
       },
       kRefused},
      {"503",
       [&] {
         server->InjectFault(Endpoint::kUploadChunks, ReplyFault(503, R"("503")", "busy"));
         return client->UploadChunks(ctx, {snowflake::ID(1), {{1, "x"}}});
       },
       kRefused | kRetryable},
      {"429",
       [&] {
         server->InjectFault(Endpoint::kHeartbeat, ReplyFault(429, R"("429")", "slow down"));
         return client->Heartbeat(ctx, {});
       },
       kRefused | kRetryable},
      {"unknown message",
       [&] {
         // No fault is injected: the server itself refuses chunks for a message it does not know,
         // a refusal that is neither retryable nor about authentication.
         return client->UploadChunks(ctx, {snowflake::ID(1), {{1, "x"}}});
       },
       kRefused},
      {"code 0 with 200",
       [&] {
         server->InjectFault(Endpoint::kHeartbeat, ReplyFault(200, R"("0")", "no"));
         return client->Heartbeat(ctx, {});
       },
       kRefused},
      {"the controller's own refusal of a revoked token",
       [&] {
         // The revocation outlasts ClearFaults, so this case stays last and no later case depends
         // on the token.
         server->RevokeAgentTokens();
         return client->Heartbeat(ctx, {});
       },
       kRefused | kAuthentication | kRetryable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    toolkit::Status st = c.call();
    // Cleared before the ASSERT below can end the test, so a failing case leaves no fault for the
    // ones after it.
    server->ClearFaults();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().flags(), c.flags) << st.error().message();
  }
}

}  // namespace
}  // namespace clienttest
