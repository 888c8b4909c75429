// LocalController's life: binding, wiring every endpoint to a server worker
// that records the request and dispatches it, and stopping.
#include "controller/local_controller.h"

#include <httplib.h>
#include <sys/random.h>

#include <algorithm>

#include "controller/bounded_server.h"
#include "controller/local_controller_internal.h"
#include "model/api_paths.h"
#include "model/json_read.h"
#include "toolkit/hex.h"

namespace controller {

namespace {

struct Route {
  Endpoint endpoint;
  const char* method;
  std::string_view path;
};

// The one table of endpoints: EndpointOf screens requests with it and Start registers handlers
// from it, so both match the same method and path pairs.
constexpr Route kRoutes[] = {
    {Endpoint::kRegister, "POST", model::api::kRegisterPath},
    {Endpoint::kNextCommand, "GET", model::api::kNextCommandPath},
    {Endpoint::kAcknowledge, "POST", model::api::kAcknowledgePath},
    {Endpoint::kCommandStatus, "GET", model::api::kCommandStatusPath},
    {Endpoint::kUploadChunks, "POST", model::api::kUploadChunksPath},
    {Endpoint::kComplete, "POST", model::api::kCompletePath},
    {Endpoint::kHeartbeat, "POST", model::api::kHeartbeatPath},
    {Endpoint::kDisconnect, "POST", model::api::kDisconnectPath},
};

}  // namespace

std::string RandomToken() {
  char bytes[16];
  size_t got = 0;
  // getrandom can return fewer bytes than asked or fail (for example when interrupted); the loop
  // retries until all 16 bytes are filled, and encoding gives 32 hex characters.
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  return toolkit::HexEncode(std::string_view(bytes, sizeof bytes));
}

namespace {

// What the controller keeps of a request: body and its parse only when asked
// (a request refused before its body is read has none).
RecordedRequest Record(const httplib::Request& req, Endpoint endpoint, bool with_body) {
  RecordedRequest rec;
  rec.method = req.method;
  rec.path = req.path;
  size_t q = req.target.find('?');
  // The query is everything after the first '?' of the raw target; without one the query stays
  // empty.
  if (q != std::string::npos) rec.query = req.target.substr(q + 1);
  for (const auto& [key, value] : req.headers) {
    // cpp-httplib adds the peer's and its own address as pseudo headers.
    if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" ||
        key == "LOCAL_PORT") {
      continue;
    }
    rec.headers.emplace_back(key, value);
  }
  if (with_body) {
    rec.body = req.body;
    if (!rec.body.empty()) {
      if (auto parsed = model::json::Parse(rec.body)) rec.json = std::move(*parsed);
    }
  }
  rec.time = std::chrono::system_clock::now();
  rec.endpoint = endpoint;
  // The peer's port is kept as a field even though the REMOTE_PORT pseudo header is dropped above.
  rec.remote_port = req.remote_port;
  return rec;
}

std::optional<Endpoint> EndpointOf(const httplib::Request& req) {
  for (const auto& route : kRoutes) {
    // Method and full path must match exactly: the route table does not list a trailing slash or a
    // different case.
    if (req.method == route.method &&
        req.path == std::string(model::api::kPrefix) + std::string(route.path)) {
      return route.endpoint;
    }
  }
  return std::nullopt;
}

}  // namespace

// Runs as httplib's pre-routing handler after the headers arrive and before the body is read.
// Returning true means the reply is already written and the body is never read; returning false
// lets httplib read the body and call the route's handler.
bool LocalController::Screen(const httplib::Request& req, httplib::Response& res) {
  // A body is expected when Content-Length is present and not "0", or when it is absent and
  // Transfer-Encoding is present.
  const bool has_body = req.has_header("Content-Length")
                            ? req.get_header_value("Content-Length") != "0"
                            : req.has_header("Transfer-Encoding");
  Reply reply;
  auto endpoint = EndpointOf(req);
  std::optional<RecordedRequest> headers_only;
  if (endpoint) headers_only = Record(req, *endpoint, false);
  if (!endpoint) {
    // An unknown path with a body pending is answered here instead, so that the connection can be
    // closed rather than the unread body being read as the next request.
    if (!has_body) return false;  // the library's own 404
    reply.Refuse(404, "no such endpoint");
  } else if (!TokenAccepted(*endpoint, *headers_only)) {
    // Refused without its body, which is never read: recorded, and
    // answered (or faulted) as before.
    Route(*endpoint, *headers_only, reply);
  } else if (req.has_header("Transfer-Encoding") ||
             (req.method == "POST" && !req.has_header("Content-Length"))) {
    // Only a declared length can be refused before reading; the agent
    // always sends one.
    reply.Refuse(411, "a request body needs a Content-Length");
  } else if (req.has_header("Content-Encoding") &&
             req.get_header_value("Content-Encoding") != "identity") {
    // The library would inflate it without a bound.
    reply.Refuse(415, "compressed request bodies are not accepted");
  } else if (uint64_t length = req.get_header_value<uint64_t>("Content-Length");
             length > options_.max_request_bytes) {
    reply.Refuse(413, "request body of " + std::to_string(length) + " bytes is larger than the " +
                          std::to_string(options_.max_request_bytes) + " bytes accepted");
  } else {
    return false;  // the body is read next, then handled
  }
  res.status = reply.status;
  res.set_content(reply.Body(), "application/json");
  // A reply written here leaves any body unread, so the client is told the connection closes and
  // the server closes it after the reply.
  if (has_body) {
    res.set_header("Connection", "close");
    CloseConnectionAfterReply();
  }
  return true;
}

toolkit::Result<std::unique_ptr<LocalController>> LocalController::Start(Options options) {
  std::unique_ptr<LocalController> c(new LocalController(std::move(options)));
  if (!c->server_->is_valid()) {
    return toolkit::Fail("local controller: cannot load the TLS certificate " +
                         c->options_.tls_cert_file + " or key " + c->options_.tls_key_file);
  }
  auto& svr = *c->server_;
  svr.set_tcp_nodelay(true);
  // A second bound on bodies that Screen lets through, enforced by httplib while it reads.
  svr.set_payload_max_length(c->options_.max_request_bytes);
  // A raw pointer is captured: the handlers run only while server_ serves, and the destructor
  // stops the server and joins its thread before the controller's members go.
  LocalController* self = c.get();
  svr.set_pre_routing_handler([self](const httplib::Request& req, httplib::Response& res) {
    return self->Screen(req, res) ? httplib::Server::HandlerResponse::Handled
                                  : httplib::Server::HandlerResponse::Unhandled;
  });
  for (const auto& route : kRoutes) {
    std::string path = std::string(model::api::kPrefix) + std::string(route.path);
    Endpoint endpoint = route.endpoint;
    auto handler = [self, endpoint](const httplib::Request& req, httplib::Response& res) {
      Reply reply;
      // Here the body has been read, so the request is recorded with its body and parsed JSON.
      self->Route(endpoint, Record(req, endpoint, true), reply);
      res.status = reply.status;
      res.set_content(reply.Body(), "application/json");
    };
    if (std::string_view(route.method) == "GET") {
      svr.Get(path, handler);
    } else {
      svr.Post(path, handler);
    }
  }
  int port = Bind(svr, c->options_.host, c->options_.port);
  // Bind gives -1 on failure; port 0 was asked for only as "any free port" and is never a result.
  if (port <= 0) {
    return toolkit::Fail("local controller: cannot listen on " + c->options_.host + ":" +
                         std::to_string(c->options_.port));
  }
  c->port_ = port;
  // svr is *server_, owned by the controller; the destructor joins this thread before server_ is
  // destroyed.
  c->serve_thread_ = std::thread([&svr] { svr.listen_after_bind(); });
  // stop() only acts on a running server: wait for the accept loop to start
  // so that destroying a fresh controller cannot miss it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Gives up waiting after 10 s and returns the controller anyway.
  while (!svr.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  return c;
}

LocalController::LocalController(Options options) : options_(std::move(options)) {
  server_ =
      NewBoundedServer(options_.connection_limits, options_.tls_cert_file, options_.tls_key_file);
  // Without a configured token, each controller makes its own random one.
  registration_token_ =
      options_.registration_token.empty() ? RandomToken() : options_.registration_token;
}

LocalController::~LocalController() {
  {
    // Set and signalled before the server is stopped, so any thread waiting on changed_ wakes and
    // sees stopping_ before the serve thread is joined.
    toolkit::MutexLock lock(&mu_);
    stopping_ = true;
    changed_.SignalAll();
  }
  server_->stop();
  if (serve_thread_.joinable()) serve_thread_.join();
}

std::string LocalController::BaseUrl() const {
  // TLS only when both files are set, the same rule NewBoundedServer uses for HTTPS.
  bool tls = !options_.tls_cert_file.empty() && !options_.tls_key_file.empty();
  return (tls ? "https://" : "http://") + options_.host + ":" + std::to_string(port_);
}

}  // namespace controller
