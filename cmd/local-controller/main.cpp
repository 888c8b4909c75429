// local-controller: the in-memory controller as an operator's tool. It
// listens on loopback, serves with a registration token given, kept in a
// file or new, prints every request, streamed chunk and result as it arrives
// (tokens hidden), and takes turns, pause and cancel requests from its
// command line (-e) or standard input (see controller/console.h).
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "controller/console.h"
#include "controller/local_controller.h"
#include "toolkit/mutex.h"

namespace {

// The controller's worker threads and the console print: one whole text at a time.
toolkit::Mutex print_mu;

// Holds print_mu so that a text from a controller worker thread and one from the console never
// interleave. It adds a newline only when the text lacks one, so an empty text prints a blank
// line. It flushes at once so the output shows up live even when stdout is a pipe.
void Print(const std::string& text) {
  toolkit::MutexLock lock(&print_mu);
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (text.empty() || text.back() != '\n') std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Formats the UTC time of day with milliseconds. For example, 3723.456 s after the epoch gives
// 3723 whole seconds and 456 ms (the millisecond count mod 1000), which prints as 01:02:03.456.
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

void PrintRequest(const controller::RecordedRequest& r) {
  Print("[" + Clock(r.time) + "] " + controller::DescribeRequest(r));
}

void PrintResult(controller::ID message, const controller::Json& result) {
  Print("[" + Clock(std::chrono::system_clock::now()) + "] result of message " + message.String() +
        ": " + controller::ResultSummary(result));
}

// The duplicate flag marks a batch that was already printed when it first arrived, so a re-sent
// batch prints nothing.
void PrintChunk(const controller::ChunkEvent& e) {
  if (e.duplicate) return;  // a re-sent batch: already printed
  Print("[" + Clock(std::chrono::system_clock::now()) + "] " + controller::DescribeChunk(e));
}

void PrintGivenUp(controller::ID command, int offers) {
  Print("[" + Clock(std::chrono::system_clock::now()) + "] command " + command.String() +
        " failed: offered " + std::to_string(offers) +
        " times and never acknowledged; no longer offered");
}

// Accepts only text that is wholly a decimal integer. "80x", "", " 80", "+80" and values that
// overflow int64_t all give nullopt; "-5" is accepted and left to the caller's range checks.
std::optional<int64_t> ParseInt(std::string_view text) {
  int64_t value = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  controller::Options options;
  options.port = 8787;
  options.max_recorded_requests = 1000;
  options.on_request = PrintRequest;
  options.on_chunk = PrintChunk;
  options.on_result = PrintResult;
  options.on_given_up = PrintGivenUp;
  std::vector<std::string> commands;
  std::optional<std::string> token, token_file;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    // Consumes the next argument by advancing i, so the loop then skips it. When the option is the
    // last argument it gives nullopt, and the chain falls through to the unknown-or-incomplete
    // error. The && short-circuit means only the matching option consumes a value.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    std::optional<std::string> v;
    if (a == "-h" || a == "--help") {
      std::fputs(controller::kConsoleUsage, stdout);
      return 0;
    } else if (a == "--port" && (v = value())) {
      auto n = ParseInt(*v);
      // Port 0 passes this check; Bind then takes any free port instead of a fixed one.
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
    } else if (a == "--token" && (v = value())) {
      token = *v;
    } else if (a == "--token-file" && (v = value())) {
      token_file = *v;
    } else if (a == "--tls-cert" && (v = value())) {
      options.tls_cert_file = *v;
    } else if (a == "--tls-key" && (v = value())) {
      options.tls_key_file = *v;
    } else if (a == "-e" && (v = value())) {
      commands.push_back(*v);
    } else {
      std::fprintf(stderr, "local-controller: unknown or incomplete option %s\n\n%s", a.c_str(),
                   controller::kConsoleUsage);
      return 2;
    }
  }
  // NewBoundedServer switches to TLS only when both files are set, so a lone --tls-cert or
  // --tls-key is refused here rather than served as plain HTTP.
  if (options.tls_cert_file.empty() != options.tls_key_file.empty()) {
    std::fprintf(stderr, "local-controller: --tls-cert and --tls-key go together\n");
    return 2;
  }
  if (token && token->empty()) {
    std::fprintf(stderr, "local-controller: --token needs a token\n");
    return 2;
  }
  if (token_file && token_file->empty()) {
    std::fprintf(stderr, "local-controller: --token-file needs a path\n");
    return 2;
  }
  // The empty-value checks above mean "" reaches this call only for an option that was not given.
  auto chosen = controller::ChooseRegistrationToken(token.value_or(""), token_file.value_or(""));
  if (!chosen) {
    std::fprintf(stderr, "local-controller: %s\n", chosen.error().message().c_str());
    return 2;
  }
  options.registration_token = chosen->token;

  // Signals go to one thread that ends the process; the writes to a closed
  // pipe of a vanished client must not kill it.
  signal(SIGPIPE, SIG_IGN);
  // The mask is set before Start creates worker threads, so they inherit it. The sigwait thread is
  // then the only one that takes SIGINT or SIGTERM.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::thread([stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    Print("stopping");
    // Ends without destructors or atexit handlers, which would otherwise run under the server
    // threads still serving. Print has already flushed stdout.
    std::_Exit(0);
  }).detach();

  auto started = controller::LocalController::Start(options);
  if (!started) {
    std::fprintf(stderr, "local-controller: %s\n", started.error().message().c_str());
    return 1;
  }
  auto& server = **started;
  std::string banner = "local controller listening on " + server.BaseUrl() + "\n" +
                       "registration token: " + chosen->origin + "\n";
  if (chosen->show) banner += "registration token (shown once): " + chosen->token + "\n";
  if (!chosen->warning.empty()) banner += "warning: " + chosen->warning + "\n";
  banner += "agent configuration:\n    controller-url: " + server.BaseUrl() +
            "\n    registration-token: <the registration token>\n" + "type help for commands";
  Print(banner);

  // The -e commands run first, in order, then each standard-input line. Run returning false means
  // stop, which ends the process with status 0.
  controller::Console console(server, Print, chosen->origin);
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
  // At end of input the server keeps serving. The loop below wakes from pause only for signals
  // that are not blocked, since SIGINT and SIGTERM go to the sigwait thread.
  Print("standard input closed; serving until interrupted");
  while (true) pause();  // the signal thread ends the process
}
