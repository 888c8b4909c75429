// Client: the agent's only way to the controller's agent API. One exchange
// per call, no retries (they belong to the callers). Safe for concurrent use
// by every task of the agent; the agent token is guarded by a lock held only
// to copy or replace it.
//
// A failed call says what is known about it through the Error's flags:
// a transport failure or an unreadable reply is kRetryable; the controller's
// refusal is an ApiError, flagged as MakeApiError says. Other failures (a
// token that cannot go in a header, a value that cannot be encoded) carry no
// flags.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/service/config.h"
#include "model/request.h"
#include "model/response.h"
#include "toolkit/context.h"
#include "toolkit/error.h"
#include "toolkit/snowflake/id.h"

namespace agent {

// The controller's verdict on a call (or the local "agent is not registered").
// Recovered from an Error with err.As<ApiError>(); the Error's text is
// Message, cut to a bounded excerpt when the controller sent a long one.
struct ApiError : toolkit::ErrorDetail {
  std::string message;
  std::string code;
  int status_code = 0;
};

// An Error carrying an ApiError, with the flags callers decide by:
// kRefused always; kAuthentication and kRetryable when the message names the
// agent token or a missing registration (model/authentication_refusal.h);
// kRetryable for status 429 and 500 and above.
toolkit::Error MakeApiError(std::string message, std::string code, int status_code);

struct ClientOptions {
  // PEM file of extra trusted certificate authorities (tests only).
  std::string ca_file;
};

class Client {
 public:
  explicit Client(const Config& config, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  toolkit::Result<model::response::RegisterResult> Register(
      const toolkit::ContextPtr& ctx, const model::request::RegisterRequest& request);
  // Empty optional: no command within the wait.
  toolkit::Result<std::optional<model::response::CommandDispatch>> NextCommand(
      const toolkit::ContextPtr& ctx, int64_t wait_seconds);
  toolkit::Status Acknowledge(const toolkit::ContextPtr& ctx, snowflake::ID command_id);
  toolkit::Result<std::string> CommandStatus(const toolkit::ContextPtr& ctx,
                                             snowflake::ID command_id);
  toolkit::Status UploadChunks(const toolkit::ContextPtr& ctx,
                               const model::request::MessageChunkUploadRequest& request);
  toolkit::Status Complete(const toolkit::ContextPtr& ctx,
                           const model::request::MessageResultRequest& request);
  toolkit::Status Heartbeat(const toolkit::ContextPtr& ctx,
                            const model::request::HeartbeatRequest& request);
  toolkit::Status Disconnect(const toolkit::ContextPtr& ctx);

  // A plain GET of the configured controller address itself, without either
  // token: shows whether the controller can be reached with this client's
  // transport settings. Any HTTP answer counts; gives its status line
  // ("404 Not Found").
  toolkit::Result<std::string> Reach(const toolkit::ContextPtr& ctx);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace agent
