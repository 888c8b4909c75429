// LocalController's life: binding, wiring every endpoint to a server worker
// that records the request and dispatches it, and stopping.
#include "controller/local_controller.h"

#include <httplib.h>
#include <sys/random.h>

#include <algorithm>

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
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  return toolkit::HexEncode(std::string_view(bytes, sizeof bytes));
}

toolkit::Result<std::unique_ptr<LocalController>> LocalController::Start(Options options) {
  std::unique_ptr<LocalController> c(new LocalController(std::move(options)));
  if (!c->server_->is_valid()) {
    return toolkit::Fail("local controller: cannot load the TLS certificate " +
                         c->options_.tls_cert_file + " or key " + c->options_.tls_key_file);
  }
  auto& svr = *c->server_;
  int workers = std::max(c->options_.worker_threads, 9);
  svr.new_task_queue = [workers] { return new httplib::ThreadPool(static_cast<size_t>(workers)); };
  svr.set_tcp_nodelay(true);
  svr.set_keep_alive_max_count(1'000'000);
  for (const auto& route : kRoutes) {
    std::string path = std::string(model::api::kPrefix) + std::string(route.path);
    LocalController* self = c.get();
    Endpoint endpoint = route.endpoint;
    auto handler = [self, endpoint](const httplib::Request& req, httplib::Response& res) {
      RecordedRequest rec;
      rec.method = req.method;
      rec.path = req.path;
      size_t q = req.target.find('?');
      if (q != std::string::npos) rec.query = req.target.substr(q + 1);
      for (const auto& [key, value] : req.headers) {
        // cpp-httplib adds the peer's and its own address as pseudo headers.
        if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" ||
            key == "LOCAL_PORT") {
          continue;
        }
        rec.headers.emplace_back(key, value);
      }
      rec.body = req.body;
      if (!rec.body.empty()) {
        if (auto parsed = model::json::Parse(rec.body)) rec.json = std::move(*parsed);
      }
      rec.time = std::chrono::system_clock::now();
      rec.endpoint = endpoint;
      rec.remote_port = req.remote_port;
      Reply reply;
      self->Route(endpoint, rec, reply);
      res.status = reply.status;
      res.set_content(reply.Body(), "application/json");
    };
    if (std::string_view(route.method) == "GET") {
      svr.Get(path, handler);
    } else {
      svr.Post(path, handler);
    }
  }
  int port = c->options_.port == 0
                 ? svr.bind_to_any_port(c->options_.host)
                 : (svr.bind_to_port(c->options_.host, c->options_.port) ? c->options_.port : -1);
  if (port <= 0) {
    return toolkit::Fail("local controller: cannot listen on " + c->options_.host + ":" +
                         std::to_string(c->options_.port));
  }
  c->port_ = port;
  c->serve_thread_ = std::thread([&svr] { svr.listen_after_bind(); });
  // stop() only acts on a running server: wait for the accept loop to start
  // so that destroying a fresh controller cannot miss it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!svr.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  return c;
}

LocalController::LocalController(Options options) : options_(std::move(options)) {
  if (!options_.tls_cert_file.empty() && !options_.tls_key_file.empty()) {
    server_ = std::make_unique<httplib::SSLServer>(options_.tls_cert_file.c_str(),
                                                   options_.tls_key_file.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  registration_token_ =
      options_.registration_token.empty() ? RandomToken() : options_.registration_token;
}

LocalController::~LocalController() {
  {
    toolkit::MutexLock lock(&mu_);
    stopping_ = true;
    changed_.SignalAll();
  }
  server_->stop();
  if (serve_thread_.joinable()) serve_thread_.join();
}

std::string LocalController::BaseURL() const {
  bool tls = !options_.tls_cert_file.empty() && !options_.tls_key_file.empty();
  return (tls ? "https://" : "http://") + options_.host + ":" + std::to_string(port_);
}

}  // namespace controller
