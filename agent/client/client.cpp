#include "agent/client/client.h"

#include <cmath>
#include <functional>
#include <string_view>

#include "agent/client/client_reply.h"
#include "agent/client/http_transport.h"
#include "agent/client/loopback.h"
#include "model/api_headers.h"
#include "model/api_paths.h"
#include "model/authentication_refusal.h"
#include "model/json_read.h"
#include "model/wire_json.h"
#include "toolkit/duration.h"
#include "toolkit/hex.h"
#include "toolkit/mutex.h"
#include "toolkit/text.h"
#include "toolkit/thread_annotations.h"

namespace agent {

namespace {

using model::json::Json;
using toolkit::Error;

std::string QueryEscape(std::string_view value) {
  std::string out;
  for (unsigned char c : value) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      toolkit::AppendHexByte(out, c, toolkit::HexCase::kUpper);
    }
  }
  return out;
}

toolkit::Error UnsupportedFloat(double value) {
  std::string shown = std::isnan(value) ? "NaN" : (value > 0 ? "+Inf" : "-Inf");
  return toolkit::Error("json: unsupported value: " + shown);
}

// Decodes reply data into a holder of record type T.
template <class T>
auto Into(T& holder) {
  return [&holder](const Json& data, std::string_view raw) {
    return model::wire::Decode(data, raw, holder);
  };
}

// The configured time-out has no upper bound; capped at a century so that the
// conversion to milliseconds cannot wrap round to a short or negative value.
long TimeoutMillis(int64_t seconds) {
  return static_cast<long>(toolkit::CapAtCentury(seconds) * 1000);
}

// A reply that was received but cannot be read: sending the call again may
// bring a readable one.
tl::unexpected<Error> Unreadable(const Error& err) {
  return toolkit::Fail(err.WithFlags(Error::kRetryable));
}

}  // namespace

toolkit::Error MakeApiError(std::string message, std::string code, int status_code) {
  unsigned flags = Error::kRefused;
  // A re-registration may cure an authentication failure, after which the
  // same call may pass: so it is retryable too.
  if (model::IsAuthenticationRefusal(message)) flags |= Error::kAuthentication | Error::kRetryable;
  if (status_code == 429 || status_code >= 500) flags |= Error::kRetryable;
  auto detail = std::make_shared<ApiError>();
  // The text that reaches logs and results is a bounded excerpt; Message
  // stays whole for the tests that read it (the authentication test).
  std::string text = toolkit::Excerpt(message);
  detail->message = std::move(message);
  detail->code = std::move(code);
  detail->status_code = status_code;
  return Error::WithDetail(std::move(text), std::move(detail), flags);
}

toolkit::Status DecodeReply(const HttpReply& reply, const ReplyDecoder& decode) {
  // Only the first JSON value counts; a value cut off by the limit does not
  // end and so fails here, as a decoding error.
  auto envelope = model::json::ParseFirst(reply.body);
  if (!envelope) return Unreadable(envelope.error());
  model::json::ObjectReader reader(*envelope, reply.body);
  std::string code, msg;
  reader.Field("code", code);
  reader.Field("msg", msg);
  const Json* data = reader.Raw("data");
  if (!reader.status()) return Unreadable(reader.status().error());

  if (reply.status < 200 || reply.status > 299 || code != "1") {
    std::string message(toolkit::TrimSpace(msg));
    if (message.empty()) message = reply.status_text;
    return toolkit::Fail(
        MakeApiError(std::move(message), std::move(code), static_cast<int>(reply.status)));
  }
  if (!decode || data == nullptr) return {};
  auto decoded = decode(*data, reader.RawText("data"));
  if (!decoded) return Unreadable(decoded.error());
  return {};
}

struct Client::Impl {
  Impl(const Config& config, const ClientOptions& options)
      : registration_token(config.registration_token),
        transport(HttpTransportOptions{
            .timeout_ms = TimeoutMillis(config.request_timeout_seconds),
            .ca_file = options.ca_file,
            .no_proxy = IsLoopbackUrl(config.controller_url),
        }) {
    std::string_view url = config.controller_url;
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    controller_url = std::string(url);
    base_url = controller_url + std::string(model::api::kPrefix);
  }

  using Decoder = ReplyDecoder;

  // One exchange: send, read the envelope through the size limit, judge it,
  // and decode its data with decode when given and the data holds a value.
  toolkit::Status Do(const toolkit::ContextPtr& ctx, std::string_view method, std::string_view path,
                     const std::string* body, std::vector<std::string> headers,
                     const Decoder& decode) {
    HttpRequest request{method, base_url + std::string(path), body, std::move(headers)};
    auto reply = transport.Do(ctx, request);
    if (!reply) return toolkit::Fail(reply.error());
    return DecodeReply(*reply, decode);
  }

  // A call under the agent token; refused locally while none is held.
  toolkit::Status DoAgent(const toolkit::ContextPtr& ctx, std::string_view method,
                          std::string_view path, const std::string* body, const Decoder& decode)
      EXCLUDES(mu) {
    std::string token;
    {
      toolkit::MutexLock lock(&mu);
      token = agent_token;
    }
    if (token.empty()) return toolkit::Fail(MakeApiError("agent is not registered", "", 0));
    std::string authorization(model::api::kAuthorizationHeader);
    authorization += ": ";
    authorization += model::api::kBearerPrefix;
    authorization += token;
    return Do(ctx, method, path, body, {std::move(authorization)}, decode);
  }

  std::string controller_url;
  std::string base_url;
  const std::string registration_token;
  HttpTransport transport;
  // Held only to copy or replace the token, never across an exchange.
  toolkit::Mutex mu;
  std::string agent_token GUARDED_BY(mu);
};

Client::Client(const Config& config, ClientOptions options)
    : impl_(std::make_unique<Impl>(config, options)) {}

Client::~Client() = default;

toolkit::Result<model::response::RegisterResult> Client::Register(
    const toolkit::ContextPtr& ctx, const model::request::RegisterRequest& request) {
  // Configuration loading refuses such a token already; a Client built
  // another way must not put one in a header either.
  if (auto usable = CheckTokenText("registration-token", impl_->registration_token); !usable) {
    return toolkit::Fail(usable.error());
  }
  std::string body = model::wire::Encode(request);
  model::response::RegisterResult result;
  std::string token_header(model::api::kRegistrationTokenHeader);
  token_header += ": " + impl_->registration_token;
  auto st = impl_->Do(ctx, "POST", model::api::kRegisterPath, &body, {std::move(token_header)},
                      Into(result));
  if (!st) return toolkit::Fail(st.error());
  // A token that cannot go in a header as it is fails this attempt; the token
  // held so far stays in use until a later attempt brings a usable one.
  if (auto usable = CheckTokenText("agent token from the controller", result.agent_token);
      !usable) {
    return toolkit::Fail(usable.error());
  }
  {
    toolkit::MutexLock lock(&impl_->mu);
    impl_->agent_token = result.agent_token;
  }
  return result;
}

toolkit::Result<std::optional<model::response::CommandDispatch>> Client::NextCommand(
    const toolkit::ContextPtr& ctx, int64_t wait_seconds) {
  std::optional<model::response::CommandDispatch> dispatch;
  auto decode = [&dispatch](const Json& data, std::string_view raw) {
    model::response::CommandDispatch d;
    auto st = model::wire::Decode(data, raw, d);
    if (st && data.is_object()) dispatch = std::move(d);
    return st;
  };
  std::string path = std::string(model::api::kNextCommandPath) + "?" +
                     std::string(model::api::kWaitSecondsParam) + "=" +
                     QueryEscape(std::to_string(wait_seconds));
  auto st = impl_->DoAgent(ctx, "GET", path, nullptr, decode);
  if (!st) return toolkit::Fail(st.error());
  return dispatch;
}

toolkit::Status Client::Acknowledge(const toolkit::ContextPtr& ctx, snowflake::ID command_id) {
  std::string body = model::wire::EncodeAcknowledge(command_id);
  return impl_->DoAgent(ctx, "POST", model::api::kAcknowledgePath, &body, nullptr);
}

toolkit::Result<std::string> Client::CommandStatus(const toolkit::ContextPtr& ctx,
                                                   snowflake::ID command_id) {
  model::response::CommandControlStatus status;
  std::string path = std::string(model::api::kCommandStatusPath) + "?" +
                     std::string(model::api::kCommandIdParam) + "=" +
                     QueryEscape(command_id.String());
  auto st = impl_->DoAgent(ctx, "GET", path, nullptr, Into(status));
  if (!st) return toolkit::Fail(st.error());
  return status.status;
}

toolkit::Status Client::UploadChunks(const toolkit::ContextPtr& ctx,
                                     const model::request::MessageChunkUploadRequest& request) {
  std::string body = model::wire::Encode(request);
  return impl_->DoAgent(ctx, "POST", model::api::kUploadChunksPath, &body, nullptr);
}

toolkit::Status Client::Complete(const toolkit::ContextPtr& ctx,
                                 const model::request::MessageResultRequest& request) {
  std::string body = model::wire::Encode(request);
  return impl_->DoAgent(ctx, "POST", model::api::kCompletePath, &body, nullptr);
}

toolkit::Status Client::Heartbeat(const toolkit::ContextPtr& ctx,
                                  const model::request::HeartbeatRequest& request) {
  if (!std::isfinite(request.cpu_usage)) return toolkit::Fail(UnsupportedFloat(request.cpu_usage));
  std::string body = model::wire::Encode(request);
  return impl_->DoAgent(ctx, "POST", model::api::kHeartbeatPath, &body, nullptr);
}

toolkit::Status Client::Disconnect(const toolkit::ContextPtr& ctx) {
  return impl_->DoAgent(ctx, "POST", model::api::kDisconnectPath, nullptr, nullptr);
}

toolkit::Result<std::string> Client::Reach(const toolkit::ContextPtr& ctx) {
  auto reply = impl_->transport.Do(ctx, HttpRequest{"GET", impl_->controller_url, nullptr, {}});
  if (!reply) return toolkit::Fail(reply.error());
  return reply->status_text;
}

}  // namespace agent
