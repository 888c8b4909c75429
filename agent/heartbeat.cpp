/*
 * Sends the controller a heartbeat on each tick until ctx ends, reporting resident memory, the
 * Codex version stored by the last successful registration, and whether a turn holds the slot.
 */
#include "agent/registration.h"
#include "agent/runner.h"
#include "agent/ticker.h"

namespace agent {

void Runner::HeartbeatLoop(const toolkit::ContextPtr& ctx,
                           std::chrono::steady_clock::duration interval) {
  Ticker ticker(interval);
  while (ticker.Wait(ctx)) {
    model::request::HeartbeatRequest request;
    request.cpu_usage = 0;
    request.memory_used = ResidentMemoryBytes();
    {
      toolkit::MutexLock lock(&version_mu_);
      request.codex_version = codex_version_;
    }
    request.busy = busy_.load();
    toolkit::Status status = client_->Heartbeat(ctx, request);
    // A failure is only logged; the next tick tries again.
    if (!status) logger_.Printf("heartbeat failed: %v", status.error());
  }
}

}  // namespace agent
