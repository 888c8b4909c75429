// What the controller holds and what arrived: queued commands, agent tokens,
// recorded requests and their accessors, and the waits on state changes.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "controller/local_controller.h"
#include "controller/local_controller_internal.h"
#include "model/api_limits.h"
#include "model/control_status.h"
#include "model/wire_json.h"

namespace controller {

namespace {

// Compares two header names without regard to case: the sizes must match first, and each byte goes
// through tolower as an unsigned char, because passing a negative char to tolower is undefined
// behaviour.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Builds the wire dispatch that an agent receives for a command. It takes the four ids from
// info.ids and the rest from the order. TryQueueCommand encodes this same value to measure a reply
// before it queues the command.
model::response::CommandDispatch Dispatch(const CommandInfo& info) {
  const CommandOrder& order = info.order;
  return {info.ids.command_id,
          info.ids.conversation_id,
          info.ids.user_message_id,
          info.ids.assistant_message_id,
          order.type,
          order.cli_type,
          order.permission_mode,
          order.working_directory,
          order.prompt,
          order.next_chunk_sequence};
}

// Returns the value of the first header whose name matches, ignoring case, so a lookup for
// "content-type" finds "Content-Type". If a name occurs twice, the later value is never seen.
// Returns nullopt when no header matches.
std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) return value;
  }
  return std::nullopt;
}

// Bumps version_ before waking the waiters. WaitFor compares version_ with the value it saw
// earlier, which lets it tell a real change from a wake-up with nothing new.
void LocalController::Changed() {
  version_++;
  changed_.SignalAll();
}

// Takes no lock itself, so it is for code that already holds mu_. NewID is the locking form. Each
// call yields the next value, one higher than the last.
ID LocalController::NextID() { return ID(next_id_++); }

ID LocalController::NewID() {
  toolkit::MutexLock lock(&mu_);
  return NextID();
}

// awaiting_ack_ maps a command to the deadline for its acknowledgement. Entries whose deadline has
// passed are removed, and those still pending give the earliest deadline, which is returned as
// next. The result is nullopt when nothing is left pending.
std::optional<std::chrono::steady_clock::time_point> LocalController::RequeueUnacknowledged() {
  auto now = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> next;
  std::vector<ID> expired;  // ascending IDs: the order they were queued in
  for (auto it = awaiting_ack_.begin(); it != awaiting_ack_.end();) {
    if (it->second > now) {
      if (!next || it->second < *next) next = it->second;
      ++it;
      continue;
    }
    // at throws if the command is no longer in commands_.
    Command& command = commands_.at(it->first);
    command.info.dispatched = false;
    command.dispatched_token.clear();
    // A command the operator paused or cancelled meanwhile stays where it is.
    if (command.info.control_status == model::kStatusDispatched) {
      // Example: with max_offers 3, a command that has been offered 3 times becomes failed instead
      // of queued. It is recorded in given_up_ for ReportGivenUp.
      if (command.info.dispatches >= options_.max_offers) {
        // No agent takes it (too large for one, say): offering it for ever
        // would only hide that.
        command.info.control_status = model::kStatusFailed;
        given_up_.emplace_back(command.info.ids.command_id, command.info.dispatches);
        Changed();
      } else {
        command.info.control_status = model::kStatusQueued;
        expired.push_back(command.info.ids.command_id);
      }
    }
    it = awaiting_ack_.erase(it);
  }
  if (!expired.empty()) {
    // Putting the expired commands at the front lets them go out before commands queued later, in
    // the order they were first queued.
    queue_.insert(queue_.begin(), expired.begin(), expired.end());
    Changed();
  }
  return next;
}

// The list is swapped out under the lock, and the callback runs after the lock is released. This
// way the callback can call back into the controller. The list is emptied even when no callback is
// set.
void LocalController::ReportGivenUp() {
  std::vector<std::pair<ID, int>> given_up;
  {
    toolkit::MutexLock lock(&mu_);
    given_up.swap(given_up_);
  }
  if (!options_.on_given_up) return;
  for (const auto& [command, offers] : given_up) options_.on_given_up(command, offers);
}

// Fills any zero id with a fresh one from NextID. It takes no lock and does not touch queue_. A
// command whose id is already present has its info replaced.
QueuedCommand LocalController::AddCommand(CommandOrder order) {
  for (ID* id : {&order.command_id, &order.conversation_id, &order.user_message_id,
                 &order.assistant_message_id}) {
    if (id->value() == 0) *id = NextID();
  }
  CommandInfo info;
  info.ids = {order.command_id, order.conversation_id, order.user_message_id,
              order.assistant_message_id};
  info.order = std::move(order);
  info.control_status = model::kStatusQueued;
  QueuedCommand ids = info.ids;
  commands_[ids.command_id.value()].info = std::move(info);
  return ids;
}

QueuedCommand LocalController::QueueCommand(CommandOrder order) {
  toolkit::MutexLock lock(&mu_);
  QueuedCommand ids = AddCommand(std::move(order));
  // Creates an empty message record for the answer's chunks. An existing record for the same id is
  // left as it is.
  messages_.try_emplace(ids.assistant_message_id.value());
  queue_.push_back(ids.command_id);
  Changed();
  return ids;
}

toolkit::Result<QueuedCommand> LocalController::TryQueueCommand(CommandOrder order) {
  toolkit::MutexLock lock(&mu_);
  QueuedCommand ids = AddCommand(std::move(order));
  auto entry = commands_.find(ids.command_id.value());
  Reply reply;
  // The encoded size is checked before the command reaches queue_. An oversized command is removed
  // again and is never dispatched.
  reply.data = model::wire::Encode(Dispatch(entry->second.info));
  size_t size = reply.Body().size();
  if (size > model::api::kMaxReplyBytes) {
    commands_.erase(entry);
    return toolkit::Fail("its dispatch would be " + std::to_string(size) +
                         " bytes, more than the " + std::to_string(model::api::kMaxReplyBytes) +
                         " bytes (2 MiB) an agent reads: shorten the prompt");
  }
  messages_.try_emplace(ids.assistant_message_id.value());
  queue_.push_back(ids.command_id);
  Changed();
  return ids;
}

// Accepts any status text. Returns false only when the id is unknown.
bool LocalController::SetControlStatus(ID command, std::string status) {
  toolkit::MutexLock lock(&mu_);
  auto it = commands_.find(command.value());
  if (it == commands_.end()) return false;
  it->second.info.control_status = std::move(status);
  Changed();
  return true;
}

std::optional<std::string> LocalController::ControlStatus(ID command) const {
  toolkit::MutexLock lock(&mu_);
  auto it = commands_.find(command.value());
  if (it == commands_.end()) return std::nullopt;
  return it->second.info.control_status;
}

std::vector<CommandInfo> LocalController::Commands() const {
  toolkit::MutexLock lock(&mu_);
  std::vector<CommandInfo> out;
  for (const auto& [id, command] : commands_) out.push_back(command.info);
  return out;
}

std::string LocalController::IssueAgentToken() {
  toolkit::MutexLock lock(&mu_);
  // Each issued token stays valid until RevokeAgentTokens clears them all.
  std::string token = "agt_" + RandomToken();
  valid_tokens_.insert(token);
  return token;
}

void LocalController::RevokeAgentTokens() {
  toolkit::MutexLock lock(&mu_);
  valid_tokens_.clear();
  Changed();
}

std::vector<RecordedRequest> LocalController::Requests() const {
  toolkit::MutexLock lock(&mu_);
  // Returns a copy made under the lock, so the caller holds a snapshot that later requests do not
  // change.
  return requests_;
}

std::vector<RecordedRequest> LocalController::Requests(Endpoint endpoint) const {
  toolkit::MutexLock lock(&mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.endpoint == endpoint) out.push_back(r);
  }
  return out;
}

std::vector<Json> LocalController::Registrations() const {
  toolkit::MutexLock lock(&mu_);
  return registrations_;
}

std::vector<Json> LocalController::Heartbeats() const {
  toolkit::MutexLock lock(&mu_);
  return heartbeats_;
}

std::vector<ID> LocalController::Acknowledged() const {
  toolkit::MutexLock lock(&mu_);
  return acknowledged_;
}

std::vector<Chunk> LocalController::Chunks(ID message) const {
  toolkit::MutexLock lock(&mu_);
  std::vector<Chunk> out;
  auto it = messages_.find(message.value());
  if (it == messages_.end()) return out;
  for (const auto& [sequence, content] : it->second.chunks) out.push_back({sequence, content});
  return out;
}

std::string LocalController::MessageText(ID message) const {
  toolkit::MutexLock lock(&mu_);
  std::string out;
  auto it = messages_.find(message.value());
  if (it == messages_.end()) return out;
  // The chunk contents are joined in the order the container holds them. An unknown message gives
  // an empty text.
  for (const auto& [sequence, content] : it->second.chunks) out += content;
  return out;
}

int LocalController::ChunkBatches(ID message) const {
  toolkit::MutexLock lock(&mu_);
  auto it = messages_.find(message.value());
  // Returns 0 for an unknown message, the same as for a known message that has no batches.
  return it == messages_.end() ? 0 : it->second.batches;
}

std::vector<Json> LocalController::Results(ID message) const {
  toolkit::MutexLock lock(&mu_);
  auto it = messages_.find(message.value());
  return it == messages_.end() ? std::vector<Json>{} : it->second.results;
}

int LocalController::Disconnects() const {
  toolkit::MutexLock lock(&mu_);
  return disconnects_;
}

bool LocalController::WaitFor(const std::function<bool()>& condition,
                              std::chrono::milliseconds timeout) const {
  // With a timeout of 0, the deadline is now. The condition is checked once, WaitUntil gives up at
  // once, and the condition is checked one last time.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    uint64_t seen;
    {
      toolkit::MutexLock lock(&mu_);
      // The version is read before the condition is checked. A change made between that check and
      // the wait then shows up as version_ != seen, and so it is not missed.
      seen = version_;
    }
    // The condition runs without mu_ held. The loop returns true as soon as it holds, and goes
    // round again after any change.
    if (condition()) return true;
    toolkit::MutexLock lock(&mu_);
    bool in_time = true;
    while (in_time && version_ == seen && !stopping_) in_time = changed_.WaitUntil(&mu_, deadline);
    // The condition may call the accessors, which take the lock.
    if (stopping_ || version_ == seen) {  // stopping, or the time is up
      lock.Unlock();
      return condition();
    }
  }
}

}  // namespace controller
