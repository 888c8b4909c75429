// LocalController: an in-memory controller for the agent's API under
// "/v1/remote-agent", on loopback HTTP. It serves two masters: tests, which
// drive the agent or its client against it and inspect what arrived; and
// operators, who run it through cmd/local-controller to try an agent without
// the real service.
//
// What it does: checks the registration token and issues agent tokens;
// queues commands for the long poll (answering within the requested wait and
// at once when a command is queued); puts a dispatched command that is not
// acknowledged in time back at the head of the queue, and refuses (409) an
// acknowledgement that comes too late or from an agent other than the one
// it was dispatched to, so a poll whose agent has gone does not lose the
// command and the command never runs twice; gives a command up as FAILED
// once it has been offered max_offers times without an acknowledgement;
// keeps each command's control status;
// stores chunks per assistant message (a re-sent batch with the same
// sequence numbers adds nothing); records every request (method, path,
// query, headers, body, parsed JSON, time) and every registration,
// heartbeat, acknowledgement, result and disconnect. Faults can be injected
// per endpoint (status, envelope code or msg, malformed, empty or over-long
// body, delay; for the next N calls or until cleared), and the issued agent
// tokens can be revoked so that bearer calls fail with a message naming the
// agent token.
//
// Replies use the envelope {"code":"1","msg":"ok","data":...}; refusals carry
// the HTTP status, a code naming it and a message: 401 "invalid agent token"
// / "missing agent token" / "invalid registration token", 400 for a body or
// query that does not fit, 404 for an unknown command or message.
//
// Ownership: Start() gives the owner a running server; destroying it stops
// the server and joins its workers. Callbacks in Options run on server
// worker threads, outside the controller's lock (they may call accessors).
// Thread-safety: every public member may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "controller/connection_limits.h"
#include "model/cli_type.h"
#include "model/command_type.h"
#include "model/permission_mode.h"
#include "toolkit/error.h"
#include "toolkit/mutex.h"
#include "toolkit/snowflake/id.h"
#include "toolkit/thread_annotations.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace controller {

using Json = nlohmann::ordered_json;
using snowflake::ID;
using SystemTime = std::chrono::system_clock::time_point;

enum class Endpoint {
  kRegister,       // POST /register
  kNextCommand,    // GET  /command/next?waitSeconds=N
  kAcknowledge,    // POST /command/acknowledge
  kCommandStatus,  // GET  /command/status?commandId=ID
  kUploadChunks,   // POST /message/chunks
  kComplete,       // POST /message/result
  kHeartbeat,      // POST /heartbeat
  kDisconnect,     // POST /disconnect
};

// A fault for the replies of one endpoint. With only a delay set, the call
// is handled normally after the delay. Otherwise the reply is replaced as
// described below and the call has no effect (no token issued, no chunk
// stored...), unless `process` is set.
struct Fault {
  int times = 1;                       // calls affected; -1: all until cleared
  std::chrono::milliseconds delay{0};  // wait before answering
  int http_status = 0;                 // 0: 200
  // Raw JSON text for the envelope's "code" (e.g. R"("0")", "1", "null");
  // "" leaves the key out. Unset: "\"1\"".
  std::optional<std::string> code_json;
  std::optional<std::string> msg;  // unset: ""
  // Raw JSON text for "data"; "" leaves the key out. Unset: the call's
  // normal data when `process` is set, else null.
  std::optional<std::string> data_json;
  // The whole body verbatim ("" for an empty body, or any malformed text);
  // overrides code, msg and data.
  std::optional<std::string> raw_body;
  // A well-formed envelope of more than 2 MiB, so that its JSON value does
  // not end within the client's read limit. Overrides the fields above.
  bool oversize_body = false;
  bool process = false;  // also apply the call's normal effect

  bool DelayOnly() const;
};

struct RecordedRequest {
  std::string method;
  std::string path;                                          // "/v1/remote-agent/command/next"
  std::string query;                                         // raw text after '?', "" when none
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;
  std::optional<Json> json;  // the body parsed, when it is JSON
  SystemTime time;
  std::optional<Endpoint> endpoint;
  int remote_port = 0;  // the agent's side of the connection: equal ports, one connection

  // The first value of a header (any letter case), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
};

// What to queue. IDs left at 0 are made by the controller (large values, to
// catch identifiers squeezed through a double).
struct CommandOrder {
  std::string type{model::kConversationTurnCommand};
  std::string cli_type{model::kCodexCli};
  std::string permission_mode{model::PermissionModeText(model::PermissionMode::kAutoEdit)};
  std::string working_directory;
  std::string prompt;
  int64_t next_chunk_sequence = 0;
  ID command_id, conversation_id, user_message_id, assistant_message_id;
};

struct QueuedCommand {
  ID command_id, conversation_id, user_message_id, assistant_message_id;
};

struct CommandInfo {
  QueuedCommand ids;
  CommandOrder order;
  // One of model/control_status.h (queued, dispatched, running, completed,
  // failed), or as set.
  std::string control_status;
  bool dispatched = false;  // handed to a poll and not taken back since
  bool acknowledged = false;
  int dispatches = 0;  // how often a poll was handed the command
};

struct Chunk {
  int64_t sequence = 0;
  std::string content;
};

struct ChunkEvent {
  ID message;
  int64_t sequence = 0;
  const std::string* content = nullptr;
  bool duplicate = false;  // the sequence number was already stored
};

// The largest request an agent sends is a result (or a chunk batch) of at
// most 2 MiB of text, every byte of which may take six once escaped in JSON
// (a control character is written as \u00XX): the result's content (1 MiB)
// and its error text (up to 1 MiB from a Claude stream, or a working
// directory of up to the 2 MiB a dispatch holds quoted in a workspace
// failure), or 50 chunks of 32 KiB. That is 12 MiB and a few hundred bytes of
// keys; bodies up to 16 MiB are read, and only once the token has been
// checked.
inline constexpr size_t kMaxRequestBytes = 16 * 1024 * 1024;

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;                    // 0: any free port (see port())
  std::string registration_token;  // "": a random one is generated
  long heartbeat_interval_seconds = 30;
  // A dispatched command not acknowledged within this time is queued again:
  // over TCP a long poll's agent may be gone without the server knowing.
  std::chrono::milliseconds ack_timeout = std::chrono::seconds(10);
  // A command offered this often without being acknowledged is given up:
  // FAILED, and on_given_up is told. An agent busy with a turn does not take
  // another, so the default leaves about five minutes for the turn before.
  int max_offers = 30;
  // Idle, read and write times of each connection and how many are served
  // at once (see bounded_server.h).
  ConnectionLimits connection_limits;
  // The longest request body accepted (413 beyond); see kMaxRequestBytes.
  size_t max_request_bytes = kMaxRequestBytes;
  size_t max_recorded_requests = 0;  // 0: keep all; else the most recent ones
  // PEM certificate and key: serve HTTPS instead of HTTP when both are set.
  std::string tls_cert_file;
  std::string tls_key_file;
  std::function<void(const RecordedRequest&)> on_request;         // every request, on arrival
  std::function<void(const ChunkEvent&)> on_chunk;                // every chunk received
  std::function<void(ID message, const Json& result)> on_result;  // every accepted result
  std::function<void(ID command, int offers)> on_given_up;        // every command given up
};

class LocalController {
 public:
  // Binds and starts serving; fails when the address cannot be bound.
  static toolkit::Result<std::unique_ptr<LocalController>> Start(Options options = {});
  ~LocalController();
  LocalController(const LocalController&) = delete;
  LocalController& operator=(const LocalController&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (https with TLS): the controller-url to configure,
  // without the API prefix.
  std::string BaseUrl() const;
  const std::string& registration_token() const { return registration_token_; }

  // --- commands ---
  // Queues the order as given, whatever its size (tests reach the agent's own
  // limits with it).
  QueuedCommand QueueCommand(CommandOrder order);
  // Queues the order unless its dispatch, the reply to the poll, would be
  // longer than an agent reads (model::api::kMaxReplyBytes): the agent could
  // never take it. The operator's console queues this way.
  toolkit::Result<QueuedCommand> TryQueueCommand(CommandOrder order);
  // A fresh identifier, e.g. a conversation's, to name in an order.
  ID NewID();
  // What CommandStatus answers for the command; false when unknown.
  bool SetControlStatus(ID command, std::string status);
  std::optional<std::string> ControlStatus(ID command) const;
  std::vector<CommandInfo> Commands() const;

  // --- tokens ---
  // A fresh valid agent token, as a registration would issue.
  std::string IssueAgentToken();
  // Every agent token issued so far stops working: bearer calls get 401
  // "invalid agent token" until the agent registers again.
  void RevokeAgentTokens();

  // --- faults ---
  void InjectFault(Endpoint endpoint, Fault fault);
  void ClearFaults(Endpoint endpoint);
  void ClearFaults();

  // --- what arrived ---
  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(Endpoint endpoint) const;
  std::vector<Json> Registrations() const;      // accepted RegisterRequest bodies
  std::vector<Json> Heartbeats() const;         // accepted HeartbeatRequest bodies
  std::vector<ID> Acknowledged() const;         // in arrival order
  std::vector<Chunk> Chunks(ID message) const;  // by sequence, each sequence once
  std::string MessageText(ID message) const;    // the chunks' contents joined
  int ChunkBatches(ID message) const;           // accepted upload calls, repeats included
  std::vector<Json> Results(ID message) const;  // accepted MessageResultRequest bodies
  int Disconnects() const;

  // Blocks until condition() holds or the timeout passes; gives the final
  // value of condition(). The condition is re-tested after every request
  // and state change, never by sleeping; it may call the accessors above.
  bool WaitFor(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Reply;
  struct Message {
    std::map<int64_t, std::string> chunks;
    int batches = 0;
    std::vector<Json> results;
  };
  struct Command {
    CommandInfo info;
    std::string dispatched_token;  // the agent token of the poll it went to
  };

  explicit LocalController(Options options);
  void Route(Endpoint endpoint, const RecordedRequest& request, Reply& reply);
  // Runs once a request's headers are in, before its body is read: answers
  // (true) a request whose body the controller will not read (no or a wrong
  // token, too large, without a length, compressed), so that no body is
  // read or kept for a caller without a token.
  bool Screen(const httplib::Request& req, httplib::Response& res);
  // Whether the request's token is the one its endpoint needs.
  bool TokenAccepted(Endpoint endpoint, const RecordedRequest& request) EXCLUDES(mu_);
  bool Authorized(const RecordedRequest& request, Reply& reply) EXCLUDES(mu_);
  void Handle(Endpoint endpoint, const RecordedRequest& request, Reply& reply);
  // Takes the next fault for endpoint, if any.
  std::optional<Fault> TakeFault(Endpoint endpoint) REQUIRES(mu_);
  // Waits until the time passes or the controller stops; false when stopping.
  bool Sleep(std::chrono::milliseconds duration) EXCLUDES(mu_);
  ID NextID() REQUIRES(mu_);
  void Changed() REQUIRES(mu_);  // wakes long polls and WaitFor
  // Queues again every dispatched command whose time to be acknowledged has
  // passed, or gives it up after max_offers offers (noted in given_up_);
  // gives the next such time still to come.
  std::optional<std::chrono::steady_clock::time_point> RequeueUnacknowledged() REQUIRES(mu_);
  // Tells on_given_up about the commands given up so far; call without the
  // lock.
  void ReportGivenUp() EXCLUDES(mu_);
  // Gives the order its missing IDs and makes its entry, not yet queued.
  QueuedCommand AddCommand(CommandOrder order) REQUIRES(mu_);

  void DoRegister(const RecordedRequest& request, Reply& reply);
  void DoNextCommand(const RecordedRequest& request, Reply& reply);
  void DoAcknowledge(const RecordedRequest& request, Reply& reply);
  void DoCommandStatus(const RecordedRequest& request, Reply& reply);
  void DoUploadChunks(const RecordedRequest& request, Reply& reply);
  void DoComplete(const RecordedRequest& request, Reply& reply);
  void DoHeartbeat(const RecordedRequest& request, Reply& reply);
  void DoDisconnect(const RecordedRequest& request, Reply& reply);

  const Options options_;
  std::string registration_token_;
  int port_ = 0;
  std::unique_ptr<httplib::Server> server_;
  std::thread serve_thread_;

  mutable toolkit::Mutex mu_;
  // Signalled on every change of state (version_) and when stopping.
  mutable toolkit::CondVar changed_;
  bool stopping_ GUARDED_BY(mu_) = false;
  uint64_t version_ GUARDED_BY(mu_) = 0;
  int64_t next_id_ GUARDED_BY(mu_) = 7'000'000'000'000'000'001;
  std::set<std::string> valid_tokens_ GUARDED_BY(mu_);
  std::map<std::string, ID> agent_ids_ GUARDED_BY(mu_);  // by agentKey
  std::map<Endpoint, std::vector<Fault>> faults_ GUARDED_BY(mu_);
  std::vector<ID> queue_ GUARDED_BY(mu_);  // commands to dispatch
  // Dispatched, not yet acknowledged: command ID to the time it is queued
  // again.
  std::map<int64_t, std::chrono::steady_clock::time_point> awaiting_ack_ GUARDED_BY(mu_);
  std::map<int64_t, Command> commands_ GUARDED_BY(mu_);
  std::map<int64_t, Message> messages_ GUARDED_BY(mu_);  // by assistant message
  std::vector<RecordedRequest> requests_ GUARDED_BY(mu_);
  std::vector<Json> registrations_ GUARDED_BY(mu_);
  std::vector<Json> heartbeats_ GUARDED_BY(mu_);
  std::vector<ID> acknowledged_ GUARDED_BY(mu_);
  std::vector<std::pair<ID, int>> given_up_ GUARDED_BY(mu_);  // not yet reported
  int disconnects_ GUARDED_BY(mu_) = 0;
};

// A random token of 32 hex digits.
std::string RandomToken();

}  // namespace controller
