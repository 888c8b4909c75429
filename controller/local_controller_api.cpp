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
#include "model/wire_json.h"

namespace controller {

namespace {

// The value of name in a raw query string (no decoding needed for the
// decimal values this API carries beyond '+' and %XX).
std::optional<std::string> QueryValue(std::string_view query, std::string_view name) {
  // Walks the raw query pair by pair and decodes the first pair whose name matches exactly; later
  // pairs with the same name are ignored. Example: "waitSeconds=5&x=1" gives "5" on the first
  // pass.
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      std::string value;
      // A bare name with no '=' gives an empty value rather than nullopt, which the callers then
      // refuse as not a number.
      std::string_view raw = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
      for (size_t i = 0; i < raw.size(); i++) {
        if (raw[i] == '+') {
          value += ' ';
        } else if (raw[i] == '%' && i + 2 < raw.size()) {
          int byte = 0;
          // Both characters must be read as hex digits, or the whole lookup gives nullopt; "%4G"
          // is refused rather than cut short.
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
    // No '&' left: the last pair has been examined.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// The agent token of an authorized request.
std::string BearerToken(const RecordedRequest& request) {
  // Strips the prefix without checking it; both callers run after Handle has passed the request
  // through Authorized, which has checked that the header starts with the prefix.
  return request.Header(model::api::kAuthorizationHeader)
      .value_or("")
      .substr(model::api::kBearerPrefix.size());
}

std::optional<ID> ParseDecimalID(std::string_view text) {
  ID id;
  // The digits are quoted so that the identifier's JSON reader parses them; whatever it refuses
  // becomes nullopt and a 400.
  if (!id.UnmarshalJson("\"" + std::string(text) + "\"")) return std::nullopt;
  return id;
}

}  // namespace

bool LocalController::TokenAccepted(Endpoint endpoint, const RecordedRequest& request) {
  // Registration is judged only by its registration-token header; every other endpoint needs a
  // valid bearer agent token.
  if (endpoint == Endpoint::kRegister) {
    return request.Header(model::api::kRegistrationTokenHeader) == registration_token_;
  }
  // Only the verdict matters here; the refusal Authorized builds is thrown away, and Handle builds
  // it again when the request reaches it.
  Reply ignored;
  return Authorized(request, ignored);
}

bool LocalController::Authorized(const RecordedRequest& request, Reply& reply) {
  auto header = request.Header(model::api::kAuthorizationHeader);
  constexpr std::string_view kBearer = model::api::kBearerPrefix;
  // No header, another scheme, or the prefix alone with no token all count as a missing token.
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
  // The token is checked again when the request is handled, so a token revoked after the request
  // was screened is still refused.
  if (endpoint != Endpoint::kRegister && !Authorized(request, reply)) return;
  switch (endpoint) {
    case Endpoint::kRegister:
      DoRegister(request, reply);
      break;
    case Endpoint::kNextCommand:
      DoNextCommand(request, reply);
      break;
    case Endpoint::kAcknowledge:
      DoAcknowledge(request, reply);
      break;
    case Endpoint::kCommandStatus:
      DoCommandStatus(request, reply);
      break;
    case Endpoint::kUploadChunks:
      DoUploadChunks(request, reply);
      break;
    case Endpoint::kComplete:
      DoComplete(request, reply);
      break;
    case Endpoint::kHeartbeat:
      DoHeartbeat(request, reply);
      break;
    case Endpoint::kDisconnect:
      DoDisconnect(request, reply);
      break;
  }
  // Polls and acknowledgements may have given commands up.
  ReportGivenUp();
}

void LocalController::DoRegister(const RecordedRequest& request, Reply& reply) {
  // Needed here because Handle skips Authorized for registration.
  if (request.Header(model::api::kRegistrationTokenHeader) != registration_token_) {
    reply.Refuse(401, "invalid registration token");
    return;
  }
  if (!request.json || !request.json->is_object()) {
    reply.Refuse(400, "register: body is not a JSON object");
    return;
  }
  model::request::RegisterRequest registration;
  if (auto st = model::wire::Decode(*request.json, request.body, registration); !st) {
    reply.Refuse(400, "register: " + st.error().message());
    return;
  }
  const std::string& agent_key = registration.agent_key;
  if (agent_key.empty()) {
    reply.Refuse(400, "register: agentKey is required");
    return;
  }
  toolkit::MutexLock lock(&mu_);
  // try_emplace keeps the first ID for an agentKey: a repeated registration gets the same agent ID
  // and a new token.
  auto [it, added] = agent_ids_.try_emplace(agent_key, ID());
  if (added) it->second = NextID();
  // A new token is added on each registration; tokens issued earlier stay in valid_tokens_ and
  // keep working.
  std::string token = "agt_" + RandomToken();
  valid_tokens_.insert(token);
  registrations_.push_back(*request.json);
  model::response::RegisterResult result;
  result.agent_id = it->second;
  result.agent_token = token;
  result.status = model::kAgentOnline;
  result.heartbeat_interval_seconds = options_.heartbeat_interval_seconds;
  reply.data = model::wire::Encode(result);
  Changed();
}

void LocalController::DoNextCommand(const RecordedRequest& request, Reply& reply) {
  auto text = QueryValue(request.query, model::api::kWaitSecondsParam);
  int64_t wait = 0;
  if (text) {
    auto res = std::from_chars(text->data(), text->data() + text->size(), wait);
    if (res.ec != std::errc() || res.ptr != text->data() + text->size()) text.reset();
  }
  // Example: "waitSeconds=30" or "0" gets a 400, and so does "+5", which QueryValue turns into "
  // 5". "7" sets a deadline 7 seconds from now.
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
  // On stopping or timeout the data stays null: the agent sees that no command came within the
  // wait.
  if (stopping_ || queue_.empty()) return;  // data null: nothing within the wait
  ID id = queue_.front();
  queue_.erase(queue_.begin());
  Command& command = commands_.at(id.value());
  CommandInfo& info = command.info;
  info.dispatched = true;
  info.dispatches++;
  // Only a queued command becomes dispatched; a status set through SetControlStatus is kept.
  if (info.control_status == model::kStatusQueued) info.control_status = model::kStatusDispatched;
  // An acknowledged command that is handed out again gets no timer and keeps the token of the
  // agent that acknowledged it, so any acknowledgement of this offer gets a 409.
  if (!info.acknowledged) {
    command.dispatched_token = BearerToken(request);
    awaiting_ack_[id.value()] = std::chrono::steady_clock::now() + options_.ack_timeout;
  }
  reply.data = model::wire::Encode(Dispatch(info));
  Changed();
}

void LocalController::DoAcknowledge(const RecordedRequest& request, Reply& reply) {
  if (!request.json || !request.json->is_object()) {
    reply.Refuse(400, "acknowledge: body is not a JSON object");
    return;
  }
  ID id;
  if (auto st = model::wire::DecodeAcknowledge(*request.json, request.body, id); !st) {
    reply.Refuse(400, "acknowledge: " + st.error().message());
    return;
  }
  toolkit::MutexLock lock(&mu_);
  // An unknown ID gets a 404 before any requeueing or token check.
  auto it = commands_.find(id.value());
  if (it == commands_.end()) {
    reply.Refuse(404, "command not found");
    return;
  }
  // Requeues first, so an acknowledgement that arrives after its deadline finds the command taken
  // back and gets a 409, even if no poll has noticed the expiry yet.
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
  // Only queued or dispatched moves to running; a status set by hand stays as it is.
  if (info.control_status == model::kStatusQueued ||
      info.control_status == model::kStatusDispatched) {
    info.control_status = model::kStatusRunning;
  }
  acknowledged_.push_back(id);
  Changed();
}

void LocalController::DoCommandStatus(const RecordedRequest& request, Reply& reply) {
  auto text = QueryValue(request.query, model::api::kCommandIdParam);
  // A missing commandId and an unparsable one both get the same 400.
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
  reply.data =
      model::wire::Encode(model::response::CommandControlStatus{it->second.info.control_status});
}

void LocalController::DoUploadChunks(const RecordedRequest& request, Reply& reply) {
  if (!request.json || !request.json->is_object()) {
    reply.Refuse(400, "chunks: body is not a JSON object");
    return;
  }
  model::request::MessageChunkUploadRequest upload;
  if (auto st = model::wire::Decode(*request.json, request.body, upload); !st) {
    reply.Refuse(400, "chunks: " + st.error().message());
    return;
  }
  const ID message = upload.message_id;
  const std::vector<model::request::MessageChunkEntry>& chunks = upload.chunks;
  // Example: an empty batch or one of 51 chunks is refused whole, and nothing is stored or
  // counted.
  if (chunks.empty() || chunks.size() > 50) {
    reply.Refuse(400, "chunks: a batch holds 1 to 50 chunks");
    return;
  }
  for (size_t i = 0; i < chunks.size(); i++) {
    // Sequence numbers must be strictly ascending: [1,3,2] fails at the third entry, [0] at the
    // first. The batch is refused before the lock is taken.
    if (chunks[i].sequence < 1 || (i > 0 && chunks[i].sequence <= chunks[i - 1].sequence)) {
      reply.Refuse(400, "chunks: sequence numbers must be positive and ascending");
      return;
    }
  }
  // Filled in under the lock and reported after it, so on_chunk runs without mu_ held.
  std::vector<bool> duplicate(chunks.size());
  {
    toolkit::MutexLock lock(&mu_);
    auto it = messages_.find(message.value());
    // An unknown assistant message gets a 404, and its batch is not counted.
    if (it == messages_.end()) {
      reply.Refuse(404, "message not found");
      return;
    }
    for (size_t i = 0; i < chunks.size(); i++) {
      // emplace keeps the content already stored for a sequence, so a re-sent chunk with other
      // text does not overwrite it. Example: [1,2] and then [2,3] stores 1, 2 and 3, with 2
      // flagged as a duplicate.
      duplicate[i] = !it->second.chunks.emplace(chunks[i].sequence, chunks[i].content).second;
    }
    // Counts every accepted call, including one made only of duplicates.
    it->second.batches++;
    Changed();
  }
  if (options_.on_chunk) {
    for (size_t i = 0; i < chunks.size(); i++) {
      // The content pointer points into this call's decoded upload and is valid only during the
      // callback.
      options_.on_chunk(ChunkEvent{message, chunks[i].sequence, &chunks[i].content, duplicate[i]});
    }
  }
}

void LocalController::DoComplete(const RecordedRequest& request, Reply& reply) {
  if (!request.json || !request.json->is_object()) {
    reply.Refuse(400, "result: body is not a JSON object");
    return;
  }
  model::request::MessageResultRequest result;
  if (auto st = model::wire::Decode(*request.json, request.body, result); !st) {
    reply.Refuse(400, "result: " + st.error().message());
    return;
  }
  const ID message = result.message_id;
  const bool success = result.success, paused = result.paused, cancelled = result.cancelled;
  {
    toolkit::MutexLock lock(&mu_);
    auto it = messages_.find(message.value());
    if (it == messages_.end()) {
      reply.Refuse(404, "message not found");
      return;
    }
    // Every accepted result is appended, so a repeated result is stored twice.
    it->second.results.push_back(*request.json);
    // Every command whose assistant message is this one is updated, not only the first one found.
    for (auto& [id, command] : commands_) {
      CommandInfo& info = command.info;
      if (info.ids.assistant_message_id != message) continue;
      // Paused takes precedence over cancelled, and cancelled over success. Otherwise only a
      // running or dispatched command becomes completed or failed, so a queued command, or one
      // that has already finished, keeps its status.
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
  // Called outside the lock, after the result is stored, so the callback can read it back through
  // Results().
  if (options_.on_result) options_.on_result(message, *request.json);
}

void LocalController::DoHeartbeat(const RecordedRequest& request, Reply& reply) {
  if (!request.json || !request.json->is_object()) {
    reply.Refuse(400, "heartbeat: body is not a JSON object");
    return;
  }
  model::request::HeartbeatRequest beat;
  if (auto st = model::wire::Decode(*request.json, request.body, beat); !st) {
    reply.Refuse(400, "heartbeat: " + st.error().message());
    return;
  }
  toolkit::MutexLock lock(&mu_);
  // Only a body that decodes as a heartbeat is kept.
  heartbeats_.push_back(*request.json);
  Changed();
}

// The call has no body checks, and the agent's tokens stay valid; each authorized call just adds
// one to the count.
void LocalController::DoDisconnect(const RecordedRequest&, Reply&) {
  toolkit::MutexLock lock(&mu_);
  disconnects_++;
  Changed();
}

}  // namespace controller
