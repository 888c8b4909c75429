// Console: the operator's commands of the local-controller tool, one line at
// a time (turn, pause, cancel, status, help, quit), acting on a
// LocalController and printing through a callback. Also where the tool's
// registration token comes from, and how a turn's result is shown.
//
// Ownership: a Console borrows its LocalController, which must outlive it.
// Threads: a Console is used by one thread (the one reading commands); the
// free functions are safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "controller/local_controller.h"
#include "toolkit/error.h"

namespace controller {

// The usage text of the local-controller tool (options and commands).
extern const char kConsoleUsage[];

class Console {
 public:
  using Printer = std::function<void(const std::string&)>;

  // token_origin says where the registration token in use comes from; the
  // help command repeats it.
  Console(LocalController& server, Printer print, std::string token_origin);

  // Runs one command line; false for "quit" (or "exit").
  bool Run(const std::string& line);

  // The command that pause and cancel act on by default: the last one queued.
  ID last() const { return last_; }

 private:
  void Turn(std::string rest);
  void Control(const std::string& status, const std::string& id_text);
  void Status();

  LocalController& server_;
  const Printer print_;
  const std::string token_origin_;
  ID last_;
};

// One line for a turn's result: its flags and its error text, quoted (so
// escaped), e.g.
// `success=false paused=false cancelled=true error=""`.
std::string ResultSummary(const Json& result);

// How the tool shows what arrives, from "METHOD /path" on: a request with
// its headers (tokens as <redacted>) and its body (cut to 2000 bytes; an
// upload as its count of chunks), and a streamed chunk with its text.
// Everything received has its control characters escaped (see EscapeOutput),
// so no request can move the cursor, recolour the terminal or fake a line.
std::string DescribeRequest(const RecordedRequest& r);
std::string DescribeChunk(const ChunkEvent& e);

// A CLI's output or answer as the tool shows it: control characters escaped
// as the agent log escapes them (toolkit::EscapeControls), line ends kept so
// that output still reads as lines.
std::string EscapeOutput(std::string_view text);

// The registration token the tool serves with, and where it comes from.
struct RegistrationTokenChoice {
  std::string token;
  // For the operator: "given with --token", "read from FILE", "created in
  // FILE", or "generated at this start".
  std::string origin;
  // True when the token is new (generated, or just written to a new file):
  // the tool prints it once, for the agent's configuration.
  bool show = false;
  // Set when the token file can be read by other users.
  std::string warning;
};

// With token given (non-empty), that token; with token_file given, the token
// in that file, which is created (mode 0600, a new random token) when it is
// missing; with neither, a new random token. Both at once, an empty token,
// or a token file that is empty or cannot be read or created is an error.
toolkit::Result<RegistrationTokenChoice> ChooseRegistrationToken(std::string_view token,
                                                                 const std::string& token_file);

}  // namespace controller
