#include "agent/registration.h"
#include "agent/runner.h"
#include "agent/ticker.h"

namespace agent {

void Runner::heartbeatLoop(const toolkit::ContextPtr& ctx,
                           std::chrono::steady_clock::duration interval) {
  Ticker ticker(interval);
  while (ticker.Wait(ctx)) {
    model::request::HeartbeatRequest request;
    request.CPUUsage = 0;
    request.MemoryUsed = ResidentMemoryBytes();
    {
      std::lock_guard<std::mutex> lock(version_mu_);
      request.CodexVersion = codex_version_;
    }
    request.Busy = busy_.load();
    toolkit::Status status = client_->Heartbeat(ctx, request);
    if (!status) logger_.Printf("heartbeat failed: %v", status.error());
  }
}

}  // namespace agent
