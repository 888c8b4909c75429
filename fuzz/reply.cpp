// The controller's replies as the client judges them: the envelope, the
// verdict, and the data decoded into each response record. Whatever the body
// holds, nothing crashes or throws, and:
//   - a failure has a text, of bounded length (generous: a multiple of the
//     input, so that no reply can blow up an error text or a log line);
//   - a refusal (ApiError) carries the reply's status, and its text is its
//     Message, without surrounding white space;
//   - success needs a 2xx status;
//   - a record that decodes holds valid UTF-8 text only, and written back as
//     JSON it decodes to the same record;
//   - judging the same reply twice gives the same answer.
// Input: the first byte picks the record (its value modulo 4) and the HTTP
// status (the table below, by the byte divided by 4); the rest is the body.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "agent/client/client.h"
#include "agent/client/client_reply.h"
#include "fuzz/fuzz_support.h"
#include "model/json_read.h"
#include "model/response.h"
#include "model/wire_json.h"
#include "toolkit/text.h"

namespace {

using model::json::Json;
using model::response::CommandControlStatus;
using model::response::CommandDispatch;
using model::response::RegisterResult;

constexpr long kStatuses[16] = {200, 200, 201, 204, 299, 100, 300, 302,
                                400, 401, 404, 429, 500, 502, 503, 599};

void Key(std::string& out, std::string_view key) {
  out += out.size() > 1 ? "," : "";
  model::wire::AppendJsonString(out, key);
  out += ':';
}

std::string Encode(const RegisterResult& r) {
  std::string out = "{";
  Key(out, "agentId");
  out += r.agent_id.MarshalJson();
  Key(out, "agentToken");
  model::wire::AppendJsonString(out, r.agent_token);
  Key(out, "status");
  model::wire::AppendJsonString(out, r.status);
  Key(out, "heartbeatIntervalSeconds");
  out += std::to_string(r.heartbeat_interval_seconds) + "}";
  return out;
}

std::string Encode(const CommandDispatch& r) {
  std::string out = "{";
  for (auto [key, id] : {std::pair{"commandId", r.command_id},
                         {"conversationId", r.conversation_id},
                         {"userMessageId", r.user_message_id},
                         {"assistantMessageId", r.assistant_message_id}}) {
    Key(out, key);
    out += id.MarshalJson();
  }
  for (auto [key, text] : {std::pair{"type", &r.type},
                           {"cliType", &r.cli_type},
                           {"permissionMode", &r.permission_mode},
                           {"workingDirectory", &r.working_directory},
                           {"prompt", &r.prompt}}) {
    Key(out, key);
    model::wire::AppendJsonString(out, *text);
  }
  Key(out, "nextChunkSequence");
  out += std::to_string(r.next_chunk_sequence) + "}";
  return out;
}

std::string Encode(const CommandControlStatus& r) {
  std::string out = "{";
  Key(out, "status");
  model::wire::AppendJsonString(out, r.status);
  return out + "}";
}

bool Same(const RegisterResult& a, const RegisterResult& b) {
  return a.agent_id == b.agent_id && a.agent_token == b.agent_token && a.status == b.status &&
         a.heartbeat_interval_seconds == b.heartbeat_interval_seconds;
}
bool Same(const CommandDispatch& a, const CommandDispatch& b) {
  return a.command_id == b.command_id && a.conversation_id == b.conversation_id &&
         a.user_message_id == b.user_message_id &&
         a.assistant_message_id == b.assistant_message_id && a.type == b.type &&
         a.cli_type == b.cli_type && a.permission_mode == b.permission_mode &&
         a.working_directory == b.working_directory && a.prompt == b.prompt &&
         a.next_chunk_sequence == b.next_chunk_sequence;
}
bool Same(const CommandControlStatus& a, const CommandControlStatus& b) {
  return a.status == b.status;
}

bool TextValid(const RegisterResult& r) {
  return fuzz::IsValidUtf8(r.agent_token) && fuzz::IsValidUtf8(r.status);
}
bool TextValid(const CommandDispatch& r) {
  for (const std::string* s :
       {&r.type, &r.cli_type, &r.permission_mode, &r.working_directory, &r.prompt}) {
    if (!fuzz::IsValidUtf8(*s)) return false;
  }
  return true;
}
bool TextValid(const CommandControlStatus& r) { return fuzz::IsValidUtf8(r.status); }

// Judges the reply, decoding the data into a fresh record when it holds one,
// and checks the record's own invariants.
template <class Record>
toolkit::Status Judge(const agent::HttpReply& reply, std::optional<Record>& record) {
  record.reset();
  auto st = agent::DecodeReply(reply, [&record](const Json& data, std::string_view raw) {
    Record r;
    auto decoded = model::wire::Decode(data, raw, r);
    if (decoded) record = r;
    return decoded;
  });
  if (st && record) {
    FUZZ_CHECK(TextValid(*record), reply.body);
    std::string again = Encode(*record);
    auto parsed = model::json::Parse(again);
    FUZZ_CHECK(parsed.has_value(), again);
    Record back;
    FUZZ_CHECK(model::wire::Decode(*parsed, again, back).has_value(), again);
    FUZZ_CHECK(Same(*record, back), again);
  }
  return st;
}

template <class Record>
toolkit::Status JudgeTwice(const agent::HttpReply& reply) {
  std::optional<Record> first, second;
  auto a = Judge(reply, first);
  auto b = Judge(reply, second);
  FUZZ_CHECK(a.has_value() == b.has_value(), reply.body);
  FUZZ_CHECK(a || a.error().message() == b.error().message(), reply.body);
  FUZZ_CHECK(first.has_value() == second.has_value(), reply.body);
  return a;
}

toolkit::Status JudgeNoRecord(const agent::HttpReply& reply) {
  return agent::DecodeReply(reply, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  unsigned selector = data[0];
  agent::HttpReply reply;
  reply.status = kStatuses[(selector / 4) % 16];
  reply.status_text = std::to_string(reply.status);
  if (auto reason = agent::StandardStatusText(reply.status); !reason.empty()) {
    reply.status_text += " " + std::string(reason);
  }
  reply.body = std::string(fuzz::AsText(data + 1, size - 1));

  toolkit::Status st;
  switch (selector % 4) {
    case 0:
      st = JudgeNoRecord(reply);
      break;
    case 1:
      st = JudgeTwice<RegisterResult>(reply);
      break;
    case 2:
      st = JudgeTwice<CommandDispatch>(reply);
      break;
    default:
      st = JudgeTwice<CommandControlStatus>(reply);
  }

  if (st) {
    FUZZ_CHECK(reply.status >= 200 && reply.status <= 299, reply.body);
    return 0;
  }
  const std::string& text = st.error().message();
  FUZZ_CHECK(!text.empty(), reply.body);
  // No reply can make a log line longer than a few KiB.
  FUZZ_CHECK(text.size() <= 4096, text);
  if (const auto* api = st.error().As<agent::ApiError>()) {
    FUZZ_CHECK(api->status_code == reply.status, text);
    // The text is the message, shown as a bounded excerpt when long.
    FUZZ_CHECK(toolkit::Excerpt(api->message) == text, text);
    FUZZ_CHECK(toolkit::TrimSpace(api->message) == api->message, text);
  }
  return 0;
}
