#include "controller/bounded_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <type_traits>
#include <utility>

#include "controller/connection_pool.h"

namespace controller {

namespace {

using Clock = std::chrono::steady_clock;

// Set by a handler, read by the connection loop on the same thread.
thread_local bool close_after_reply = false;

// How often a wait for the next request looks whether the server stops.
constexpr auto kStopCheck = std::chrono::milliseconds(100);

// The listening socket, which stop() closes: a connection ends its waits
// once it is gone.
using ListenSocket = std::atomic<socket_t>;

// Waits until fd is ready for events, at most until deadline; false when the
// time is up, the server stops or poll fails. A hang-up or error counts as
// ready: the read or write that follows reports it.
bool WaitFor(int fd, short events, Clock::time_point deadline, const ListenSocket& listening) {
  while (listening != INVALID_SOCKET) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, static_cast<int>(std::min(left, kStopCheck).count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
  return false;
}

void AddressOf(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  if ((peer ? getpeername(fd, sa, &len) : getsockname(fd, sa, &len)) != 0) return;
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    port = ntohs(in6->sin6_port);
  }
  ip = text;
}

// One connection's bytes, plain or through TLS, on a non-blocking socket:
// every wait is bounded by the request's read deadline or the write time.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(int fd, SSL* ssl, const ConnectionLimits& limits, const ListenSocket& listening)
      : fd_(fd), ssl_(ssl), limits_(limits), listening_(listening) {}

  // Waits for the first byte of the next request until the idle time is up
  // or the server stops.
  bool WaitForRequest() {
    return Pending() || WaitFor(fd_, POLLIN, Clock::now() + limits_.idle_timeout, listening_);
  }
  void StartRequest() { read_deadline_ = Clock::now() + limits_.request_read_timeout; }

  bool is_readable() const override {
    return Pending() || WaitFor(fd_, POLLIN, read_deadline_, listening_);
  }
  bool is_writable() const override {
    return WaitFor(fd_, POLLOUT, Clock::now() + limits_.write_timeout, listening_);
  }

  ssize_t read(char* ptr, size_t size) override {
    if (off_ == len_) {
      ssize_t n = Fill();
      if (n <= 0) return n;
    }
    size_t n = std::min(size, len_ - off_);
    std::memcpy(ptr, buf_ + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (size == 0) return 0;
    const auto deadline = Clock::now() + limits_.write_timeout;
    while (true) {
      if (ssl_ != nullptr) {
        int n = SSL_write(ssl_, ptr, static_cast<int>(std::min<size_t>(size, 1 << 30)));
        if (n > 0) return n;
        int err = SSL_get_error(ssl_, n);
        if (!WaitForSsl(err, deadline)) return -1;
      } else {
        ssize_t n = send(fd_, ptr, size, MSG_NOSIGNAL);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (!WaitFor(fd_, POLLOUT, deadline, listening_)) return -1;
      }
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    AddressOf(fd_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    AddressOf(fd_, false, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  bool Pending() const { return off_ < len_ || (ssl_ != nullptr && SSL_pending(ssl_) > 0); }

  // WANT_READ or WANT_WRITE: wait for that until deadline; anything else
  // is a failure.
  bool WaitForSsl(int err, Clock::time_point deadline) {
    if (err == SSL_ERROR_WANT_READ) return WaitFor(fd_, POLLIN, deadline, listening_);
    if (err == SSL_ERROR_WANT_WRITE) return WaitFor(fd_, POLLOUT, deadline, listening_);
    return false;
  }

  // Refills the buffer: the count read, 0 at the end, -1 on a failure or when
  // the request's time is up.
  ssize_t Fill() {
    off_ = len_ = 0;
    while (true) {
      if (ssl_ != nullptr) {
        int n = SSL_read(ssl_, buf_, sizeof buf_);
        if (n > 0) {
          len_ = static_cast<size_t>(n);
          return n;
        }
        int err = SSL_get_error(ssl_, n);
        if (err == SSL_ERROR_ZERO_RETURN) return 0;
        if (!WaitForSsl(err, read_deadline_)) return -1;
      } else {
        ssize_t n = recv(fd_, buf_, sizeof buf_, 0);
        if (n >= 0) {
          len_ = static_cast<size_t>(n);
          return n;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (!WaitFor(fd_, POLLIN, read_deadline_, listening_)) return -1;
      }
    }
  }

  const int fd_;
  SSL* const ssl_;
  const ConnectionLimits limits_;
  const ListenSocket& listening_;
  Clock::time_point read_deadline_ = Clock::now();
  char buf_[16 * 1024];
  size_t off_ = 0, len_ = 0;
};

// A TLS session on fd, its handshake bounded like a request's read; nullptr
// when it fails or takes too long.
SSL* Handshake(SSL_CTX* ctx, int fd, const ConnectionLimits& limits,
               const ListenSocket& listening) {
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) return nullptr;
  if (SSL_set_fd(ssl, fd) != 1) {
    SSL_free(ssl);
    return nullptr;
  }
  const auto deadline = Clock::now() + limits.request_read_timeout;
  while (true) {
    int n = SSL_accept(ssl);
    if (n == 1) return ssl;
    int err = SSL_get_error(ssl, n);
    bool ready = err == SSL_ERROR_WANT_READ    ? WaitFor(fd, POLLIN, deadline, listening)
                 : err == SSL_ERROR_WANT_WRITE ? WaitFor(fd, POLLOUT, deadline, listening)
                                               : false;
    if (!ready) {
      SSL_free(ssl);
      return nullptr;
    }
  }
}

constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 4 * 1024 * 1024;

// The library listens with a queue of 5: a burst of connections fills it,
// and the kernel then drops an agent's connection attempt until its retry a
// second later (3 s after that).
constexpr int kListenQueue = 1024;

class ListenQueue {
 public:
  virtual void Widen() = 0;

 protected:
  ~ListenQueue() = default;
};

// A cpp-httplib server (Base: Server or SSLServer) whose connections run the
// loop below instead of the library's own.
template <class Base>
class Bounded : public Base, public ListenQueue {
 public:
  void Widen() override { ::listen(this->svr_sock_, kListenQueue); }

  template <class... Args>
  explicit Bounded(const ConnectionLimits& limits, Args&&... args)
      : Base(std::forward<Args>(args)...), limits_(limits) {
    size_t max_connections = limits.max_connections;
    this->new_task_queue = [max_connections] { return new ConnectionPool(max_connections); };
    auto seconds = [](std::chrono::milliseconds d) {
      return std::max<time_t>(1, std::chrono::ceil<std::chrono::seconds>(d).count());
    };
    // Only the Keep-Alive header text reads this; the loop keeps the time.
    this->set_keep_alive_timeout(seconds(limits.idle_timeout));
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    int flags = fcntl(sock, F_GETFL);
    bool ok = flags >= 0 && fcntl(sock, F_SETFL, flags | O_NONBLOCK) == 0;
    SSL* ssl = nullptr;
    if constexpr (std::is_base_of_v<httplib::SSLServer, Base>) {
      if (ok) ssl = Handshake(this->ssl_context(), sock, limits_, this->svr_sock_);
      ok = ssl != nullptr;
    }
    bool unread_body = false;
    if (ok) {
      ConnectionStream stream(sock, ssl, limits_, this->svr_sock_);
      while (stream.WaitForRequest()) {
        stream.StartRequest();
        close_after_reply = false;
        bool closed = false;
        ok = this->process_request(stream, false, closed, nullptr);
        unread_body = close_after_reply;
        if (!ok || closed || close_after_reply) break;
      }
      close_after_reply = false;
    }
    if (ssl != nullptr) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    if (unread_body) Linger(sock);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  // Closing a socket with unread bytes makes the kernel reset the
  // connection, and a reset can destroy the reply before the client reads
  // it: say the end, then take and drop what the client still sends, for a
  // bounded time and amount (nothing is kept).
  void Linger(int sock) {
    ::shutdown(sock, SHUT_WR);
    const auto deadline = Clock::now() + kLingerTime;
    size_t dropped = 0;
    char buf[16 * 1024];
    while (dropped < kLingerBytes && WaitFor(sock, POLLIN, deadline, this->svr_sock_)) {
      ssize_t n = recv(sock, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
      if (n > 0) dropped += static_cast<size_t>(n);
    }
  }

  const ConnectionLimits limits_;
};

}  // namespace

std::unique_ptr<httplib::Server> NewBoundedServer(const ConnectionLimits& limits,
                                                  const std::string& cert_file,
                                                  const std::string& key_file) {
  if (!cert_file.empty() && !key_file.empty()) {
    return std::make_unique<Bounded<httplib::SSLServer>>(limits, cert_file.c_str(),
                                                         key_file.c_str());
  }
  return std::make_unique<Bounded<httplib::Server>>(limits);
}

int Bind(httplib::Server& server, const std::string& host, int port) {
  int bound =
      port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
  if (bound > 0) {
    if (auto* queue = dynamic_cast<ListenQueue*>(&server)) queue->Widen();
  }
  return bound;
}

void CloseConnectionAfterReply() { close_after_reply = true; }

}  // namespace controller
