// A local controller on loopback and a Client pointed at it, for the client
// tests. The client is declared after the controller so that it is destroyed
// first and closes its kept-alive connections before the server stops.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agent/client/client.h"
#include "controller/local_controller.h"
#include "toolkit/context.h"

namespace clienttest {

inline agent::Config MakeConfig(const std::string& url, const std::string& registration_token,
                                int64_t timeout_seconds = 10) {
  agent::Config config;
  config.controller_url = url;
  config.registration_token = registration_token;
  config.request_timeout_seconds = timeout_seconds;
  return config;
}

inline model::request::RegisterRequest SampleRegistration() {
  model::request::RegisterRequest r;
  r.agent_key = "agent-1";
  r.hostname = "host-1";
  r.operating_system = "linux";
  r.architecture = "amd64";
  r.cpu_info = "2 logical CPUs";
  r.codex_version = "codex 0.1";
  r.agent_version = "1.0.0";
  return r;
}

// Replies the local controller can be told to give instead of its own, for
// the tables of faults: an envelope (raw JSON for its code; msg unset: ""),
// a whole body verbatim, or an envelope whose "data" is the given JSON.
inline controller::Fault ReplyFault(int status, std::optional<std::string> code_json,
                                    std::optional<std::string> msg = {}) {
  controller::Fault f;
  f.http_status = status;
  f.code_json = std::move(code_json);
  f.msg = std::move(msg);
  return f;
}

inline controller::Fault BodyFault(int status, std::string body) {
  controller::Fault f;
  f.http_status = status;
  f.raw_body = std::move(body);
  return f;
}

inline controller::Fault DataFault(std::string data_json) {
  controller::Fault f;
  f.data_json = std::move(data_json);
  return f;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { StartController({}); }

  void StartController(controller::Options options, int64_t timeout_seconds = 10,
                       agent::ClientOptions client_options = {}) {
    client.reset();
    auto started = controller::LocalController::Start(std::move(options));
    ASSERT_TRUE(started) << started.error().message();
    server = std::move(*started);
    client = std::make_unique<agent::Client>(
        MakeConfig(server->BaseUrl(), server->registration_token(), timeout_seconds),
        client_options);
  }

  void RegisterClient() {
    auto result = client->Register(ctx, SampleRegistration());
    ASSERT_TRUE(result) << result.error().message();
  }

  toolkit::ContextPtr ctx = toolkit::Context::Background();
  std::unique_ptr<controller::LocalController> server;
  std::unique_ptr<agent::Client> client;
};

}  // namespace clienttest
