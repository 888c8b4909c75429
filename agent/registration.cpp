/*
 * Reports what registration needs about the build and machine, builds the base RegisterRequest,
 * and retries registration until the controller accepts the Runner. Each attempt adds the current
 * message under mu_ and a Codex version probed under a timeout. Success stores that version for
 * heartbeats and returns the heartbeat interval; failure logs and waits registration_retry.
 */
#include "agent/registration.h"

#include <sched.h>
#include <unistd.h>

#include <charconv>
#include <string>

#include "agent/runner.h"
#include "toolkit/format.h"
#include "toolkit/read_file.h"

namespace agent {

using toolkit::ContextPtr;
using toolkit::Error;

// Chosen at compile time from the target's predefined macros; any target not listed reports
// "unknown".
std::string_view BuildArchitecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#elif defined(__i386__)
  return "386";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

int LogicalCPUCount() {
  static const int count = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
      int n = CPU_COUNT(&set);
      if (n > 0) return n;
    }
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
  }();
  return count;
}

int64_t ResidentMemoryBytes() {
  auto statm = toolkit::ReadFile("/proc/self/statm", {4096, "longer than a statm line"});
  // A failed read gives 0, as does any parse failure below.
  if (!statm) return 0;
  // "size resident shared text lib data dt", in pages.
  std::string_view text = *statm;
  size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return 0;
  text.remove_prefix(blank + 1);
  int64_t pages = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pages);
  if (ec != std::errc()) return 0;
  // For example, "9000 2500 ..." skips 9000 and parses 2500 pages, which with 4096-byte pages is
  // 10240000 bytes.
  return pages * sysconf(_SC_PAGESIZE);
}

model::request::RegisterRequest Registration(const Config& config) {
  model::request::RegisterRequest request;
  request.agent_key = config.agent_key;
  request.hostname = config.hostname;
  request.operating_system = "linux";
  request.architecture = std::string(BuildArchitecture());
  request.cpu_info = toolkit::Format("%d logical CPUs", LogicalCPUCount());
  request.memory_total = 0;
  request.agent_version = std::string(kAgentVersion);
  return request;
}

std::pair<int64_t, std::optional<Error>> Runner::RegisterUntilReady(const ContextPtr& ctx) {
  status_.Registering();
  for (;;) {
    model::request::RegisterRequest request = Registration(config_);
    {
      toolkit::MutexLock lock(&mu_);
      request.current_message_id = current_message_;
    }
    {
      ContextPtr probe = toolkit::Context::WithTimeout(ctx, timings_.version_probe_timeout);
      request.codex_version = executor_->CodexVersion(probe);
      // Ends the probe context as soon as the version is read, rather than at its timeout.
      probe->Cancel();
    }
    auto result = client_->Register(ctx, request);
    if (result) {
      {
        toolkit::MutexLock lock(&version_mu_);
        // Stored only after success, so heartbeats report the version the controller accepted.
        codex_version_ = request.codex_version;
      }
      logger_.Printf("registered agent %s as %s", config_.name, result->agent_id.String());
      status_.Registered(result->agent_id);
      return {result->heartbeat_interval_seconds, std::nullopt};
    }
    logger_.Printf("registration failed for agent-key %q at %s using config %q: %v",
                   config_.agent_key, RedactedControllerURL(), config_.source_path, result.error());
    // A failure caused by ctx ending is not reported to status as a controller failure.
    if (!ctx->Done()) status_.ControllerFailed(result.error(), std::chrono::system_clock::now());
    // SleepContext returns false once ctx ends; the loop then stops with interval 0 and ctx's
    // error.
    if (!SleepContext(ctx, timings_.registration_retry)) return {0, *ctx->Err()};
  }
}

}  // namespace agent
