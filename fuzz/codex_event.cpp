// One Codex event line through both decoders: whenever the fast scanner
// decodes a line, the general JSON reader decodes it too, to the same fields.
// The scanner never calls a line undecodable (it declines instead), and the
// general reader never declines. Input: one line, trimmed as the stream
// writer trims it before decoding.
#include "agent/cli/codex_event.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "toolkit/text.h"

namespace {

using agent::CodexJsonEvent;
using agent::DecodeResult;

std::string Describe(const CodexJsonEvent& e) {
  std::string out = "type=" + e.type + " message=" + e.message + " error=" + e.error_message +
                    " item.type=" + e.item.type + " item.text=" + e.item.text +
                    " item.command=" + e.item.command + " item.output=" + e.item.aggregated_output;
  out += " item.exit_code=" + (e.item.exit_code ? std::to_string(*e.item.exit_code) : "none");
  return out;
}

bool Same(const CodexJsonEvent& a, const CodexJsonEvent& b) {
  return a.type == b.type && a.message == b.message && a.error_message == b.error_message &&
         a.item.type == b.item.type && a.item.text == b.item.text &&
         a.item.command == b.item.command && a.item.aggregated_output == b.item.aggregated_output &&
         a.item.exit_code == b.item.exit_code;
}

bool AllValidUtf8(const CodexJsonEvent& e) {
  for (const std::string* s : {&e.type, &e.message, &e.error_message, &e.item.type, &e.item.text,
                               &e.item.command, &e.item.aggregated_output}) {
    if (!fuzz::IsValidUtf8(*s)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line = toolkit::TrimSpace(fuzz::AsText(data, size));
  if (line.empty()) return 0;  // the writer never decodes an empty line

  CodexJsonEvent fast, strict, either;
  DecodeResult f = agent::DecodeCodexEventFast(line, fast);
  DecodeResult s = agent::DecodeCodexEventStrict(line, strict);
  DecodeResult e = agent::DecodeCodexEvent(line, either);

  FUZZ_CHECK(f != DecodeResult::kUndecodable, line);
  FUZZ_CHECK(s != DecodeResult::kDeclined, line);
  FUZZ_CHECK(e == s, line);
  if (f == DecodeResult::kDecoded) {
    FUZZ_CHECK(s == DecodeResult::kDecoded, line);
    FUZZ_CHECK(Same(fast, strict), std::string(line) + "\n fast:   " + Describe(fast) +
                                       "\n strict: " + Describe(strict));
  }
  if (s == DecodeResult::kDecoded) {
    FUZZ_CHECK(Same(either, strict), line);
    // Bytes that are not UTF-8 are read as U+FFFD by both readers.
    FUZZ_CHECK(AllValidUtf8(strict), line);
  }
  return 0;
}
