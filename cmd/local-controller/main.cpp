// local-controller: the in-memory controller as an operator's tool. It
// listens on loopback, prints its registration token once, prints every
// request and streamed chunk as it arrives (tokens hidden), and takes turns,
// pause and cancel requests from its command line (-e) or standard input.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "controller/local_controller.h"

namespace {

constexpr char kUsage[] = R"(usage: local-controller [options]

Runs a controller for remote-agent on 127.0.0.1, keeping everything in memory.
Point an agent at it with, in its configuration file:
    controller-url: <the URL printed at start>
    registration-token: <the token printed at start>

options:
  --port N                 TCP port to listen on (default 8787; 0 picks a free one)
  --heartbeat-interval S   heartbeat period handed to agents, in seconds (default 30)
  --tls-cert FILE          serve HTTPS with this PEM certificate ...
  --tls-key FILE           ... and this PEM key
  -e COMMAND               run COMMAND (as typed on standard input) once started;
                           may be repeated
  -h, --help               show this text

commands (standard input, one per line, or -e):
  turn [--cli CODEX|CLAUDE] [--mode AUTO_EDIT|FULL_ACCESS] [--dir PATH]
       [--seq N] [--type TYPE] PROMPT...
                           queue a conversation turn for the next poll; PROMPT is
                           the rest of the line (defaults: CODEX, AUTO_EDIT, no
                           directory, sequence 0, type CONVERSATION_TURN)
  pause [COMMAND_ID]       ask the agent to pause a turn (default: the last queued)
  cancel [COMMAND_ID]      ask the agent to cancel a turn (default: the last queued)
  status                   show agents, heartbeats and every command with its output
  help                     show this text
  quit                     stop the controller
)";

std::mutex print_mu;

void Print(const std::string& text) {
  std::lock_guard lock(print_mu);
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (text.empty() || text.back() != '\n') std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string Clock(controller::SystemTime time) {
  auto since = time.time_since_epoch();
  time_t secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  int millis =
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000);
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return buf;
}

std::string Clip(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  return text.substr(0, limit) + "... (" + std::to_string(text.size()) + " bytes)";
}

void PrintRequest(const controller::RecordedRequest& r) {
  std::string out = "[" + Clock(r.time) + "] " + r.method + " " + r.path;
  if (!r.query.empty()) out += "?" + r.query;
  out += "\n";
  for (const auto& [name, value] : r.headers) {
    std::string shown = value;
    std::string lower;
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "authorization") {
      shown = value.rfind("Bearer ", 0) == 0 ? "Bearer <redacted>" : "<redacted>";
    } else if (lower == "x-agent-registration-token") {
      shown = "<redacted>";
    }
    out += "    " + name + ": " + shown + "\n";
  }
  if (r.endpoint == controller::Endpoint::kUploadChunks && r.json && r.json->contains("chunks") &&
      (*r.json)["chunks"].is_array()) {
    out += "    (" + std::to_string((*r.json)["chunks"].size()) + " chunks for message " +
           (r.json->contains("messageId") ? (*r.json)["messageId"].dump() : "?") + ")\n";
  } else if (!r.body.empty()) {
    out += "    " + Clip(r.body, 2000) + "\n";
  }
  Print(out);
}

void PrintChunk(const controller::ChunkEvent& e) {
  if (e.duplicate) return;  // a re-sent batch: already printed
  Print("[" + Clock(std::chrono::system_clock::now()) + "] chunk " + std::to_string(e.sequence) +
        " of message " + e.message.String() + ":\n" + *e.content);
}

std::optional<int64_t> ParseInt(std::string_view text) {
  int64_t value = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

class Console {
 public:
  explicit Console(controller::LocalController& server) : server_(server) {}

  // Runs one command line; false for "quit".
  bool Run(const std::string& line) {
    std::istringstream in(line);
    std::string word;
    if (!(in >> word)) return true;
    if (word == "turn") {
      Turn(line.substr(line.find("turn") + 4));
    } else if (word == "pause" || word == "cancel") {
      std::string id_text;
      in >> id_text;
      Control(word == "pause" ? "PAUSE_REQUESTED" : "CANCELLED", id_text);
    } else if (word == "status") {
      Status();
    } else if (word == "help") {
      Print(kUsage);
    } else if (word == "quit" || word == "exit") {
      return false;
    } else {
      Print("unknown command " + word + " (try help)");
    }
    return true;
  }

 private:
  void Turn(std::string rest) {
    controller::CommandOrder order;
    // Options first, then the prompt: the rest of the line as typed.
    while (true) {
      size_t start = rest.find_first_not_of(" \t");
      if (start == std::string::npos) {
        rest.clear();
        break;
      }
      rest = rest.substr(start);
      if (rest.rfind("--", 0) != 0) break;
      size_t end = rest.find_first_of(" \t");
      std::string flag = rest.substr(0, end);
      rest = end == std::string::npos ? "" : rest.substr(end);
      size_t vstart = rest.find_first_not_of(" \t");
      if (vstart == std::string::npos) {
        Print("turn: " + flag + " needs a value");
        return;
      }
      size_t vend = rest.find_first_of(" \t", vstart);
      std::string value = rest.substr(vstart, vend == std::string::npos ? vend : vend - vstart);
      rest = vend == std::string::npos ? "" : rest.substr(vend);
      if (flag == "--cli") {
        order.cli_type = value;
      } else if (flag == "--mode") {
        order.permission_mode = value;
      } else if (flag == "--dir") {
        order.working_directory = value;
      } else if (flag == "--type") {
        order.type = value;
      } else if (flag == "--seq") {
        auto n = ParseInt(value);
        if (!n) {
          Print("turn: --seq needs an integer");
          return;
        }
        order.next_chunk_sequence = *n;
      } else {
        Print("turn: unknown option " + flag);
        return;
      }
    }
    if (rest.empty()) {
      Print("turn: a prompt is required");
      return;
    }
    order.prompt = rest;
    auto ids = server_.QueueCommand(order);
    last_ = ids.command_id;
    Print("queued command " + ids.command_id.String() + " (" + order.cli_type + ", " +
          order.permission_mode + "), assistant message " + ids.assistant_message_id.String());
  }

  void Control(const std::string& status, const std::string& id_text) {
    controller::ID id = last_;
    if (!id_text.empty()) {
      auto n = ParseInt(id_text);
      if (!n) {
        Print("not a command ID: " + id_text);
        return;
      }
      id = controller::ID(*n);
    }
    if (id.value() == 0 || !server_.SetControlStatus(id, status)) {
      Print("no such command: " + id.String());
      return;
    }
    Print("command " + id.String() + " is now " + status);
  }

  void Status() {
    std::string out;
    auto registrations = server_.Registrations();
    out += "registrations: " + std::to_string(registrations.size());
    if (!registrations.empty()) out += ", last: " + registrations.back().dump();
    auto beats = server_.Heartbeats();
    out += "\nheartbeats: " + std::to_string(beats.size());
    if (!beats.empty()) out += ", last: " + beats.back().dump();
    out += "\ndisconnects: " + std::to_string(server_.Disconnects()) + "\n";
    for (const auto& c : server_.Commands()) {
      auto message = c.ids.assistant_message_id;
      out += "command " + c.ids.command_id.String() + " " + c.control_status + " " + c.order.type +
             " " + c.order.cli_type + " " + c.order.permission_mode +
             (c.acknowledged ? " acknowledged" : "") +
             "\n    prompt: " + Clip(c.order.prompt, 200) + "\n    message " + message.String() +
             ": " + std::to_string(server_.Chunks(message).size()) + " chunks\n";
      for (const auto& result : server_.Results(message)) {
        out += "    result: " + Clip(result.dump(), 2000) + "\n";
      }
    }
    Print(out);
  }

  controller::LocalController& server_;
  controller::ID last_;
};

}  // namespace

int main(int argc, char** argv) {
  controller::Options options;
  options.port = 8787;
  options.max_recorded_requests = 1000;
  options.on_request = PrintRequest;
  options.on_chunk = PrintChunk;
  std::vector<std::string> commands;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    std::optional<std::string> v;
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--port" && (v = value())) {
      auto n = ParseInt(*v);
      if (!n || *n < 0 || *n > 65535) {
        std::fprintf(stderr, "local-controller: bad port %s\n", v->c_str());
        return 2;
      }
      options.port = static_cast<int>(*n);
    } else if (a == "--heartbeat-interval" && (v = value())) {
      auto n = ParseInt(*v);
      if (!n) {
        std::fprintf(stderr, "local-controller: bad interval %s\n", v->c_str());
        return 2;
      }
      options.heartbeat_interval_seconds = static_cast<long>(*n);
    } else if (a == "--tls-cert" && (v = value())) {
      options.tls_cert_file = *v;
    } else if (a == "--tls-key" && (v = value())) {
      options.tls_key_file = *v;
    } else if (a == "-e" && (v = value())) {
      commands.push_back(*v);
    } else {
      std::fprintf(stderr, "local-controller: unknown or incomplete option %s\n\n%s", a.c_str(),
                   kUsage);
      return 2;
    }
  }
  if (options.tls_cert_file.empty() != options.tls_key_file.empty()) {
    std::fprintf(stderr, "local-controller: --tls-cert and --tls-key go together\n");
    return 2;
  }

  // Signals go to one thread that ends the process; the writes to a closed
  // pipe of a vanished client must not kill it.
  signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::thread([stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    Print("stopping");
    std::_Exit(0);
  }).detach();

  auto started = controller::LocalController::Start(options);
  if (!started) {
    std::fprintf(stderr, "local-controller: %s\n", started.error().message().c_str());
    return 1;
  }
  auto& server = **started;
  Print("local controller listening on " + server.BaseURL() + "\n" +
        "registration token (shown once): " + server.registration_token() + "\n" +
        "agent configuration:\n    controller-url: " + server.BaseURL() +
        "\n    registration-token: <the token above>\n" + "type help for commands");

  Console console(server);
  for (const auto& c : commands) {
    if (!console.Run(c)) return 0;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!console.Run(line)) {
      Print("stopping");
      return 0;
    }
  }
  Print("standard input closed; serving until interrupted");
  while (true) pause();  // the signal thread ends the process
}
