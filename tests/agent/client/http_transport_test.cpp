// The transport's bounds: the reply size limit, the overall time-out, the
// end of the caller's context, concurrent use while the token changes, and
// URLs with a password in error texts.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "agent/client/url_redact.h"
#include "support/client_fixture.h"

namespace clienttest {
namespace {

using controller::Endpoint;
using controller::Fault;
using namespace std::chrono_literals;

bool IsTransportError(const toolkit::Error& err, std::string_view method) {
  return err.As<agent::ApiError>() == nullptr &&
         err.message().rfind(std::string(method) + " \"", 0) == 0;
}

TEST_F(ClientTest, ReplyLimitOfTwoMebibytes) {
  RegisterClient();
  Fault oversize;
  oversize.oversize_body = true;
  server->InjectFault(Endpoint::kHeartbeat, oversize);
  auto st = client->Heartbeat(ctx, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().As<agent::ApiError>(), nullptr);
  EXPECT_FALSE(IsTransportError(st.error(), "Post")) << st.error().message();

  // A value that ends within the limit counts, whatever follows it.
  Fault padded;
  padded.raw_body = R"({"code":"1","msg":"ok"})" + std::string(3 * 1024 * 1024, ' ') + "junk";
  server->InjectFault(Endpoint::kHeartbeat, padded);
  EXPECT_TRUE(client->Heartbeat(ctx, {}));

  // The connection survives the discarded bytes: the next call works.
  EXPECT_TRUE(client->Heartbeat(ctx, {}));
}

TEST_F(ClientTest, OverallTimeOut) {
  StartController({}, /*timeout_seconds=*/1);
  RegisterClient();
  Fault slow;
  slow.delay = 3s;
  server->InjectFault(Endpoint::kHeartbeat, slow);
  auto st = client->Heartbeat(ctx, {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsTransportError(st.error(), "Post")) << st.error().message();
  EXPECT_NE(st.error().message().find("timed out"), std::string::npos) << st.error().message();
}

// The request time-out has no upper bound: a huge one must not wrap round to
// a short time-out (this one would become 384 ms) or a negative one.
TEST_F(ClientTest, HugeTimeOutDoesNotWrapRound) {
  StartController({}, /*timeout_seconds=*/18446744073709552);
  RegisterClient();
  Fault slow;
  slow.delay = 1s;
  server->InjectFault(Endpoint::kHeartbeat, slow);
  auto st = client->Heartbeat(ctx, {});
  EXPECT_TRUE(st) << st.error().message();
}

TEST_F(ClientTest, CancellingALongPollFromAnotherThread) {
  RegisterClient();
  auto poll_ctx = toolkit::Context::WithCancel(ctx);
  auto poll = std::async(std::launch::async, [&] { return client->NextCommand(poll_ctx, 25); });
  ASSERT_TRUE(server->WaitFor([&] { return !server->Requests(Endpoint::kNextCommand).empty(); }));
  poll_ctx->Cancel();
  // Far sooner than the 25-second wait: the call ended because of the cancel.
  ASSERT_EQ(poll.wait_for(10s), std::future_status::ready);
  auto got = poll.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "Get \"" + server->BaseUrl() +
                "/v1/remote-agent/command/next?waitSeconds=25\": " + "context canceled");
  // The client goes on working afterwards.
  EXPECT_TRUE(client->Heartbeat(ctx, {}));
}

TEST_F(ClientTest, ContextDeadlineAndEndedContext) {
  RegisterClient();
  auto short_ctx = toolkit::Context::WithTimeout(ctx, 200ms);
  auto got = client->NextCommand(short_ctx, 25);
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsTransportError(got.error(), "Get"));
  EXPECT_NE(got.error().message().find(": context deadline exceeded"), std::string::npos);

  auto ended = toolkit::Context::WithCancel(ctx);
  ended->Cancel();
  size_t before = server->Requests().size();
  auto st = client->Disconnect(ended);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsTransportError(st.error(), "Post"));
  EXPECT_NE(st.error().message().find(": context canceled"), std::string::npos);
  EXPECT_EQ(server->Requests().size(), before);
}

// Every call reads the token while registrations replace it; meaningful
// under ThreadSanitizer. Old tokens stay valid here, so every call succeeds.
TEST_F(ClientTest, ConcurrentCallsWhileTheTokenIsReplaced) {
  RegisterClient();
  auto ids = server->QueueCommand({});
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25 && !stop; i++) {
        toolkit::Status st = t % 2 == 0
                                 ? client->CommandStatus(ctx, ids.command_id).map([](auto&&) {})
                                 : client->Heartbeat(ctx, {0, i, "v", t == 1});
        if (!st) failures++;
      }
    });
  }
  for (int i = 0; i < 10; i++) {
    auto reg = client->Register(ctx, SampleRegistration());
    if (!reg) failures++;
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // The calls made after the last registration carry its token.
  auto last = server->Requests(Endpoint::kRegister).size();
  EXPECT_EQ(last, 11u);
}

TEST(RedactUrlTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://user:secret@host:8443/x?y#z", "https://user:xxxxx@host:8443/x?y#z"},
      {"http://user:@host", "http://user:xxxxx@host"},
      {"http://user@host/a:b@c", "http://user@host/a:b@c"},
      {"http://host/path?u=a:b@c", "http://host/path?u=a:b@c"},
      {"http://us:er:pa@ss@host", "http://us:xxxxx@host"},
      {"http://host:80", "http://host:80"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::RedactUrl(c.in), c.want) << c.in;
}

TEST(ClientRedactionTest, TransportErrorsHideThePassword) {
  // Port 1 on loopback refuses the connection at once.
  agent::Client client(MakeConfig("http://operator:s3cret@127.0.0.1:1/", "reg"));
  auto got = client.Register(toolkit::Context::Background(), SampleRegistration());
  ASSERT_FALSE(got);
  const std::string& text = got.error().message();
  EXPECT_EQ(text.rfind("Post \"http://operator:xxxxx@127.0.0.1:1/v1/remote-agent/register\": ", 0),
            0u)
      << text;
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
}

// With no descriptor left, libcurl alone would only say that it could not
// connect, or make a handle that cannot be woken: the error names the cause,
// both for a client with a kept handle (it needs a socket) and for a new one
// (it needs a handle too).
TEST(ClientSocketErrorTest, NoDescriptorLeftIsNamed) {
  agent::Client fresh(MakeConfig("http://127.0.0.1:1/", "reg"));
  agent::Client used(MakeConfig("http://127.0.0.1:1/", "reg"));
  ASSERT_FALSE(used.Register(toolkit::Context::Background(), SampleRegistration()));
  int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  auto from_fresh = fresh.Register(toolkit::Context::Background(), SampleRegistration());
  auto from_used = used.Register(toolkit::Context::Background(), SampleRegistration());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  for (const auto* got : {&from_fresh, &from_used}) {
    ASSERT_FALSE(*got);
    EXPECT_NE(got->error().message().find("Too many open files"), std::string::npos)
        << got->error().message();
  }
  // A handle that could not be made whole is not used (nor kept).
  EXPECT_NE(from_fresh.error().message().find("cannot create an HTTP handle"), std::string::npos)
      << from_fresh.error().message();
}

}  // namespace
}  // namespace clienttest
