// Measures the controller client on loopback against the local controller:
// the round trip of a small bearer call through Client against the same
// request on a bare reused libcurl handle, the upload of a full batch of
// 50 x 32 KiB chunks, and the time from cancelling a context to the return
// of a blocked long poll. Prints figures; judges nothing.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>
#include <vector>

#include "agent/client/client.h"
#include "controller/local_controller.h"

namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double Max(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

int main() {
  constexpr int kCalls = 1000;
  auto started = controller::LocalController::Start();
  if (!started) {
    std::fprintf(stderr, "client_bench: %s\n", started.error().message().c_str());
    return 1;
  }
  auto& server = **started;
  agent::Config config;
  config.controller_url = server.BaseUrl();
  config.registration_token = server.registration_token();
  config.request_timeout_seconds = 30;
  agent::Client client(config);
  auto ctx = toolkit::Context::Background();
  model::request::RegisterRequest reg;
  reg.agent_key = "bench";
  if (!client.Register(ctx, reg)) {
    std::fprintf(stderr, "client_bench: registration failed\n");
    return 1;
  }
  auto ids = server.QueueCommand({});

  // 1. Small bearer call through the client.
  for (int i = 0; i < 50; i++) (void)client.CommandStatus(ctx, ids.command_id);
  size_t before = server.Requests(controller::Endpoint::kCommandStatus).size();
  std::vector<double> through_client;
  int failures = 0;
  for (int i = 0; i < kCalls; i++) {
    auto t0 = Clock::now();
    if (!client.CommandStatus(ctx, ids.command_id)) failures++;
    through_client.push_back(Micros(Clock::now() - t0).count());
  }
  auto recorded = server.Requests(controller::Endpoint::kCommandStatus);
  std::set<int> ports;
  for (size_t i = before; i < recorded.size(); i++) ports.insert(recorded[i].remote_port);

  // 2. The same request on a bare, reused libcurl handle.
  std::string token = server.IssueAgentToken();
  std::string url =
      server.BaseUrl() + "/v1/remote-agent/command/status?commandId=" + ids.command_id.String();
  CURL* easy = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
  for (int i = 0; i < 50; i++) curl_easy_perform(easy);
  std::vector<double> bare;
  for (int i = 0; i < kCalls; i++) {
    auto t0 = Clock::now();
    if (curl_easy_perform(easy) != CURLE_OK) failures++;
    bare.push_back(Micros(Clock::now() - t0).count());
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);

  // 3. A full upload batch: 50 chunks of 32 KiB.
  model::request::MessageChunkUploadRequest batch{ids.assistant_message_id, {}};
  for (int i = 1; i <= 50; i++) batch.chunks.push_back({i, std::string(32768, 'a' + i % 26)});
  std::vector<double> uploads;
  for (int i = 0; i < 20; i++) {
    auto t0 = Clock::now();
    if (!client.UploadChunks(ctx, batch)) failures++;
    uploads.push_back(Micros(Clock::now() - t0).count());
  }

  // 4. Cancelling a blocked long poll.
  std::vector<double> cancels;
  for (int i = 0; i < 20; i++) {
    auto poll_ctx = toolkit::Context::WithCancel(ctx);
    size_t polls = server.Requests(controller::Endpoint::kNextCommand).size();
    Clock::time_point returned;
    std::thread poller([&] {
      (void)client.NextCommand(poll_ctx, 25);
      returned = Clock::now();
    });
    server.WaitFor(
        [&] { return server.Requests(controller::Endpoint::kNextCommand).size() > polls; });
    // Let the request reach its blocking wait before cancelling.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto t0 = Clock::now();
    poll_ctx->Cancel();
    poller.join();
    cancels.push_back(Micros(returned - t0).count());
  }

  double client_median = Median(through_client);
  double bare_median = Median(bare);
  std::printf("small bearer call (GET command status), %d sequential calls:\n", kCalls);
  std::printf("  through Client:       median %8.1f us  max %8.1f us  connections %zu\n",
              client_median, Max(through_client), ports.size());
  std::printf("  bare reused handle:   median %8.1f us  max %8.1f us\n", bare_median, Max(bare));
  std::printf("  overhead ratio:       %.2f (target <= 1.5)\n",
              bare_median > 0 ? client_median / bare_median : 0);
  std::printf("upload of 50 x 32 KiB:  median %8.1f us  max %8.1f us\n", Median(uploads),
              Max(uploads));
  std::printf("long poll cancel:       median %8.1f us  max %8.1f us (target <= 5000 us)\n",
              Median(cancels), Max(cancels));
  if (failures > 0) std::printf("failed calls: %d\n", failures);
  return 0;
}
