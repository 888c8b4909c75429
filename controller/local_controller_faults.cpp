// The path of each arriving request: recorded, then handled normally,
// delayed, or answered with an injected fault in place of (or on top of) the
// normal reply.
#include <string>

#include "controller/local_controller.h"
#include "controller/local_controller_internal.h"

namespace controller {

namespace {

// Padding a little over 2 MiB, so that the envelope around it is longer than 2 MiB.
constexpr size_t kOversizeBody = 2 * 1024 * 1024 + 64 * 1024;

}  // namespace

bool Fault::DelayOnly() const {
  // Any field other than delay and times makes the fault replace the reply or, with process,
  // change it.
  return http_status == 0 && !code_json && !msg && !data_json && !raw_body && !oversize_body &&
         !process;
}

bool LocalController::Sleep(std::chrono::milliseconds duration) {
  const auto until = std::chrono::steady_clock::now() + duration;
  toolkit::MutexLock lock(&mu_);
  while (!stopping_) {
    // A signal from Changed that is not a stop just leads to another wait for the same deadline. A
    // stop makes the function give false, so Route answers 503 without handling the request.
    if (!changed_.WaitUntil(&mu_, until)) return !stopping_;
  }
  return false;
}

std::optional<Fault> LocalController::TakeFault(Endpoint endpoint) {
  auto it = faults_.find(endpoint);
  if (it == faults_.end() || it->second.empty()) return std::nullopt;
  Fault fault = it->second.front();
  // A negative count is never decremented, so the fault stays until cleared. Example: times 3
  // serves three calls and is then removed, and the next fault queued for the endpoint takes over.
  if (fault.times > 0 && --it->second.front().times == 0) it->second.erase(it->second.begin());
  return fault;
}

void LocalController::Route(Endpoint endpoint, const RecordedRequest& request, Reply& reply) {
  std::optional<Fault> fault;
  {
    toolkit::MutexLock lock(&mu_);
    // Recorded before any fault or token check, so refused and faulted calls also show up in
    // Requests(). Example: with a limit of 2, the third request pushes out the first.
    requests_.push_back(request);
    if (options_.max_recorded_requests > 0 && requests_.size() > options_.max_recorded_requests) {
      requests_.erase(requests_.begin());
    }
    fault = TakeFault(endpoint);
    Changed();
  }
  if (options_.on_request) options_.on_request(request);

  // The delay comes before everything else, including the normal handling when process is set.
  if (fault && fault->delay.count() > 0 && !Sleep(fault->delay)) {
    reply.Refuse(503, "controller is stopping");
    return;
  }
  if (!fault || fault->DelayOnly()) {
    Handle(endpoint, request, reply);
    return;
  }
  // Handling first puts the normal data in reply.data for the envelope below; a refusal from
  // Handle leaves that data null.
  if (fault->process) Handle(endpoint, request, reply);
  // Replaces whatever status Handle set, including a refusal's status; 0 means 200.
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

void LocalController::InjectFault(Endpoint endpoint, Fault fault) {
  // A fault with times 0 would affect no call, so it is dropped.
  if (fault.times == 0) return;
  toolkit::MutexLock lock(&mu_);
  faults_[endpoint].push_back(std::move(fault));
}

void LocalController::ClearFaults(Endpoint endpoint) {
  toolkit::MutexLock lock(&mu_);
  faults_.erase(endpoint);
}

void LocalController::ClearFaults() {
  toolkit::MutexLock lock(&mu_);
  faults_.clear();
}

}  // namespace controller
