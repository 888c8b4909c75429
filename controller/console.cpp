/*
 * Carries out the operator's command lines against a LocalController. Run picks the command by its
 * first word. Turn reads options and then the prompt, queues the command and remembers its ID in
 * last_ for pause and cancel. Status formats everything the controller recorded. The free
 * functions format received requests, chunks and results with control characters escaped.
 * ChooseRegistrationToken takes the token from --token, from a token file (created exclusively
 * when missing, otherwise opened and checked), or from a fresh random value.
 */
#include "controller/console.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <sstream>

#include "model/api_headers.h"
#include "model/control_status.h"
#include "model/conversation_directory.h"
#include "model/wire_json.h"
#include "toolkit/error.h"
#include "toolkit/fd.h"
#include "toolkit/quote.h"
#include "toolkit/read_file.h"
#include "toolkit/text.h"

namespace controller {

// Printed whole by the help command, with the origin of the token in use appended.
const char kConsoleUsage[] = R"(usage: local-controller [options]

Runs a controller for remote-agent on 127.0.0.1, keeping everything in memory.
Point an agent at it with, in its configuration file:
    controller-url: <the URL printed at start>
    registration-token: <the registration token>

options:
  --port N                 TCP port to listen on (default 8787; 0 picks a free one)
  --heartbeat-interval S   heartbeat period handed to agents, in seconds (default 30)
  --token-file FILE        keep the registration token in FILE, so that agents
                           stay configured across restarts; a missing FILE is
                           created (mode 0600) with a new token
  --token TOKEN            use TOKEN as the registration token (other local
                           users can see it in the process list: prefer
                           --token-file)
                           without either, a new token is made at every start
  --tls-cert FILE          serve HTTPS with this PEM certificate ...
  --tls-key FILE           ... and this PEM key
  -e COMMAND               run COMMAND (as typed on standard input) once started;
                           may be repeated
  -h, --help               show this text

commands (standard input, one per line, or -e):
  turn [--cli CODEX|CLAUDE] [--mode AUTO_EDIT|FULL_ACCESS] [--dir PATH]
       [--seq N] [--type TYPE] PROMPT...
                           queue a conversation turn for the next poll; PROMPT is
                           the rest of the line (defaults: CODEX, AUTO_EDIT, the
                           agent-managed directory .tovrel/conversations/<the
                           turn's conversation ID>, sequence 0, type
                           CONVERSATION_TURN); a turn handed to an agent that
                           does not acknowledge it within 10 s is queued again,
                           and fails after 30 such offers; a turn larger than an
                           agent reads (2 MiB) is refused
  pause [COMMAND_ID]       ask the agent to pause a turn (default: the last queued)
  cancel [COMMAND_ID]      ask the agent to cancel a turn (default: the last queued)
  status                   show agents, heartbeats and every command with its result
  help                     show this text
  quit                     stop the controller
)";

namespace {

// Only the whole text as a decimal integer is accepted: "12" gives 12 and "-3" gives -3, while "",
// "12x", " 12", "+5" or a value beyond int64 give nullopt.
std::optional<int64_t> ParseInt(std::string_view text) {
  int64_t value = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// With a limit of 200, a 500-byte text becomes its first 200 bytes followed by "... (500 bytes)";
// a text at or under the limit comes back unchanged.
std::string Clip(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  return text.substr(0, limit) + "... (" + std::to_string(text.size()) + " bytes)";
}

// A recorded result, which the controller accepted and so decodes; a value
// of the wrong kind reads as false or empty.
model::request::MessageResultRequest DecodeResult(const Json& result) {
  model::request::MessageResultRequest decoded;
  // On failure the whole struct is reset, so no field keeps anything Decode wrote before failing.
  if (!model::wire::Decode(result, {}, decoded)) decoded = {};
  return decoded;
}

// A token file is a line of text; anything much larger is not one.
constexpr size_t kMaxTokenFileBytes = 4096;

toolkit::Result<std::string> ReadTokenFile(int fd, const std::string& path) {
  // The read stops with an error past kMaxTokenFileBytes, so a huge or endless file is not read
  // into memory.
  auto data = toolkit::ReadAll(fd, path, {kMaxTokenFileBytes, "too large for a token file"});
  if (!data) return toolkit::Fail(data.error());
  // Surrounding whitespace, such as the newline ChooseRegistrationToken writes after a new token,
  // is not part of the token; a file holding only blanks is refused.
  std::string token(toolkit::TrimSpace(*data));
  if (token.empty()) return toolkit::Fail("token file " + path + " is empty");
  return token;
}

// Whoever can write the token file, or could put it there, can hand agents a
// token of their choosing and so receive the prompts: like ssh with its keys,
// only a regular file of the user running the controller, writable by that
// user alone, is used. Opened without following a link and without waiting
// (a FIFO would block), then judged on what was opened.
toolkit::Result<toolkit::UniqueFd> OpenTokenFile(const std::string& path) {
  toolkit::UniqueFd fd(
      open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    // O_NOFOLLOW makes open fail with ELOOP when the last component of the path is a symbolic
    // link.
    if (errno == ELOOP) {
      return toolkit::Fail("token file " + path +
                           " is a symbolic link: name the file itself, owned by you");
    }
    return toolkit::Fail(toolkit::SysError("open", path, errno));
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return toolkit::Fail(toolkit::SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return toolkit::Fail("token file " + path + " is not a regular file");
  if (st.st_uid != geteuid()) {
    return toolkit::Fail("token file " + path + " is owned by uid " + std::to_string(st.st_uid) +
                         ", not by the user running the controller (uid " +
                         std::to_string(geteuid()) + ")");
  }
  // 022 are the group and other write bits: mode 0600 or 0644 passes, and 0664 (0664 & 022 = 020)
  // is refused. Read bits are not refused here; ChooseRegistrationToken only warns about them.
  if ((st.st_mode & 022) != 0) {
    return toolkit::Fail(
        "token file " + path +
        " can be written by other users: chmod 600 it, or remove it for a new one");
  }
  return fd;
}

}  // namespace

Console::Console(LocalController& server, Printer print, std::string token_origin)
    : server_(server), print_(std::move(print)), token_origin_(std::move(token_origin)) {}

bool Console::Run(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  // A blank line does nothing and keeps the console running.
  if (!(in >> word)) return true;
  if (word == "turn") {
    // The first word is "turn" and only whitespace can come before it, so the first "turn" in the
    // line is that word. Turn gets the raw rest of the line, which keeps the spacing of the
    // prompt: "  turn --seq 3 fix  it" passes " --seq 3 fix  it".
    Turn(line.substr(line.find("turn") + 4));
  } else if (word == "pause" || word == "cancel") {
    std::string id_text;
    in >> id_text;
    // A missing ID leaves id_text empty, and Control then acts on last_.
    Control(std::string(word == "pause" ? model::kStatusPauseRequested : model::kStatusCancelled),
            id_text);
  } else if (word == "status") {
    Status();
  } else if (word == "help") {
    print_(std::string(kConsoleUsage) + "\nregistration token in use: " + token_origin_);
  } else if (word == "quit" || word == "exit") {
    return false;
  } else {
    print_("unknown command " + word + " (try help)");
  }
  return true;
}

void Console::Turn(std::string rest) {
  CommandOrder order;
  bool dir_given = false;
  // Options first, then the prompt: the rest of the line as typed.
  while (true) {
    size_t start = rest.find_first_not_of(" \t");
    if (start == std::string::npos) {
      rest.clear();
      break;
    }
    rest = rest.substr(start);
    // rfind at position 0 is a starts-with test.
    if (rest.rfind("--", 0) != 0) break;
    size_t end = rest.find_first_of(" \t");
    std::string flag = rest.substr(0, end);
    rest = end == std::string::npos ? "" : rest.substr(end);
    size_t vstart = rest.find_first_not_of(" \t");
    if (vstart == std::string::npos) {
      print_("turn: " + flag + " needs a value");
      return;
    }
    size_t vend = rest.find_first_of(" \t", vstart);
    // When the value ends the line, vend is npos and substr takes everything from vstart; the same
    // flag then leaves rest empty, so the prompt check below refuses the turn.
    std::string value = rest.substr(vstart, vend == std::string::npos ? vend : vend - vstart);
    rest = vend == std::string::npos ? "" : rest.substr(vend);
    if (flag == "--cli") {
      order.cli_type = value;
    } else if (flag == "--mode") {
      order.permission_mode = value;
    } else if (flag == "--dir") {
      order.working_directory = value;
      dir_given = true;
    } else if (flag == "--type") {
      order.type = value;
    } else if (flag == "--seq") {
      auto n = ParseInt(value);
      if (!n) {
        print_("turn: --seq needs an integer");
        return;
      }
      order.next_chunk_sequence = *n;
    } else {
      print_("turn: unknown option " + flag);
      return;
    }
  }
  if (rest.empty()) {
    print_("turn: a prompt is required");
    return;
  }
  // Leading blanks have been stripped, but inner and trailing spacing is kept as typed.
  order.prompt = rest;
  // With --dir given, conversation_id is left as CommandOrder sets it and only the given directory
  // is used.
  if (!dir_given) {
    // The turn's own conversation directory, which the agent creates: a
    // first try needs no directory prepared in the workspace.
    order.conversation_id = server_.NewID();
    order.working_directory = model::ConversationDirectory(order.conversation_id);
  }
  auto ids = server_.TryQueueCommand(order);
  if (!ids) {
    print_("turn refused: " + ids.error().message());
    return;
  }
  // Set only on success, so a refused turn leaves the default target of pause and cancel
  // unchanged.
  last_ = ids->command_id;
  print_("queued command " + ids->command_id.String() + " (" + order.cli_type + ", " +
         order.permission_mode + ", directory " + order.working_directory +
         "), assistant message " + ids->assistant_message_id.String());
}

void Console::Control(const std::string& status, const std::string& id_text) {
  ID id = last_;
  if (!id_text.empty()) {
    auto n = ParseInt(id_text);
    if (!n) {
      print_("not a command ID: " + id_text);
      return;
    }
    id = ID(*n);
  }
  // An ID whose value is 0 is reported as no such command without asking the controller; an
  // unknown ID is reported the same way when SetControlStatus returns false.
  if (id.value() == 0 || !server_.SetControlStatus(id, status)) {
    print_("no such command: " + id.String());
    return;
  }
  print_("command " + id.String() + " is now " + status);
}

void Console::Status() {
  std::string out;
  auto registrations = server_.Registrations();
  out += "registrations: " + std::to_string(registrations.size());
  // Received records: JSON escapes C0 controls but not DEL or C1.
  if (!registrations.empty()) {
    out += ", last: " + toolkit::EscapeControls(registrations.back().dump());
  }
  auto beats = server_.Heartbeats();
  out += "\nheartbeats: " + std::to_string(beats.size());
  if (!beats.empty()) out += ", last: " + toolkit::EscapeControls(beats.back().dump());
  out += "\ndisconnects: " + std::to_string(server_.Disconnects()) + "\n";
  for (const auto& c : server_.Commands()) {
    auto message = c.ids.assistant_message_id;
    // The acknowledged and dispatch-count parts appear only when they carry news: a command
    // dispatched once shows no count.
    out += "command " + c.ids.command_id.String() + " " + c.control_status + " " + c.order.type +
           " " + c.order.cli_type + " " + c.order.permission_mode +
           (c.acknowledged ? " acknowledged" : "") +
           (c.dispatches > 1 ? " dispatched " + std::to_string(c.dispatches) + " times" : "") +
           "\n    directory: " + c.order.working_directory +
           "\n    prompt: " + Clip(c.order.prompt, 200) + "\n    message " + message.String() +
           ": " + std::to_string(server_.Chunks(message).size()) + " chunks\n";
    for (const auto& result : server_.Results(message)) {
      // Content is clipped before it is escaped, so the 2000-byte limit counts the bytes received,
      // not the escaped form.
      out += "    result: " + ResultSummary(result) +
             "\n    content: " + EscapeOutput(Clip(DecodeResult(result).content, 2000)) + "\n";
    }
  }
  print_(out);
}

std::string ResultSummary(const Json& result) {
  // A result that does not decode prints all three flags as false and the error as an empty quoted
  // string.
  auto decoded = DecodeResult(result);
  auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
  return "success=" + flag(decoded.success) + " paused=" + flag(decoded.paused) +
         " cancelled=" + flag(decoded.cancelled) +
         " error=" + toolkit::Quote(decoded.error_message);
}

std::string DescribeRequest(const RecordedRequest& r) {
  using toolkit::EscapeControls;
  std::string out = EscapeControls(r.method) + " " + EscapeControls(r.path);
  if (!r.query.empty()) out += "?" + EscapeControls(r.query);
  out += "\n";
  for (const auto& [name, value] : r.headers) {
    std::string shown = value;
    // HTTP header names are case-insensitive, so the comparisons use lower-case forms;
    // "authorization" is redacted just like "Authorization".
    std::string lower = toolkit::ToLowerAscii(name);
    if (lower == toolkit::ToLowerAscii(model::api::kAuthorizationHeader)) {
      // A bearer token keeps its scheme prefix, so the operator still sees which kind of
      // credential was sent.
      shown = value.starts_with(model::api::kBearerPrefix)
                  ? std::string(model::api::kBearerPrefix) + "<redacted>"
                  : "<redacted>";
    } else if (lower == toolkit::ToLowerAscii(model::api::kRegistrationTokenHeader)) {
      shown = "<redacted>";
    }
    out += "    " + EscapeControls(name) + ": " + EscapeControls(shown) + "\n";
  }
  model::request::MessageChunkUploadRequest upload;
  // An upload is summarised by its chunk count only when the endpoint is the upload one, the body
  // parsed as JSON and decoded, and at least one chunk was sent. Otherwise its raw body is shown
  // clipped, like any other body.
  if (r.endpoint == Endpoint::kUploadChunks && r.json &&
      model::wire::Decode(*r.json, r.body, upload) && !upload.chunks.empty()) {
    out += "    (" + std::to_string(upload.chunks.size()) + " chunks for message " +
           upload.message_id.MarshalJson() + ")\n";
  } else if (!r.body.empty()) {
    out += "    " + EscapeControls(Clip(r.body, 2000)) + "\n";
  }
  return out;
}

std::string DescribeChunk(const ChunkEvent& e) {
  // e.content is dereferenced, so a ChunkEvent passed here must carry content.
  return "chunk " + std::to_string(e.sequence) + " of message " + e.message.String() + ":\n" +
         EscapeOutput(*e.content);
}

std::string EscapeOutput(std::string_view text) {
  // The reserve is only a lower bound: escaping can lengthen the text.
  std::string out;
  out.reserve(text.size());
  while (true) {
    // The text is split at each '\n', each piece is escaped, and a raw newline goes back between
    // pieces. A text with no newline is escaped whole; one ending in '\n' leaves an empty last
    // piece, so the newline is kept.
    size_t end = text.find('\n');
    out += toolkit::EscapeControls(text.substr(0, end));
    if (end == std::string_view::npos) return out;
    out += '\n';
    text.remove_prefix(end + 1);
  }
}

toolkit::Result<RegistrationTokenChoice> ChooseRegistrationToken(std::string_view token,
                                                                 const std::string& token_file) {
  RegistrationTokenChoice choice;
  // Checked first, so conflicting options fail before any file is created.
  if (!token.empty() && !token_file.empty()) {
    return toolkit::Fail("--token and --token-file cannot be used together");
  }
  if (!token.empty()) {
    // "  abc \n" becomes "abc"; a token of blanks only is refused below.
    choice.token = std::string(toolkit::TrimSpace(token));
    if (choice.token.empty()) return toolkit::Fail("--token: the token is blank");
    choice.origin = "given with --token";
    return choice;
  }
  if (token_file.empty()) {
    choice.token = RandomToken();
    choice.origin = "generated at this start (use --token-file to keep one across restarts)";
    choice.show = true;
    return choice;
  }
  // Created exclusively, so that two controllers starting at once, or a
  // link planted at the path, cannot make one overwrite a token in use.
  toolkit::UniqueFd created(
      open(token_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (created.valid()) {
    choice.token = RandomToken();
    std::string line = choice.token + "\n";
    // fchmod: the creation mode is narrowed by the umask, never widened.
    bool written = fchmod(created.get(), 0600) == 0 &&
                   toolkit::WriteAll(created.get(), line.data(), line.size());
    // errno is saved at once, because close and unlink below can change it.
    int err = errno;
    // release() hands the descriptor to close so that UniqueFd does not close it again. A close
    // failure counts as a failed write, since an error from an earlier write can be reported only
    // at close.
    if (written && close(created.release()) != 0) {
      written = false;
      err = errno;
    }
    if (!written) {
      // Removed so that the next start finds no half-written or empty file: it would hit EEXIST
      // and then read that file.
      unlink(token_file.c_str());
      return toolkit::Fail(toolkit::SysError("write", token_file, err));
    }
    choice.origin = "created in " + token_file;
    choice.show = true;
    return choice;
  }
  // Any other create failure, such as a missing directory or no write permission on it, is
  // reported as it stands.
  if (errno != EEXIST) return toolkit::Fail(toolkit::SysError("create", token_file, errno));
  auto existing = OpenTokenFile(token_file);
  if (!existing) return toolkit::Fail(existing.error());
  struct stat st;
  // 077 covers every group and other bit. Write bits were already refused by OpenTokenFile, so in
  // practice this catches a readable file: 0644 warns and 0600 does not. If fstat fails, the
  // warning is simply skipped.
  if (fstat(existing->get(), &st) == 0 && (st.st_mode & 077) != 0) {
    choice.warning = "token file " + token_file + " can be read by other users (chmod 600 it)";
  }
  // Read through the same descriptor whose owner and mode were just checked.
  auto read = ReadTokenFile(existing->get(), token_file);
  if (!read) return toolkit::Fail(read.error());
  choice.token = std::move(*read);
  choice.origin = "read from " + token_file;
  return choice;
}

}  // namespace controller
