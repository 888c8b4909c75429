// The agent API's handlers: authorization, validation of each request the
// way the real service refuses it, and the effect of an accepted call on the
// controller's state.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <string>
#include <vector>

#include "controller/local_controller.h"
#include "controller/local_controller_internal.h"
#include "model/agent_status.h"
#include "model/api_headers.h"
#include "model/api_paths.h"
#include "model/control_status.h"
#include "model/json_read.h"

namespace controller {

namespace {

using model::json::ObjectReader;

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

// The agent token of an authorized request.
std::string BearerToken(const RecordedRequest& request) {
  return request.Header(model::api::kAuthorizationHeader)
      .value_or("")
      .substr(model::api::kBearerPrefix.size());
}

std::optional<ID> ParseDecimalID(std::string_view text) {
  ID id;
  if (!id.UnmarshalJSON("\"" + std::string(text) + "\"")) return std::nullopt;
  return id;
}

}  // namespace

bool LocalController::Authorized(const RecordedRequest& request, Reply& reply) {
  auto header = request.Header(model::api::kAuthorizationHeader);
  constexpr std::string_view kBearer = model::api::kBearerPrefix;
  if (!header || header->compare(0, kBearer.size(), kBearer) != 0 ||
      header->size() == kBearer.size()) {
    reply.Refuse(401, "missing agent token");
    return false;
  }
  toolkit::MutexLock lock(&mu_);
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
  if (request.Header(model::api::kRegistrationTokenHeader) != registration_token_) {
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
  ObjectReader r(*request.json, request.body);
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
  toolkit::MutexLock lock(&mu_);
  auto [it, added] = agent_ids_.try_emplace(agent_key, ID());
  if (added) it->second = NextID();
  std::string token = "agt_" + RandomToken();
  valid_tokens_.insert(token);
  registrations_.push_back(*request.json);
  Json data;
  data["agentId"] = it->second.String();
  data["agentToken"] = token;
  data["status"] = model::kAgentOnline;
  data["heartbeatIntervalSeconds"] = options_.heartbeat_interval_seconds;
  reply.data = Dump(data);
  Changed();
}

void LocalController::DoNextCommand(const RecordedRequest& request, Reply& reply) {
  auto text = QueryValue(request.query, model::api::kWaitSecondsParam);
  int64_t wait = 0;
  if (text) {
    auto res = std::from_chars(text->data(), text->data() + text->size(), wait);
    if (res.ec != std::errc() || res.ptr != text->data() + text->size()) text.reset();
  }
  if (!text || wait < 1 || wait > 25) {
    reply.Refuse(400, "waitSeconds must be an integer from 1 to 25");
    return;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait);
  toolkit::MutexLock lock(&mu_);
  for (;;) {
    // A command given to a poll whose agent has gone comes back here in time.
    auto requeue = RequeueUnacknowledged();
    if (stopping_ || !queue_.empty() || std::chrono::steady_clock::now() >= deadline) break;
    changed_.WaitUntil(&mu_, requeue ? std::min(*requeue, deadline) : deadline);
  }
  if (stopping_ || queue_.empty()) return;  // data null: nothing within the wait
  ID id = queue_.front();
  queue_.erase(queue_.begin());
  Command& command = commands_.at(id.value());
  CommandInfo& info = command.info;
  info.dispatched = true;
  info.dispatches++;
  if (info.control_status == model::kStatusQueued) info.control_status = model::kStatusDispatched;
  if (!info.acknowledged) {
    command.dispatched_token = BearerToken(request);
    awaiting_ack_[id.value()] = std::chrono::steady_clock::now() + options_.ack_timeout;
  }
  const CommandOrder& s = info.order;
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
  ObjectReader r(*request.json, request.body);
  r.Field("commandId", id);
  if (!r.status()) {
    reply.Refuse(400, "acknowledge: " + r.status().error().message());
    return;
  }
  toolkit::MutexLock lock(&mu_);
  auto it = commands_.find(id.value());
  if (it == commands_.end()) {
    reply.Refuse(404, "command not found");
    return;
  }
  RequeueUnacknowledged();
  Command& command = it->second;
  CommandInfo& info = command.info;
  // Exactly one acknowledgement is accepted, from the agent whose poll holds
  // the command now. Refused are: a second one (the same agent's or another's
  // after a re-offer), one that comes too late (queued again, perhaps handed
  // to another poll already), and one from an agent never handed it. The
  // refused agent drops the command, so it runs once.
  if (info.acknowledged || !info.dispatched || command.dispatched_token != BearerToken(request)) {
    reply.Refuse(409, "command is not dispatched to this agent");
    return;
  }
  info.acknowledged = true;
  awaiting_ack_.erase(id.value());
  if (info.control_status == model::kStatusQueued ||
      info.control_status == model::kStatusDispatched) {
    info.control_status = model::kStatusRunning;
  }
  acknowledged_.push_back(id);
  Changed();
}

void LocalController::DoCommandStatus(const RecordedRequest& request, Reply& reply) {
  auto text = QueryValue(request.query, model::api::kCommandIdParam);
  std::optional<ID> id = text ? ParseDecimalID(*text) : std::nullopt;
  if (!id) {
    reply.Refuse(400, "commandId must be a decimal identifier");
    return;
  }
  toolkit::MutexLock lock(&mu_);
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
  ObjectReader r(*request.json, request.body);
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
    toolkit::MutexLock lock(&mu_);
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
  ObjectReader r(*request.json, request.body);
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
  {
    toolkit::MutexLock lock(&mu_);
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
        info.control_status = model::kStatusPaused;
      } else if (cancelled) {
        info.control_status = model::kStatusCancelled;
      } else if (info.control_status == model::kStatusRunning ||
                 info.control_status == model::kStatusDispatched) {
        info.control_status = success ? model::kStatusCompleted : model::kStatusFailed;
      }
    }
    Changed();
  }
  if (options_.on_result) options_.on_result(message, *request.json);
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
  ObjectReader r(*request.json, request.body);
  r.Field("cpuUsage", cpu);
  r.Field("memoryUsed", memory);
  r.Field("codexVersion", version);
  r.Field("busy", busy);
  if (!r.status()) {
    reply.Refuse(400, "heartbeat: " + r.status().error().message());
    return;
  }
  toolkit::MutexLock lock(&mu_);
  heartbeats_.push_back(*request.json);
  Changed();
}

void LocalController::DoDisconnect(const RecordedRequest&, Reply&) {
  toolkit::MutexLock lock(&mu_);
  disconnects_++;
  Changed();
}

}  // namespace controller
