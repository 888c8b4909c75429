// The status text of a refusal comes from the reply's status line; a line
// without a reason phrase falls back to the standard phrase of the code.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/client_fixture.h"

namespace clienttest {
namespace {

// Answers one connection with a fixed reply, byte for byte.
class OneShotServer {
 public:
  explicit OneShotServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~OneShotServer() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve() {
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    std::string request;
    char buf[4096];
    // Read the whole request, body included (closing with unread bytes
    // would reset the connection before the client reads the reply).
    size_t want = std::string::npos;
    while (request.size() < want) {
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
      size_t end = request.find("\r\n\r\n");
      if (end != std::string::npos && want == std::string::npos) {
        size_t cl = request.find("Content-Length: ");
        size_t length = cl < end ? std::stoul(request.substr(cl + 16)) : 0;
        want = end + 4 + length;
      }
    }
    size_t off = 0;
    while (off < reply_.size()) {
      ssize_t n = ::write(conn, reply_.data() + off, reply_.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(conn);
  }

  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

std::string HttpReply(const std::string& status_line, const std::string& body) {
  return status_line +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

TEST(StatusLineTest, ReasonPhrase) {
  struct Case {
    std::string status_line, want;
  } cases[] = {
      {"HTTP/1.1 401 Token Gone Away", "401 Token Gone Away"},
      {"HTTP/1.1 401", "401 Unauthorized"},
      {"HTTP/1.1 503 ", "503 Service Unavailable"},
      {"HTTP/1.0 429 Too Many Requests", "429 Too Many Requests"},
      {"HTTP/1.1 599", "599"},
  };
  // Register needs no token, so it can talk to this bare server.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status_line);
    OneShotServer server(HttpReply(c.status_line, R"({"code":"E","msg":"  "})"));
    agent::Client client(MakeConfig(server.url(), "reg"));
    auto got = client.Register(toolkit::Context::Background(), SampleRegistration());
    ASSERT_FALSE(got);
    const auto* api = got.error().As<agent::ApiError>();
    ASSERT_NE(api, nullptr) << got.error().message();
    EXPECT_EQ(api->message, c.want);
    EXPECT_EQ(api->code, "E");
  }
}

}  // namespace
}  // namespace clienttest
