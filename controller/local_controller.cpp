#include "controller/local_controller.h"

#include <httplib.h>
#include <sys/random.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "model/json_read.h"

namespace controller {

namespace {

using model::json::ObjectReader;

constexpr size_t kOversizeBody = 2 * 1024 * 1024 + 64 * 1024;

struct Route {
  Endpoint endpoint;
  const char* method;
  std::string_view path;
  std::string_view name;
};

constexpr Route kRoutes[] = {
    {Endpoint::kRegister, "POST", "/register", "register"},
    {Endpoint::kNextCommand, "GET", "/command/next", "next-command"},
    {Endpoint::kAcknowledge, "POST", "/command/acknowledge", "acknowledge"},
    {Endpoint::kCommandStatus, "GET", "/command/status", "command-status"},
    {Endpoint::kUploadChunks, "POST", "/message/chunks", "upload-chunks"},
    {Endpoint::kComplete, "POST", "/message/result", "complete"},
    {Endpoint::kHeartbeat, "POST", "/heartbeat", "heartbeat"},
    {Endpoint::kDisconnect, "POST", "/disconnect", "disconnect"},
};

const Route& RouteOf(Endpoint endpoint) {
  for (const auto& r : kRoutes) {
    if (r.endpoint == endpoint) return r;
  }
  return kRoutes[0];
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string Dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The value of name in a raw query string (no decoding needed for the
// decimal values this API carries beyond '+' and %XX).
std::optional<std::string> QueryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      std::string value;
      std::string_view raw = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
      for (size_t i = 0; i < raw.size(); i++) {
        if (raw[i] == '+') {
          value += ' ';
        } else if (raw[i] == '%' && i + 2 < raw.size()) {
          int byte = 0;
          auto res = std::from_chars(raw.data() + i + 1, raw.data() + i + 3, byte, 16);
          if (res.ec != std::errc() || res.ptr != raw.data() + i + 3) return std::nullopt;
          value += static_cast<char>(byte);
          i += 2;
        } else {
          value += raw[i];
        }
      }
      return value;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::optional<ID> ParseDecimalID(std::string_view text) {
  ID id;
  if (!id.UnmarshalJSON("\"" + std::string(text) + "\"")) return std::nullopt;
  return id;
}

}  // namespace

// One reply in the making: the envelope's parts, or a verbatim body.
struct LocalController::Reply {
  int status = 200;
  std::string code = "1";
  std::string msg = "ok";
  std::string data = "null";  // raw JSON text
  std::optional<std::string> raw_body;

  void Refuse(int http_status, std::string message) {
    status = http_status;
    code = std::to_string(http_status);
    msg = std::move(message);
    data = "null";
  }
  std::string Body() const {
    if (raw_body) return *raw_body;
    return R"({"code":)" + Dump(Json(code)) + R"(,"msg":)" + Dump(Json(msg)) + R"(,"data":)" +
           data + "}";
  }
};

std::string_view EndpointPath(Endpoint endpoint) { return RouteOf(endpoint).path; }
std::string_view EndpointName(Endpoint endpoint) { return RouteOf(endpoint).name; }

bool Fault::DelayOnly() const {
  return http_status == 0 && !code_json && !msg && !data_json && !raw_body && !oversize_body &&
         !process;
}

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) return value;
  }
  return std::nullopt;
}

std::string RandomToken() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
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
    std::string path = std::string(kAPIPrefix) + std::string(route.path);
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
    std::lock_guard lock(mu_);
    stopping_ = true;
    changed_.notify_all();
  }
  server_->stop();
  if (serve_thread_.joinable()) serve_thread_.join();
}

std::string LocalController::BaseURL() const {
  bool tls = !options_.tls_cert_file.empty() && !options_.tls_key_file.empty();
  return (tls ? "https://" : "http://") + options_.host + ":" + std::to_string(port_);
}

void LocalController::Changed() {
  version_++;
  changed_.notify_all();
}

ID LocalController::NextID() { return ID(next_id_++); }

bool LocalController::Sleep(std::chrono::milliseconds duration) {
  std::unique_lock lock(mu_);
  return !changed_.wait_for(lock, duration, [this] { return stopping_; });
}

std::optional<Fault> LocalController::TakeFault(Endpoint endpoint) {
  auto it = faults_.find(endpoint);
  if (it == faults_.end() || it->second.empty()) return std::nullopt;
  Fault fault = it->second.front();
  if (fault.times > 0 && --it->second.front().times == 0) it->second.erase(it->second.begin());
  return fault;
}

void LocalController::Route(Endpoint endpoint, const RecordedRequest& request, Reply& reply) {
  std::optional<Fault> fault;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    if (options_.max_recorded_requests > 0 && requests_.size() > options_.max_recorded_requests) {
      requests_.erase(requests_.begin());
    }
    fault = TakeFault(endpoint);
    Changed();
  }
  if (options_.on_request) options_.on_request(request);

  if (fault && fault->delay.count() > 0 && !Sleep(fault->delay)) {
    reply.Refuse(503, "controller is stopping");
    return;
  }
  if (!fault || fault->DelayOnly()) {
    Handle(endpoint, request, reply);
    return;
  }
  if (fault->process) Handle(endpoint, request, reply);
  reply.status = fault->http_status != 0 ? fault->http_status : 200;
  if (fault->oversize_body) {
    reply.raw_body =
        R"({"code":"1","msg":"","data":{"pad":")" + std::string(kOversizeBody, 'x') + R"("}})";
    return;
  }
  if (fault->raw_body) {
    reply.raw_body = *fault->raw_body;
    return;
  }
  std::string body = "{";
  auto add = [&body](std::string_view key, const std::string& raw) {
    if (body.size() > 1) body += ',';
    body += '"';
    body += key;
    body += "\":";
    body += raw;
  };
  std::string code = fault->code_json ? *fault->code_json : R"("1")";
  if (!code.empty()) add("code", code);
  add("msg", Dump(Json(fault->msg.value_or(""))));
  std::string data = fault->data_json ? *fault->data_json : (fault->process ? reply.data : "null");
  if (!data.empty()) add("data", data);
  body += '}';
  reply.raw_body = std::move(body);
}

bool LocalController::Authorized(const RecordedRequest& request, Reply& reply) {
  auto header = request.Header("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (!header || header->compare(0, kBearer.size(), kBearer) != 0 ||
      header->size() == kBearer.size()) {
    reply.Refuse(401, "missing agent token");
    return false;
  }
  std::lock_guard lock(mu_);
  if (valid_tokens_.count(header->substr(kBearer.size())) == 0) {
    reply.Refuse(401, "invalid agent token");
    return false;
  }
  return true;
}

void LocalController::Handle(Endpoint endpoint, const RecordedRequest& request, Reply& reply) {
  if (endpoint != Endpoint::kRegister && !Authorized(request, reply)) return;
  switch (endpoint) {
    case Endpoint::kRegister:
      return DoRegister(request, reply);
    case Endpoint::kNextCommand:
      return DoNextCommand(request, reply);
    case Endpoint::kAcknowledge:
      return DoAcknowledge(request, reply);
    case Endpoint::kCommandStatus:
      return DoCommandStatus(request, reply);
    case Endpoint::kUploadChunks:
      return DoUploadChunks(request, reply);
    case Endpoint::kComplete:
      return DoComplete(request, reply);
    case Endpoint::kHeartbeat:
      return DoHeartbeat(request, reply);
    case Endpoint::kDisconnect:
      return DoDisconnect(request, reply);
  }
}

void LocalController::DoRegister(const RecordedRequest& request, Reply& reply) {
  if (request.Header("X-Agent-Registration-Token") != registration_token_) {
    reply.Refuse(401, "invalid registration token");
    return;
  }
  if (!request.json || !request.json->is_object()) {
    reply.Refuse(400, "register: body is not a JSON object");
    return;
  }
  std::string agent_key, ignored_text;
  int64_t memory_total = 0;
  ID current;
  ObjectReader r(*request.json);
  r.Field("agentKey", agent_key);
  for (auto key :
       {"hostname", "operatingSystem", "architecture", "cpuInfo", "codexVersion", "agentVersion"}) {
    r.Field(key, ignored_text);
  }
  r.Field("memoryTotal", memory_total);
  r.Field("currentMessageId", current);
  if (!r.status()) {
    reply.Refuse(400, "register: " + r.status().error().message());
    return;
  }
  if (agent_key.empty()) {
    reply.Refuse(400, "register: agentKey is required");
    return;
  }
  std::lock_guard lock(mu_);
  auto [it, added] = agent_ids_.try_emplace(agent_key, ID());
  if (added) it->second = NextID();
  std::string token = "agt_" + RandomToken();
  valid_tokens_.insert(token);
  registrations_.push_back(*request.json);
  Json data;
  data["agentId"] = it->second.String();
  data["agentToken"] = token;
  data["status"] = "ONLINE";
  data["heartbeatIntervalSeconds"] = options_.heartbeat_interval_seconds;
  reply.data = Dump(data);
  Changed();
}

void LocalController::DoNextCommand(const RecordedRequest& request, Reply& reply) {
  auto text = QueryValue(request.query, "waitSeconds");
  int64_t wait = 0;
  if (text) {
    auto res = std::from_chars(text->data(), text->data() + text->size(), wait);
    if (res.ec != std::errc() || res.ptr != text->data() + text->size()) text.reset();
  }
  if (!text || wait < 1 || wait > 25) {
    reply.Refuse(400, "waitSeconds must be an integer from 1 to 25");
    return;
  }
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, std::chrono::seconds(wait),
                    [this] { return stopping_ || !queue_.empty(); });
  if (stopping_ || queue_.empty()) return;  // data null: nothing within the wait
  ID id = queue_.front();
  queue_.erase(queue_.begin());
  CommandInfo& info = commands_.at(id.value()).info;
  info.dispatched = true;
  if (info.control_status == "QUEUED") info.control_status = "DISPATCHED";
  const CommandSpec& s = info.spec;
  Json data;
  data["commandId"] = info.ids.command_id.String();
  data["conversationId"] = info.ids.conversation_id.String();
  data["userMessageId"] = info.ids.user_message_id.String();
  data["assistantMessageId"] = info.ids.assistant_message_id.String();
  data["type"] = s.type;
  data["cliType"] = s.cli_type;
  data["permissionMode"] = s.permission_mode;
  data["workingDirectory"] = s.working_directory;
  data["prompt"] = s.prompt;
  data["nextChunkSequence"] = s.next_chunk_sequence;
  reply.data = Dump(data);
  Changed();
}

void LocalController::DoAcknowledge(const RecordedRequest& request, Reply& reply) {
  if (!request.json || !request.json->is_object()) {
    reply.Refuse(400, "acknowledge: body is not a JSON object");
    return;
  }
  ID id;
  ObjectReader r(*request.json);
  r.Field("commandId", id);
  if (!r.status()) {
    reply.Refuse(400, "acknowledge: " + r.status().error().message());
    return;
  }
  std::lock_guard lock(mu_);
  auto it = commands_.find(id.value());
  if (it == commands_.end()) {
    reply.Refuse(404, "command not found");
    return;
  }
  CommandInfo& info = it->second.info;
  info.acknowledged = true;
  if (info.control_status == "QUEUED" || info.control_status == "DISPATCHED") {
    info.control_status = "RUNNING";
  }
  acknowledged_.push_back(id);
  Changed();
}

void LocalController::DoCommandStatus(const RecordedRequest& request, Reply& reply) {
  auto text = QueryValue(request.query, "commandId");
  std::optional<ID> id = text ? ParseDecimalID(*text) : std::nullopt;
  if (!id) {
    reply.Refuse(400, "commandId must be a decimal identifier");
    return;
  }
  std::lock_guard lock(mu_);
  auto it = commands_.find(id->value());
  if (it == commands_.end()) {
    reply.Refuse(404, "command not found");
    return;
  }
  Json data;
  data["status"] = it->second.info.control_status;
  reply.data = Dump(data);
}

void LocalController::DoUploadChunks(const RecordedRequest& request, Reply& reply) {
  if (!request.json || !request.json->is_object()) {
    reply.Refuse(400, "chunks: body is not a JSON object");
    return;
  }
  ID message;
  ObjectReader r(*request.json);
  r.Field("messageId", message);
  const Json* list = r.Raw("chunks");
  std::vector<Chunk> chunks;
  if (r.status() && list != nullptr && list->is_array()) {
    for (const auto& entry : *list) {
      Chunk chunk;
      ObjectReader e(entry);
      e.Field("sequence", chunk.sequence);
      e.Field("content", chunk.content);
      if (!e.status()) {
        reply.Refuse(400, "chunks: " + e.status().error().message());
        return;
      }
      chunks.push_back(std::move(chunk));
    }
  }
  if (!r.status()) {
    reply.Refuse(400, "chunks: " + r.status().error().message());
    return;
  }
  if (chunks.empty() || chunks.size() > 50) {
    reply.Refuse(400, "chunks: a batch holds 1 to 50 chunks");
    return;
  }
  for (size_t i = 0; i < chunks.size(); i++) {
    if (chunks[i].sequence < 1 || (i > 0 && chunks[i].sequence <= chunks[i - 1].sequence)) {
      reply.Refuse(400, "chunks: sequence numbers must be positive and ascending");
      return;
    }
  }
  std::vector<bool> duplicate(chunks.size());
  {
    std::lock_guard lock(mu_);
    auto it = messages_.find(message.value());
    if (it == messages_.end()) {
      reply.Refuse(404, "message not found");
      return;
    }
    for (size_t i = 0; i < chunks.size(); i++) {
      duplicate[i] = !it->second.chunks.emplace(chunks[i].sequence, chunks[i].content).second;
    }
    it->second.batches++;
    Changed();
  }
  if (options_.on_chunk) {
    for (size_t i = 0; i < chunks.size(); i++) {
      options_.on_chunk(ChunkEvent{message, chunks[i].sequence, &chunks[i].content, duplicate[i]});
    }
  }
}

void LocalController::DoComplete(const RecordedRequest& request, Reply& reply) {
  if (!request.json || !request.json->is_object()) {
    reply.Refuse(400, "result: body is not a JSON object");
    return;
  }
  ID message;
  bool success = false, paused = false, cancelled = false;
  std::string content, error_message;
  ObjectReader r(*request.json);
  r.Field("messageId", message);
  r.Field("success", success);
  r.Field("paused", paused);
  r.Field("cancelled", cancelled);
  r.Field("content", content);
  r.Field("errorMessage", error_message);
  if (!r.status()) {
    reply.Refuse(400, "result: " + r.status().error().message());
    return;
  }
  std::lock_guard lock(mu_);
  auto it = messages_.find(message.value());
  if (it == messages_.end()) {
    reply.Refuse(404, "message not found");
    return;
  }
  it->second.results.push_back(*request.json);
  for (auto& [id, command] : commands_) {
    CommandInfo& info = command.info;
    if (info.ids.assistant_message_id != message) continue;
    if (paused) {
      info.control_status = "PAUSED";
    } else if (cancelled) {
      info.control_status = "CANCELLED";
    } else if (info.control_status == "RUNNING" || info.control_status == "DISPATCHED") {
      info.control_status = success ? "COMPLETED" : "FAILED";
    }
  }
  Changed();
}

void LocalController::DoHeartbeat(const RecordedRequest& request, Reply& reply) {
  if (!request.json || !request.json->is_object()) {
    reply.Refuse(400, "heartbeat: body is not a JSON object");
    return;
  }
  double cpu = 0;
  int64_t memory = 0;
  std::string version;
  bool busy = false;
  ObjectReader r(*request.json);
  r.Field("cpuUsage", cpu);
  r.Field("memoryUsed", memory);
  r.Field("codexVersion", version);
  r.Field("busy", busy);
  if (!r.status()) {
    reply.Refuse(400, "heartbeat: " + r.status().error().message());
    return;
  }
  std::lock_guard lock(mu_);
  heartbeats_.push_back(*request.json);
  Changed();
}

void LocalController::DoDisconnect(const RecordedRequest&, Reply&) {
  std::lock_guard lock(mu_);
  disconnects_++;
  Changed();
}

QueuedCommand LocalController::QueueCommand(CommandSpec spec) {
  std::lock_guard lock(mu_);
  for (ID* id : {&spec.command_id, &spec.conversation_id, &spec.user_message_id,
                 &spec.assistant_message_id}) {
    if (id->value() == 0) *id = NextID();
  }
  CommandInfo info;
  info.ids = {spec.command_id, spec.conversation_id, spec.user_message_id,
              spec.assistant_message_id};
  info.spec = std::move(spec);
  info.control_status = "QUEUED";
  QueuedCommand ids = info.ids;
  commands_[ids.command_id.value()].info = std::move(info);
  messages_.try_emplace(ids.assistant_message_id.value());
  queue_.push_back(ids.command_id);
  Changed();
  return ids;
}

bool LocalController::SetControlStatus(ID command, std::string status) {
  std::lock_guard lock(mu_);
  auto it = commands_.find(command.value());
  if (it == commands_.end()) return false;
  it->second.info.control_status = std::move(status);
  Changed();
  return true;
}

std::optional<std::string> LocalController::ControlStatus(ID command) const {
  std::lock_guard lock(mu_);
  auto it = commands_.find(command.value());
  if (it == commands_.end()) return std::nullopt;
  return it->second.info.control_status;
}

std::vector<CommandInfo> LocalController::Commands() const {
  std::lock_guard lock(mu_);
  std::vector<CommandInfo> out;
  for (const auto& [id, command] : commands_) out.push_back(command.info);
  return out;
}

std::string LocalController::IssueAgentToken() {
  std::lock_guard lock(mu_);
  std::string token = "agt_" + RandomToken();
  valid_tokens_.insert(token);
  return token;
}

void LocalController::RevokeAgentTokens() {
  std::lock_guard lock(mu_);
  valid_tokens_.clear();
  Changed();
}

void LocalController::InjectFault(Endpoint endpoint, Fault fault) {
  if (fault.times == 0) return;
  std::lock_guard lock(mu_);
  faults_[endpoint].push_back(std::move(fault));
}

void LocalController::ClearFaults(Endpoint endpoint) {
  std::lock_guard lock(mu_);
  faults_.erase(endpoint);
}

void LocalController::ClearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

std::vector<RecordedRequest> LocalController::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> LocalController::Requests(Endpoint endpoint) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.endpoint == endpoint) out.push_back(r);
  }
  return out;
}

std::vector<Json> LocalController::Registrations() const {
  std::lock_guard lock(mu_);
  return registrations_;
}

std::vector<Json> LocalController::Heartbeats() const {
  std::lock_guard lock(mu_);
  return heartbeats_;
}

std::vector<ID> LocalController::Acknowledged() const {
  std::lock_guard lock(mu_);
  return acknowledged_;
}

std::vector<Chunk> LocalController::Chunks(ID message) const {
  std::lock_guard lock(mu_);
  std::vector<Chunk> out;
  auto it = messages_.find(message.value());
  if (it == messages_.end()) return out;
  for (const auto& [sequence, content] : it->second.chunks) out.push_back({sequence, content});
  return out;
}

std::string LocalController::MessageText(ID message) const {
  std::lock_guard lock(mu_);
  std::string out;
  auto it = messages_.find(message.value());
  if (it == messages_.end()) return out;
  for (const auto& [sequence, content] : it->second.chunks) out += content;
  return out;
}

int LocalController::ChunkBatches(ID message) const {
  std::lock_guard lock(mu_);
  auto it = messages_.find(message.value());
  return it == messages_.end() ? 0 : it->second.batches;
}

std::vector<Json> LocalController::Results(ID message) const {
  std::lock_guard lock(mu_);
  auto it = messages_.find(message.value());
  return it == messages_.end() ? std::vector<Json>{} : it->second.results;
}

int LocalController::Disconnects() const {
  std::lock_guard lock(mu_);
  return disconnects_;
}

bool LocalController::WaitFor(const std::function<bool()>& condition,
                              std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    uint64_t seen;
    {
      std::lock_guard lock(mu_);
      seen = version_;
    }
    if (condition()) return true;
    std::unique_lock lock(mu_);
    if (!changed_.wait_until(lock, deadline, [&] { return version_ != seen || stopping_; })) {
      lock.unlock();
      return condition();
    }
    if (stopping_) {
      lock.unlock();
      return condition();
    }
  }
}

}  // namespace controller
